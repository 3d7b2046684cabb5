#pragma once
// An owned POSIX file descriptor, closed when its owner goes away (standins/unique_fd.h, where
// it is defined so that the stand-in layer's walk can hand descriptors out).

#include "standins/unique_fd.h"

namespace norv::filesystem {

using unique_fd = standins::unique_fd;

}  // namespace norv::filesystem

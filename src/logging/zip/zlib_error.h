#pragma once
// The error a failed zlib call becomes, for the archive reader and writer alike: the caller's
// prefix, then zlib's own message when it gave one.

#include <zlib.h>

#include <string>

#include "foundation/expected.h"

namespace norv::zip {

inline utils::Error ZlibError(const char* prefix, const z_stream& stream) {
  return utils::Unexpected(std::string(prefix) + (stream.msg ? stream.msg : ""));
}

}  // namespace norv::zip

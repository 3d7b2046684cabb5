#pragma once
// How the capsule reader finds the access-group key a header names: a look-up by key name that
// returns a copy of the stored key or throws (the pipeline storage throws key_not_found). An
// empty function stands for a reader without key storage. The look-up may be called from any
// thread that reads a capsule.

#include <functional>
#include <string>

#include "norv/common_protocol/updates.pb.h"

namespace norv::pipeline {

using content_key_lookup = std::function<norv::protocol::updates::Key(const std::string& key_name)>;

}  // namespace norv::pipeline

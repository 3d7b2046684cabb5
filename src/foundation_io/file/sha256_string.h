#pragma once
// The SHA-256 digest of a byte string as 64 lower-case hexadecimal digits. Any thread.

#include <string>

namespace norv::util::file {

std::string sha256_string(const std::string& bytes);

}  // namespace norv::util::file

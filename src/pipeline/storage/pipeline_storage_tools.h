#pragma once
// Helpers of the pipeline storage that need none of its state. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace norv::pipeline::storage_tools {

// The numbers of a dotted version: "1.2.3" gives {1, 2, 3}, "10" gives {10}. Each piece between
// points is read as a signed 32-bit decimal number (leading blanks and a sign allowed, reading
// stops at the first non-digit). An empty text (logged as a warning) or any piece without a
// digit or out of range, an empty piece included ("1..2", "1.2."), gives an empty list (logged
// as an error).
std::vector<std::int32_t> version_to_integers(const std::string& version);

// Whether version `a` is greater than `b`, number by number; when one list is a prefix of the
// other the longer one is greater. An unparsable `a` is never greater; any parsable `a` is
// greater than an unparsable `b`.
bool is_version_newer(const std::string& a, const std::string& b);

}  // namespace norv::pipeline::storage_tools

#pragma once
// The periodic check's due time is stored as decimal text of whole seconds since 1970-01-01 UTC.
// parse_due_timestamp reads it back strictly: leading white space is skipped, then an optional
// sign and base-10 digits must make up the rest of the text and fit a signed 64-bit value.
// Linear in the text's length; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace norv::pipeline {

struct due_timestamp_parse {
  bool ok = false;
  std::int64_t seconds = 0;
  std::string error;  // what was wrong, when not ok
};

due_timestamp_parse parse_due_timestamp(std::string_view text);

}  // namespace norv::pipeline

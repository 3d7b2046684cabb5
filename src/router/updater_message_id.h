#pragma once
// The message ids that the updater proxy puts on forwarded requests, and the reading of the ids
// that come back on the service's replies.
//
// An id travels as decimal text in the envelope's `msg_id`. Ids come from one process-wide
// counter, so two proxies of one process never hand out the same id. A reply's id is outside
// input: it is read strictly, so that a malformed text can neither throw on the I/O thread nor be
// taken for another request's id ("12abc", " 12", "+12", "-1" all match nothing).
//
// Threads: any thread may call either function.

#include <cstdint>
#include <optional>
#include <string_view>

namespace norv::router {

// The next id of the process: 1 for the first call, then 2, 3, ...
std::uint64_t next_updater_message_id() noexcept;

// The id written as 1 to 20 ASCII digits (no sign, no blank) whose value fits in 64 bits;
// nothing for any other text.
std::optional<std::uint64_t> parse_updater_message_id(std::string_view text) noexcept;

}  // namespace norv::router

#pragma once
// JSON text that comes from outside the process (a file another process or user can write, an
// answer from the network, a capsule, a pipe), parsed with a bound on its nesting.
//
// The JSON library parses without recursion, but copying, comparing and printing a document, and
// the readers' own walks over it, recurse once per level: a few kilobytes of "[[[[..." would
// overflow the stack there. Every reader of outside JSON in the system and in the stand-ins
// parses through this one function instead of calling the library's parse itself, and so never
// holds a document deeper than max_depth. No document the system writes comes near that depth.
//
// The parse is strict: one JSON text, nothing after it, no comments, valid UTF-8. A number beyond
// the range of a double is refused too (the library would throw its out-of-range error for it).
// The function never throws a JSON library exception; the reason for a refusal is handed back
// as text, for the reader to log or to put into its own documented error.
//
// Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace standins::bounded_json {

// The deepest nesting of arrays and objects a document may have: 64 accepts "[[...[]...]]" with
// 64 brackets and refuses 65. A scalar document has depth 0.
inline constexpr std::size_t max_depth = 64;

// The document `text` holds, or nullopt when it holds none: not JSON, nested deeper than
// max_depth, or a number out of range. `why`, when given, receives the reason on a refusal.
std::optional<nlohmann::json> parse(std::string_view text, std::string* why = nullptr);

// The deepest nesting of arrays and objects in `text`, counted by a scan that skips strings, or
// max_depth + 1 as soon as the scan goes deeper than that. Exact for every text that is JSON;
// for other text it is only a bound that parse's own checks do not rely on. Linear time.
std::size_t nesting_depth(std::string_view text) noexcept;

}  // namespace standins::bounded_json

#pragma once
// Inside the loopback server: HTTP/1.1 request heads in, response heads out. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testing/http_server/loopback_server.h"

namespace testing_support::http::detail {

// The request line and headers of `head` (ending with the blank line); nullopt when malformed.
std::optional<Request> parse_request_head(std::string_view head);

// The value of Content-Length, 0 when absent; nullopt when it is not a plain decimal number.
std::optional<std::size_t> content_length(const Request& request);

// "HTTP/1.1 <status> <reason>" and the headers, ending with the blank line.
std::string response_head(int status, const Answer& answer, std::optional<std::size_t> length,
                          const std::string& extra_headers = "");

// A byte range of "Range: bytes=A-B" (or "bytes=A-") within `size`: first and last byte.
struct ByteRange {
  std::size_t first;
  std::size_t last;
};
std::optional<ByteRange> requested_range(const Request& request, std::size_t size);

// Lower-case ASCII copy, for header names.
std::string lower(std::string_view text);

}  // namespace testing_support::http::detail

/*
 * Turns the text of an HTTP/1.x request head into a Request, and a status with its Answer into the
 * text of a response head. A connection calls parse_request_head first, then content_length to
 * learn how much body to read; once an answer is chosen, requested_range may narrow its body and
 * response_head writes what precedes it. No state is kept, and malformed input comes back as
 * nullopt.
 */
#include "testing/http_server/http_message.h"

#include <algorithm>
#include <charconv>

namespace testing_support::http::detail {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

std::optional<std::size_t> number(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12x" stops early at the x, "-1" and "" give no number at all,
  // and a value too large for size_t reports an error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<Request> parse_request_head(std::string_view head) {
  Request request;
  std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first_space = line.find(' ');
  const std::size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, first_space));
  // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, so the target is the 10 - 3 - 1 = 6
  // characters "/a?b=1", and the path below becomes "/a".
  request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
  if (line.substr(second_space + 1).rfind("HTTP/1.", 0) != 0 || request.method.empty() ||
      request.target.empty())
    return std::nullopt;

  std::size_t at = line_end + 2;
  while (at < head.size()) {
    line_end = head.find("\r\n", at);
    if (line_end == std::string_view::npos || line_end == at) break;
    const std::string_view header = head.substr(at, line_end - at);
    at = line_end + 2;
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    request.headers.emplace_back(std::string(header.substr(0, colon)),
                                 std::string(trim(header.substr(colon + 1))));
  }

  if (request.method == "CONNECT") return request;
  std::string_view target = request.target;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    // Absolute form (a request to a proxy): the path starts after the authority.
    const std::size_t authority = target.find("://") + 3;
    const std::size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    request.proxied = true;
  }
  request.path = std::string(target.substr(0, target.find('?')));
  return request;
}

std::optional<std::size_t> content_length(const Request& request) {
  // Absent means no body; present but unreadable stays distinct, so that the caller can drop the
  // connection.
  if (!request.has_header("Content-Length")) return 0;
  return number(trim(request.header("Content-Length")));
}

std::string response_head(int status, const Answer& answer, std::optional<std::size_t> length,
                          const std::string& extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  // Left out for a chunked body, whose chunks carry their own sizes.
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  // Extra lines must bring their own line ends, since nothing is added here.
  head += extra_headers;
  head += "Connection: close\r\n\r\n";
  return head;
}

std::optional<ByteRange> requested_range(const Request& request, std::size_t size) {
  const std::string value = request.header("Range");
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string_view spec = std::string_view(value).substr(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = number(spec.substr(0, dash));
  // A suffix form such as "bytes=-5" has no first number and counts as no range, so the whole body
  // is sent.
  if (!first) return std::nullopt;
  // With an empty body, size - 1 would wrap round to the largest value.
  std::size_t last = size == 0 ? 0 : size - 1;
  if (dash + 1 < spec.size()) {
    const auto given = number(spec.substr(dash + 1));
    if (!given) return std::nullopt;
    last = std::min(last, *given);
  }
  // For size 10, "4-99" is cut to {4, 9}, while "10-" and "5-2" give {10, 0}: a first byte equal
  // to the size is the mark the caller tests.
  if (*first >= size || *first > last) return ByteRange{size, 0};  // unsatisfiable
  return ByteRange{*first, last};
}

}  // namespace testing_support::http::detail

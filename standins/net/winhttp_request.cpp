// WinHTTP requests over libcurl: one easy handle per request, driven by a multi handle so that
// the body can be pulled in pieces (the transfer pauses while 64 KiB wait to be read).

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "proxy_bypass.h"
#include "standins/net/ca.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "winhttp_session.h"

namespace win::winhttp {

// State of one GET from opening to closing. WinHttpOpenRequest fills in the target only;
// WinHttpSendRequest creates the libcurl handles, and the later calls drive the transfer and read
// what the callbacks stored here. The callbacks hold a raw pointer to this object, so it must not
// move or die while the transfer exists.
struct Request : Object {
  Connection connection;  // copy: the connection handle may close first
  std::wstring path;
  bool secure = false;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool sent = false;
  // Once set, the transfer is never driven again, and only from then on does the result field hold
  // its outcome.
  bool done = false;
  CURLcode result = CURLE_OK;
  bool paused = false;
  std::string buffer;  // received body bytes not yet read
  // Start of the unread part of the buffer; the bytes before it were already handed to the reader.
  // It never passes the buffer's size, so pending() cannot wrap.
  std::size_t offset = 0;
  // Header lines of the latest response (a followed redirect starts a new block).
  std::vector<std::string> response_headers;
  bool headers_complete = false;
  long status = 0;

  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the header list goes last because libcurl uses it without copying. The null checks cover a
  // request that was never sent or whose set-up stopped halfway.
  ~Request() override {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  std::size_t pending() const { return buffer.size() - offset; }
};

}  // namespace win::winhttp

namespace win {
namespace {

using winhttp::Connection;
using winhttp::Request;
using winhttp::Session;

constexpr std::size_t kMaxBuffered = 64 * 1024;
// WinHTTP's default for WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS.
constexpr long kMaxRedirects = 10;

std::string utf8(const std::wstring& text) { return standins::utf::to_utf8(text).value_or(std::string()); }

// Folds libcurl's results into the WinHTTP errors callers test for. Whatever is not listed counts
// as a connection error, including the receive error that run_until records when the multi handle
// itself fails.
DWORD map_curl_error(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    default:
      return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

// Looks a handle up and checks that it is of the kind wanted, so a session handle passed as a
// request gives an error instead of a bad cast. An unknown handle returns null without setting an
// error here; that is left to the lookup.
template <typename T>
T* find_kind(HINTERNET handle) {
  winhttp::Object* object = winhttp::find(handle);
  if (object == nullptr) return nullptr;
  auto* typed = dynamic_cast<T*>(object);
  if (typed == nullptr) SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  return typed;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  const std::size_t bytes = size * count;
  // Hold at most 64 KiB: past that libcurl keeps the data and pauses until ReadData takes some.
  if (request->pending() > 0 && request->pending() + bytes > kMaxBuffered) {
    // The whole chunk is refused and libcurl delivers it again after the pause. With 60000 bytes
    // unread, a chunk of 16384 would make 76384, over 65536, so it waits. A chunk is always
    // accepted when nothing is unread, so the transfer cannot get stuck on a large one.
    request->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Space is reclaimed only when everything has been read. Until then new data is appended behind
  // the bytes already consumed.
  if (request->offset == request->buffer.size()) {
    request->buffer.clear();
    request->offset = 0;
  }
  request->buffer.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  // libcurl passes the line with a length and no terminating NUL, so the length must be used.
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line opens a new block, so headers of an earlier redirect or interim answer are
  // dropped and the block counts as incomplete until its empty line. For "HTTP/1.1 200 OK" the
  // space is at index 8 and strtol reads 200 from index 9.
  if (line.rfind("HTTP/", 0) == 0) {
    request->response_headers.clear();
    request->headers_complete = false;
    const auto space = line.find(' ');
    request->status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
  } else if (line.empty()) {
    request->headers_complete = true;
  } else {
    request->response_headers.push_back(line);
  }
  // Must be the full size received, not that of the trimmed line, or libcurl aborts the transfer.
  return size * count;
}

// Drives the transfer until `ready` holds or it ends; records the end.
template <typename Ready>
void run_until(Request& request, Ready ready) {
  // The condition is tested before any network work, so a caller whose data is already buffered
  // returns at once.
  while (!request.done && !ready()) {
    int running = 0;
    const CURLMcode code = curl_multi_perform(request.multi, &running);
    if (code != CURLM_OK) {
      request.done = true;
      // A failing multi handle gives no result for the transfer itself, so one is set here;
      // otherwise the request would look as if it had ended well.
      request.result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    // The multi handle carries this one transfer, so a finished message can only be about it.
    while (CURLMsg* message = curl_multi_info_read(request.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        request.done = true;
        request.result = message->data.result;
      }
    }
    // Tested again before waiting, so that data which has just arrived is not held up by the poll.
    if (request.done || ready()) break;
    // Sleeps until a socket is active, for 100 ms at most, which keeps the loop from spinning.
    curl_multi_poll(request.multi, nullptr, 0, 100, nullptr);
  }
}

// The response is there: its final header block has ended (a redirect about to be followed does
// not count), or body bytes arrived.
bool response_ready(const Request& request) {
  if (request.pending() > 0) return true;
  if (!request.headers_complete) return false;
  // A 3xx with a Location value is about to be followed, so waiting goes on until the next status
  // line opens a new block or the transfer ends. A 304 without Location is a final answer.
  if (request.status >= 300 && request.status < 400) {
    for (const auto& line : request.response_headers)
      if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) return false;
  }
  return true;
}

// A header's value from the latest response, matched without case.
const std::string* find_header(const Request& request, const char* name) {
  const std::size_t length = std::strlen(name);
  for (const auto& line : request.response_headers) {
    // The colon must come right after the name, so a longer header name with the same beginning
    // does not match.
    if (line.size() > length && line[length] == ':' && strncasecmp(line.c_str(), name, length) == 0) {
      // The returned pointer refers to this per-thread string and holds only until the next match
      // on the same thread.
      static thread_local std::string value;
      value = line.substr(length + 1);
      // If the value is nothing but blanks, the search gives npos and erase removes it all,
      // leaving an empty string.
      value.erase(0, value.find_first_not_of(" \t"));
      return &value;
    }
  }
  return nullptr;
}

bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

bool copy_part(const wchar_t* start, std::size_t length, LPWSTR& buffer, DWORD& capacity) {
  if (capacity == 0) return true;  // not asked for
  if (buffer == nullptr) {
    buffer = const_cast<LPWSTR>(start);
    capacity = static_cast<DWORD>(length);
    return true;
  }
  // The terminating NUL needs room too. "example.com" has 11 characters: a capacity of 11 fails
  // and is set to 12, the size to allocate, while a capacity of 12 succeeds and is set to 11, the
  // length without the NUL.
  if (length + 1 > capacity) {
    capacity = static_cast<DWORD>(length + 1);
    return false;
  }
  std::wmemcpy(buffer, start, length);
  buffer[length] = L'\0';
  capacity = static_cast<DWORD>(length);
  return true;
}

}  // namespace

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD length, DWORD flags, URL_COMPONENTS* components) {
  if (url == nullptr || components == nullptr || flags != 0 || components->dwStructSize != sizeof(URL_COMPONENTS))
    return fail(ERROR_INVALID_PARAMETER);
  // A length of 0 means that the text ends at its NUL.
  const std::wstring text = length == 0 ? std::wstring(url) : std::wstring(url, length);
  const auto scheme_end = text.find(L"://");
  if (scheme_end == std::wstring::npos || scheme_end == 0) return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  std::wstring scheme = text.substr(0, scheme_end);
  // The lower-case copy serves the comparison only; the scheme handed back keeps the caller's
  // spelling.
  std::wstring lowered = scheme;
  for (auto& c : lowered) c = static_cast<wchar_t>(std::towlower(c));
  int scheme_number = 0;
  INTERNET_PORT port = 0;
  if (lowered == L"http") {
    scheme_number = INTERNET_SCHEME_HTTP;
    port = INTERNET_DEFAULT_HTTP_PORT;
  } else if (lowered == L"https") {
    scheme_number = INTERNET_SCHEME_HTTPS;
    port = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = text.find_first_of(L"/?#", authority_start);
  if (authority_end == std::wstring::npos) authority_end = text.size();
  std::wstring authority = text.substr(authority_start, authority_end - authority_start);
  // User information is dropped up to the last @, so "user:pw@host:81" leaves "host:81" and the
  // colon in front of the password is not mistaken for a port.
  if (authority.find(L'@') != std::wstring::npos) authority = authority.substr(authority.rfind(L'@') + 1);
  std::size_t host_start = authority_start + (text.substr(authority_start, authority_end - authority_start).size() -
                                              authority.size());
  std::size_t host_length = authority.size();
  const auto colon = authority.rfind(L':');
  if (colon != std::wstring::npos && authority.find(L']') == std::wstring::npos) {
    const std::wstring digits = authority.substr(colon + 1);
    // At most five digits are let through, so the conversion below cannot overflow; the range
    // check then refuses 0 and 65536 to 99999.
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
      return fail(ERROR_WINHTTP_INVALID_URL);
    const unsigned long number = std::wcstoul(digits.c_str(), nullptr, 10);
    if (number == 0 || number > 65535) return fail(ERROR_WINHTTP_INVALID_URL);
    port = static_cast<INTERNET_PORT>(number);
    host_length = colon;
  }
  if (host_length == 0) return fail(ERROR_WINHTTP_INVALID_URL);
  // Refuses blanks, control characters and DEL in the host.
  for (std::size_t i = host_start; i < host_start + host_length; ++i)
    if (text[i] <= L' ' || text[i] == 0x7f) return fail(ERROR_WINHTTP_INVALID_URL);
  std::size_t extra_start = text.find_first_of(L"?#", authority_end);
  if (extra_start == std::wstring::npos) extra_start = text.size();
  const std::size_t path_length = extra_start - authority_end;

  // Each later copy is called before the earlier result is combined with it. With the operands the
  // other way round, && would skip the remaining parts after one failure, and the caller would not
  // learn all the sizes needed in one call.
  bool fits = copy_part(text.c_str(), scheme.size(), components->lpszScheme, components->dwSchemeLength);
  fits = copy_part(text.c_str() + host_start, host_length, components->lpszHostName, components->dwHostNameLength) &&
         fits;
  fits = copy_part(text.c_str() + authority_end, path_length, components->lpszUrlPath, components->dwUrlPathLength) &&
         fits;
  fits = copy_part(text.c_str() + extra_start, text.size() - extra_start, components->lpszExtraInfo,
                   components->dwExtraInfoLength) &&
         fits;
  if (!fits) return fail(ERROR_INSUFFICIENT_BUFFER);
  // Written only once all the parts fit, so after a failure these two fields keep their old
  // values.
  components->nScheme = scheme_number;
  components->nPort = port;
  return TRUE;
}

HINTERNET WinHttpConnect(HINTERNET session_handle, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
  if (server == nullptr || *server == L'\0' || reserved != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Session* session = winhttp::find_session(session_handle);
  if (session == nullptr) return nullptr;
  auto connection = std::make_unique<Connection>();
  // The settings are copied, so options set on the session afterwards do not reach this
  // connection. Nothing is sent yet; the network is first used by WinHttpSendRequest.
  connection->settings = *session;
  connection->host = server;
  connection->port = port;
  return winhttp::insert(std::move(connection));
}

HINTERNET WinHttpOpenRequest(HINTERNET connection_handle, LPCWSTR verb, LPCWSTR object, LPCWSTR /*version*/,
                             LPCWSTR /*referrer*/, const wchar_t** /*accept_types*/, DWORD flags) {
  // GET is the only verb accepted, compared with case; null stands for it.
  if (verb != nullptr && std::wcscmp(verb, L"GET") != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* connection = find_kind<Connection>(connection_handle);
  if (connection == nullptr) return nullptr;
  auto request = std::make_unique<Request>();
  request->connection = *connection;
  request->path = object != nullptr && *object != L'\0' ? object : L"/";
  // The path is later placed straight after the port, so it needs a leading slash: "brand" becomes
  // "/brand".
  if (request->path.front() != L'/') request->path.insert(0, 1, L'/');
  request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  return winhttp::insert(std::move(request));
}

BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headers_length, void* /*optional*/,
                        DWORD optional_length, DWORD total_length, DWORD_PTR /*context*/) {
  auto* request = find_kind<Request>(handle);
  if (request == nullptr) return FALSE;
  if (request->sent || optional_length != 0 || total_length != 0) return fail(ERROR_INVALID_PARAMETER);
  // Set before anything can fail, so a request is sent at most once, even when this attempt fails.
  // Another try needs a new request handle.
  request->sent = true;
  const Connection& connection = request->connection;
  const Session& session = connection.settings;

  // The default port depends on the request's secure flag, which is why it is settled here and not
  // when connecting.
  const INTERNET_PORT port = connection.port != INTERNET_DEFAULT_PORT
                                 ? connection.port
                                 : (request->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  std::string host = utf8(connection.host);
  // An IPv6 address must stand in brackets, or its colons would run into the port: "::1" becomes
  // "[::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string url =
      std::string(request->secure ? "https://" : "http://") + host + ":" + std::to_string(port) + utf8(request->path);

  // Both handles are stored in the request at once, so its destructor releases them whichever
  // return is taken below.
  request->easy = curl_easy_init();
  request->multi = curl_multi_init();
  if (request->easy == nullptr || request->multi == nullptr) return fail(ERROR_WINHTTP_INTERNAL_ERROR);
  CURL* easy = request->easy;
  // libcurl copies string options, so the local URL, agent and proxy texts may go out of scope.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Like WinHTTP's default redirect policy: never from https down to http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, request->secure ? "https" : "http,https");
  // Stops libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, utf8(session.agent).c_str());
  // TLS 1.2 is the minimum in any case. It is also the maximum when the session names that version
  // alone; any other value leaves newer versions open.
  const bool tls12_only = session.secure_protocols == WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2 | (tls12_only ? CURL_SSLVERSION_MAX_TLSv1_2 : 0)));
  if (session.connect_timeout > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(session.connect_timeout));
  // libcurl has a single stall limit for both directions, so the longer of the two time-outs is
  // used, and no limit is set if neither is positive.
  const int quiet_limit = std::max(session.send_timeout, session.receive_timeout);
  if (quiet_limit > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Aborts when the average speed stays below one byte per second for this long. The option
    // takes whole seconds: 5000 ms gives 5, while 500 ms would give 0, which turns the limit off,
    // and is therefore raised to 1.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(quiet_limit / 1000)));
  }
  // The session's proxy, the first of its list, unless its bypass list names the server; none at
  // all otherwise, whatever the environment.
  std::string proxy;
  if (session.access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
      !winhttp::bypasses_proxy(session.bypass, utf8(connection.host), port, request->secure)) {
    proxy = utf8(session.proxy);
    // Keeps the text up to the first separator, so "a:1;b:2" gives "a:1". An entry with a scheme
    // in front, such as "http=a:1", is then cut after the equals sign.
    proxy = proxy.substr(0, proxy.find_first_of("; "));
    if (const auto equals = proxy.find('='); equals != std::string::npos) proxy = proxy.substr(equals + 1);
  }
  // Set even when empty: an empty string tells libcurl to use no proxy, while an unset option
  // would let it consult the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (const CURLcode trust = standins::net::apply_ca(easy); trust != CURLE_OK) return fail(ERROR_WINHTTP_INTERNAL_ERROR);

  if (headers != nullptr) {
    // A length of -1 means that the block ends at its NUL.
    const std::wstring block = headers_length == static_cast<DWORD>(-1) ? std::wstring(headers)
                                                                          : std::wstring(headers, headers_length);
    std::size_t start = 0;
    while (start < block.size()) {
      // Splits at each CRLF; the last line may lack one. In "A: 1\r\nB: 2" the lines start at 0
      // and 6, then start becomes 12, past the size of 10, and the loop ends.
      std::size_t end = block.find(L"\r\n", start);
      if (end == std::wstring::npos) end = block.size();
      const std::string line = utf8(block.substr(start, end - start));
      // The list copies the line but is itself used by libcurl during the transfer, so the request
      // owns it until destruction.
      if (!line.empty()) request->headers = curl_slist_append(request->headers, line.c_str());
      start = end + 2;
    }
    if (request->headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->headers);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
  curl_multi_add_handle(request->multi, easy);

  // Sending means: connected (TLS included) and the request on its way.
  run_until(*request, [&] {
    // Stays 0 until libcurl is ready to start the transfer. The other two conditions stop the wait
    // as soon as an answer is seen.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return pretransfer > 0 || request->headers_complete || request->pending() > 0;
  });
  // A transfer that ended after an answer arrived is for ReceiveResponse to judge.
  if (request->done && request->result != CURLE_OK && request->status == 0)
    return fail(map_curl_error(request->result));
  return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET handle, void* reserved) {
  auto* request = find_kind<Request>(handle);
  if (request == nullptr) return FALSE;
  // WinHttpSendRequest must come first, since it creates the handles that are driven here.
  if (reserved != nullptr || !request->sent) return fail(ERROR_INVALID_PARAMETER);
  run_until(*request, [&] { return response_ready(*request); });
  // A transfer that breaks off after complete headers still counts as a response; the reading
  // calls report the error once the buffered bytes are used up.
  if (request->done && request->result != CURLE_OK) {
    // A redirect that may not be followed (another scheme, or down from https) is the answer.
    const bool refused_redirect = request->status >= 300 && request->status < 400 &&
                                  request->result == CURLE_UNSUPPORTED_PROTOCOL;
    // The refused redirect's own status and headers stay readable. Too many redirects, by
    // contrast, fail although the last header block is complete, because that block is just one
    // more redirect.
    if (refused_redirect)
      request->headers_complete = true;
    else if (!request->headers_complete || request->result == CURLE_TOO_MANY_REDIRECTS)
      return fail(map_curl_error(request->result));
  }
  if (!request->headers_complete) return fail(ERROR_WINHTTP_CONNECTION_ERROR);
  return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD info_level, LPCWSTR /*name*/, void* buffer, DWORD* buffer_length,
                         DWORD* /*index*/) {
  auto* request = find_kind<Request>(handle);
  if (request == nullptr) return FALSE;
  // Only numeric queries are answered, so the number flag is required.
  if (buffer == nullptr || buffer_length == nullptr || (info_level & WINHTTP_QUERY_FLAG_NUMBER) == 0)
    return fail(ERROR_INVALID_PARAMETER);
  if (!request->headers_complete) return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
  std::uint64_t number = 0;
  switch (info_level & ~WINHTTP_QUERY_FLAG_NUMBER) {
    case WINHTTP_QUERY_STATUS_CODE:
      number = static_cast<std::uint64_t>(request->status);
      break;
    case WINHTTP_QUERY_CONTENT_LENGTH: {
      const std::string* value = find_header(*request, "Content-Length");
      // Digits only, and 19 at most, so std::stoull cannot throw: the largest such value, just
      // under 10^19, still fits in 64 bits.
      if (value == nullptr || value->empty() || value->find_first_not_of("0123456789") != std::string::npos ||
          value->size() > 19)
        return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
      number = std::stoull(*value);
      break;
    }
    default:
      return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
  }
  // The buffer's size selects the type written: 8 bytes or more receive a 64-bit number, 4 to 7 a
  // DWORD. Anything smaller fails and is told the size of a DWORD.
  if (*buffer_length >= sizeof(std::uint64_t)) {
    std::memcpy(buffer, &number, sizeof number);
    *buffer_length = sizeof number;
  } else if (*buffer_length >= sizeof(DWORD)) {
    const DWORD small = static_cast<DWORD>(number);
    std::memcpy(buffer, &small, sizeof small);
    *buffer_length = sizeof small;
  } else {
    *buffer_length = sizeof(DWORD);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET handle, DWORD* available) {
  auto* request = find_kind<Request>(handle);
  if (request == nullptr) return FALSE;
  if (!request->headers_complete) return fail(ERROR_INVALID_PARAMETER);
  // Blocks until body bytes are waiting or the transfer ends. Success with 0 available therefore
  // means the end of the body.
  run_until(*request, [&] { return request->pending() > 0; });
  // Bytes that arrived before a failure are still handed out; the error shows only when none are
  // left.
  if (request->pending() == 0 && request->done && request->result != CURLE_OK)
    return fail(map_curl_error(request->result));
  if (available != nullptr) *available = static_cast<DWORD>(request->pending());
  return TRUE;
}

BOOL WinHttpReadData(HINTERNET handle, void* buffer, DWORD to_read, DWORD* read) {
  auto* request = find_kind<Request>(handle);
  if (request == nullptr) return FALSE;
  if (buffer == nullptr && to_read != 0) return fail(ERROR_INVALID_PARAMETER);
  run_until(*request, [&] { return request->pending() > 0; });
  if (request->pending() == 0 && request->done && request->result != CURLE_OK)
    return fail(map_curl_error(request->result));
  // May be less than asked for: with 40 bytes waiting, a request for 100 returns 40. Callers read
  // on until a call succeeds with 0 bytes.
  const std::size_t count = std::min<std::size_t>(to_read, request->pending());
  if (count > 0) std::memcpy(buffer, request->buffer.data() + request->offset, count);
  request->offset += count;
  // A paused transfer always has unread bytes. Once they are gone it must be resumed here, or the
  // next wait would be for data that libcurl is holding back.
  if (request->paused && request->pending() == 0) {
    // Cleared before resuming, because libcurl may deliver the held data from inside
    // curl_easy_pause, and on_body may then set the flag again.
    request->paused = false;
    curl_easy_pause(request->easy, CURLPAUSE_CONT);
  }
  if (read != nullptr) *read = static_cast<DWORD>(count);
  return TRUE;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  if (buffer == nullptr || length != sizeof(DWORD)) return fail(ERROR_INVALID_PARAMETER);
  // Options belong to sessions only, and they affect connections opened afterwards, since each
  // connection keeps its own copy of the settings.
  Session* session = winhttp::find_session(handle);
  if (session == nullptr) return FALSE;
  DWORD value = 0;
  // Copied bytewise, so the caller's buffer need not be aligned for a DWORD.
  std::memcpy(&value, buffer, sizeof value);
  switch (option) {
    case WINHTTP_OPTION_SECURE_PROTOCOLS:
      session->secure_protocols = value;
      return TRUE;
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
      session->connect_timeout = static_cast<int>(value);
      return TRUE;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace win

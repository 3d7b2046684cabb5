/*
 * Runs a scripted HTTP and HTTPS server as coroutines on one I/O thread. An accept loop per
 * listener starts a coroutine for each connection, which reads one request, logs it, picks an
 * answer and sends it, or opens a tunnel for CONNECT on the plain port. The script, the log and
 * the stopped flag are shared with callers under one mutex; sockets, timers and the table of
 * closers belong to the I/O thread, so stop() posts its work there and then joins. Listeners and
 * coroutines are set up before that thread starts, so the ports are known once the constructor
 * returns.
 */
#include "testing/http_server/loopback_server.h"

#include <strings.h>

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "testing/http_server/http_message.h"
#include "testing/pki/signing_fixtures.h"

namespace testing_support::http {

using asio::awaitable;
using asio::ip::tcp;

namespace {
// A head that reaches this size without its blank line makes the read fail, and the connection
// ends unanswered.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A larger announced body is refused before any more of it is read; the client sees only a close.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
}  // namespace

namespace detail {

// Everything the I/O thread works on. Members are touched by the I/O thread only, except those
// under `mutex` (the script, the log and the state flags) which any thread may use.
struct ServerState {
  // Declared first so that it is destroyed last: the acceptors and the timer below are bound to
  // it.
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> plain_acceptor;
  std::optional<tcp::acceptor> tls_acceptor;
  std::optional<asio::steady_timer> idle_timer;
  std::chrono::milliseconds idle_stop{0};
  // Read by idle_watch only while no connection is open; a connection's end moves it forward, so
  // the idle time counts from there.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // Open connections by id; each entry closes its sockets and timers (I/O thread only).
  std::map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t next_connection = 0;
  bool stopping = false;  // I/O thread only
  std::mutex stop_mutex;  // one stop() at a time joins the thread
  std::thread thread;

  mutable std::mutex mutex;
  // Signalled both when the log grows and when the server has stopped, so a waiter must test its
  // own condition again on waking.
  mutable std::condition_variable changed;
  std::map<std::string, Answer> answers;
  // Requests seen per path whose answer has a challenge; only the one that finds 0 is challenged.
  std::map<std::string, int> challenged;
  std::map<std::string, int> redirected;  // redirects sent per path with a redirect_times answer
  // Searched in the order of registration; the first folder that has the file wins.
  std::vector<std::pair<std::string, std::filesystem::path>> folders;
  std::vector<Request> log;
  // Set once the I/O thread has run out of work, whereas `stopping` marks the start of the
  // shutdown.
  bool stopped = false;

  void record(const Request& request) {
    std::lock_guard lock(mutex);
    log.push_back(request);
    changed.notify_all();
  }

  // Runs on the I/O thread: closes listeners and connections, so every coroutine ends.
  void begin_stop() {
    // An idle stop and a call of stop() can both lead here; the second finds the work done.
    if (stopping) return;
    stopping = true;
    asio::error_code ignored;
    if (plain_acceptor) plain_acceptor->close(ignored);
    if (tls_acceptor) tls_acceptor->close(ignored);
    if (idle_timer) idle_timer->cancel();
    // The table is moved out before the walk, so a connection that ends and erases its id cannot
    // disturb the iteration; erasing an id that is no longer there does nothing.
    auto open = std::move(closers);
    for (auto& [id, close] : open) close();
  }

  void touch() { last_activity = std::chrono::steady_clock::now(); }
};

}  // namespace detail

namespace {

using detail::ServerState;
// Makes a failed operation fill `error` instead of throwing into the coroutine. The variable is
// held by reference, so it must live until the co_await is over.
auto with(asio::error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

// Registers a connection's closer for its lifetime.
class ConnectionScope {
 public:
  // The closer refers to sockets and timers in the coroutine's frame. Declare the scope after
  // them: it is then destroyed first, and no closer is left that points at dead objects.
  ConnectionScope(ServerState& state, std::function<void()> close)
      : state_(state), id_(state.next_connection++) {
    state_.closers.emplace(id_, std::move(close));
    state_.touch();
  }
  ~ConnectionScope() {
    state_.closers.erase(id_);
    state_.touch();
  }
  // A copy would erase the same id a second time, while the other object still relies on it.
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

 private:
  ServerState& state_;
  std::uint64_t id_;
};

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the fail bit of `text`, which is not looked at, so the result is an empty
  // string and not nullopt.
  text << in.rdbuf();
  return text.str();
}

// The scripted answer for a request, a folder file, or 404.
Answer choose_answer(ServerState& state, const Request& request) {
  // Held to the end, file reading included. The answer is returned as a copy, so a later set()
  // does not change one that is being sent.
  std::lock_guard lock(state.mutex);
  if (const auto it = state.answers.find(request.path); it != state.answers.end()) {
    Answer answer = it->second;
    // With challenge_once 401, the first request finds 0 and gets the 401; the second finds 1 and
    // goes on to the real answer. The counter moves only for answers that have a challenge.
    if (answer.challenge_once != 0 && state.challenged[request.path]++ == 0) {
      Answer challenge;
      challenge.status = answer.challenge_once;
      challenge.headers = {
          {answer.challenge_once == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", "Negotiate"}};
      return challenge;
    }
    // A bounded loop: past its count the path answers with its own status and body.
    if (!answer.redirect_to.empty() && answer.redirect_times > 0 &&
        state.redirected[request.path]++ >= answer.redirect_times)
      answer.redirect_to.clear();
    // With redirect_times 2, requests one and two find counts 0 and 1 and keep their redirect; the
    // third finds 2 and gets the plain answer. A redirect_times of 0 sets no bound.
    return answer;
  }
  for (const auto& [prefix, folder] : state.folders) {
    if (request.path.rfind(prefix, 0) != 0) continue;
    const std::filesystem::path relative = request.path.substr(prefix.size());
    bool escapes = false;
    // Whole components are compared, so a name like "a..b" passes. Nothing is percent-decoded on
    // the way here.
    for (const auto& part : relative) escapes = escapes || part == "..";
    if (escapes) return Answer{.status = 403};
    // relative_path() drops a leading slash. For prefix "/files" and path "/files/a.txt" the rest
    // is "/a.txt", and joining an absolute path would replace the folder instead of extending it.
    const auto file = folder / relative.relative_path();
    std::error_code error;
    // The error_code form does not throw; a missing file or a directory leaves the next folder to
    // be tried.
    if (!std::filesystem::is_regular_file(file, error)) continue;
    if (auto content = read_file(file)) return Answer{.status = 200, .body = *content};
  }
  return Answer{.status = 404};
}

template <typename Stream>
awaitable<std::optional<Request>> read_request(Stream& stream, std::string& buffer) {
  asio::error_code error;
  // `buffer` may already hold bytes, as serve_plain reads some first; they are searched before the
  // socket is read. The returned size includes the blank line, and bytes after it may be the start
  // of the body.
  const std::size_t head_size = co_await asio::async_read_until(
      stream, asio::dynamic_buffer(buffer, kMaxHeadBytes), "\r\n\r\n", with(error));
  if (error) co_return std::nullopt;
  auto request = detail::parse_request_head(std::string_view(buffer).substr(0, head_size));
  buffer.erase(0, head_size);
  if (!request) co_return std::nullopt;
  const auto length = detail::content_length(*request);
  if (!length || *length > kMaxBodyBytes) co_return std::nullopt;
  // With a Content-Length of 10 and 4 bytes that came along with the head, this waits for the
  // remaining 6.
  while (buffer.size() < *length) {
    co_await asio::async_read(stream, asio::dynamic_buffer(buffer, kMaxBodyBytes), asio::transfer_at_least(1),
                              with(error));
    if (error) co_return std::nullopt;
  }
  // Bytes beyond the announced length are not used, as a connection serves one request.
  request->body = buffer.substr(0, *length);
  co_return request;
}

// Takes its bytes by value: they live in the coroutine's frame until the write is done.
template <typename Stream>
awaitable<bool> write(Stream& stream, std::string bytes) {
  asio::error_code error;
  co_await asio::async_write(stream, asio::buffer(bytes), with(error));
  co_return !error;
}

// Gives false when the server is stopping, and the caller must then send nothing more. A
// connection's closer cancels the timer, which ends the wait early; the flag, not the timer's
// error, decides the result.
awaitable<bool> pause(ServerState& state, asio::steady_timer& timer, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return !state.stopping;
  timer.expires_after(delay);
  asio::error_code error;
  co_await timer.async_wait(with(error));
  co_return !state.stopping;
}

// The options are tried in a fixed order and the first that applies settles the rest: delay,
// silence, redirect, generated body, then range, chunks, half a body and drip. A redirect that
// also asks for chunks is just a redirect, and a generated body ignores Range.
template <typename Stream>
awaitable<void> send_answer(ServerState& state, Stream& stream, asio::steady_timer& timer,
                            const Request& request, Answer answer) {
  if (!co_await pause(state, timer, answer.delay)) co_return;
  if (answer.silent) {
    // Keep the connection open and unanswered until the client or the server ends it.
    char sink[512];
    asio::error_code error;
    while (!error && !state.stopping) co_await stream.async_read_some(asio::buffer(sink), with(error));
    co_return;
  }
  if (!answer.redirect_to.empty()) {
    Answer redirect{.status = 302, .headers = {{"Location", answer.redirect_to}}};
    co_await write(stream, detail::response_head(302, redirect, 0));
    co_return;
  }

  if (answer.generated_size > 0) {
    // A large body made on the fly from one repeated block, never held whole.
    if (!co_await write(stream, detail::response_head(answer.status, answer, answer.generated_size)) ||
        request.method == "HEAD")
      co_return;
    // Built once and shared by all answers. The alphabet restarts with each block: 262144 is 12
    // more than a multiple of 26, so a block ends in 'l' and the next begins with 'a'.
    static const std::string block = [] {
      std::string bytes(256 * 1024, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
      return bytes;
    }();
    // A size of 600000 goes out as 262144, 262144 and 75712 bytes. Each write ends before the next
    // piece is copied, so a slow client does not make memory grow.
    for (std::uint64_t left = answer.generated_size; left > 0;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (!co_await write(stream, std::string(block.data(), piece))) co_return;
      left -= piece;
    }
    co_return;
  }

  // A view into `answer`, which was taken by value and so lives in this frame through every write
  // below.
  std::string_view body = answer.body;
  int status = answer.status;
  std::string range_header;
  if (status == 200 && request.has_header("Range")) {
    // A range that cannot be read gives nullopt, and the whole body goes out with status 200.
    if (const auto range = detail::requested_range(request, body.size())) {
      if (range->first >= body.size()) {
        Answer refused{.status = 416};
        co_await write(
            stream, detail::response_head(416, refused, 0,
                                          "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n"));
        co_return;
      }
      status = 206;
      range_header = "Content-Range: bytes " + std::to_string(range->first) + "-" +
                     std::to_string(range->last) + "/" + std::to_string(body.size()) + "\r\n";
      // Both ends are inclusive: "bytes=2-4" of 10 bytes takes 3 bytes from offset 2 and is
      // announced as "2-4/10".
      body = body.substr(range->first, range->last - range->first + 1);
    }
  }

  const bool head_only = request.method == "HEAD";
  if (answer.chunked) {
    if (!co_await write(stream, detail::response_head(status, answer, std::nullopt,
                                                      range_header + "Transfer-Encoding: chunked\r\n")))
      co_return;
    // 2500 bytes make chunks of 1024, 1024 and 452, with the hexadecimal sizes 400, 400 and 1c4.
    for (std::size_t at = 0; at < body.size() && !head_only; at += 1024) {
      const auto piece = body.substr(at, 1024);
      std::ostringstream chunk;
      chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
      if (!co_await write(stream, chunk.str())) co_return;
    }
    // The chunk of size zero marks the end; without it a client would take the close for a body
    // cut short.
    co_await write(stream, "0\r\n\r\n");
    co_return;
  }

  // After a range the length is that of the slice. HEAD gets the same head as GET, length
  // included, and no body.
  if (!co_await write(stream, detail::response_head(status, answer, body.size(), range_header)) || head_only)
    co_return;
  if (answer.close_mid_body) {
    // Half is rounded down: of 5 announced bytes 2 are sent, then the connection closes.
    co_await write(stream, std::string(body.substr(0, body.size() / 2)));
    co_return;
  }
  if (answer.drip_bytes_per_second <= 0) {
    co_await write(stream, std::string(body));
    co_return;
  }
  // Ten small pieces a second.
  const std::size_t piece =
      std::max<std::size_t>(1, static_cast<std::size_t>(answer.drip_bytes_per_second) / 10);
  // At 1000 bytes a second a piece is 100 bytes. The division rounds down, so 25 gives pieces of
  // 2, and a rate below 10 still sends one byte each time.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!co_await write(stream, std::string(body.substr(at, piece)))) co_return;
    if (at + piece < body.size() && !co_await pause(state, timer, std::chrono::milliseconds(100))) co_return;
  }
}

awaitable<void> copy_stream(ServerState& state, tcp::socket& from, tcp::socket& to) {
  char buffer[16384];
  asio::error_code error;
  while (!state.stopping) {
    const std::size_t got = co_await from.async_read_some(asio::buffer(buffer), with(error));
    if (error) break;
    state.touch();
    // The next read waits for this write, so a slow receiver slows the sender and one buffer is
    // enough.
    co_await asio::async_write(to, asio::buffer(buffer, got), with(error));
    if (error) break;
  }
  asio::error_code ignored;
  // Passes the end of the stream on while the other direction may still be carrying data.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

bool loopback_host(const std::string& host) {
  // Names are compared as written and never resolved.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// "CONNECT host:port": a tunnel to a loopback port, bytes copied both ways until either side ends.
awaitable<void> tunnel(ServerState& state, tcp::socket& client, const Request& request) {
  // The last colon separates the port, since "[::1]:443" has others inside the host.
  const std::size_t colon = request.target.rfind(':');
  const std::string host = request.target.substr(0, colon == std::string::npos ? 0 : colon);
  const std::string port = colon == std::string::npos ? "" : request.target.substr(colon + 1);
  unsigned short port_number = 0;
  // The type limits the port: 65536 is out of range and fails. An empty port or trailing
  // characters fail too.
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), port_number);
  const Answer plain;
  if (!loopback_host(host) || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() ||
      port_number == 0) {
    co_await write(client, detail::response_head(403, plain, 0));
    co_return;
  }
  tcp::socket upstream(state.io);
  // A second closer besides the client's: a stop must close both sockets, or a copy loop would
  // stay waiting on the open one.
  ConnectionScope scope(state, [&upstream] {
    asio::error_code ignored;
    upstream.close(ignored);
  });
  asio::error_code error;
  co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), port_number}, with(error));
  if (error) {
    co_await write(client, detail::response_head(502, plain, 0));
    co_return;
  }
  // Written by hand because response_head would add "Connection: close", and this connection stays
  // open as a tunnel.
  if (!co_await write(client, "HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
  // Two copy loops; the tunnel ends when both have.
  auto executor = co_await asio::this_coro::executor;
  // Used as an event, not a clock: it does not expire by itself, and the loop that ends last
  // cancels it to wake this coroutine.
  asio::steady_timer both_done(executor, asio::steady_timer::time_point::max());
  int running = 2;
  // The two coroutines use this lambda's captures, so the lambda too must outlive them.
  auto run = [&](tcp::socket& from, tcp::socket& to) -> awaitable<void> {
    co_await copy_stream(state, from, to);
    if (--running == 0) both_done.cancel();
  };
  asio::co_spawn(executor, run(client, upstream), asio::detached);
  asio::co_spawn(executor, run(upstream, client), asio::detached);
  co_await both_done.async_wait(with(error));
  // The copy loops hold references into this frame: make sure they have ended.
  while (running > 0) {
    both_done.expires_after(std::chrono::milliseconds(1));
    co_await both_done.async_wait(with(error));
  }
}

awaitable<void> serve_plain(ServerState& state, tcp::socket socket) {
  asio::steady_timer timer(state.io);
  ConnectionScope scope(state, [&socket, &timer] {
    asio::error_code ignored;
    socket.close(ignored);
    timer.cancel();
  });
  std::string buffer;
  {
    // A TLS handshake sent to the plain port gets what an HTTP server answers to it: a plain
    // 400, which the client's TLS layer cannot read, and the end of the connection.
    char first[512];
    asio::error_code error;
    const std::size_t got = co_await socket.async_read_some(asio::buffer(first), with(error));
    if (error) co_return;
    // These bytes are already taken from the socket, so they are handed to read_request through
    // the buffer.
    buffer.assign(first, got);
    if (got > 0 && static_cast<unsigned char>(first[0]) == 0x16) {
      co_await write(socket, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }
  }
  auto request = co_await read_request(socket, buffer);
  if (!request) co_return;
  // Logged before anything is sent, so a client that has its answer can rely on finding the
  // request in the log.
  state.record(*request);
  if (request->method == "CONNECT") {
    co_await tunnel(state, socket, *request);
    co_return;
  }
  co_await send_answer(state, socket, timer, *request, choose_answer(state, *request));
}

awaitable<void> serve_tls(ServerState& state, tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *state.tls);
  asio::steady_timer timer(state.io);
  ConnectionScope scope(state, [&stream, &timer] {
    asio::error_code ignored;
    stream.lowest_layer().close(ignored);
    timer.cancel();
  });
  asio::error_code error;
  co_await stream.async_handshake(asio::ssl::stream_base::server, with(error));
  // A client that rejects the certificate ends here, and no request is logged for it.
  if (error) co_return;
  std::string buffer;
  auto request = co_await read_request(stream, buffer);
  if (!request) co_return;
  // Must come before record(), which stores a copy.
  request->tls = true;
  state.record(*request);
  co_await send_answer(state, stream, timer, *request, choose_answer(state, *request));
  if (!state.stopping) {
    // A short close_notify so clients see a clean end; a client that never answers is closed.
    // The timer may have fired, its handler queued, by the time the shutdown ends: cancel() cannot
    // take that handler back, so it runs after this frame (and the stream) are gone and must learn
    // from the flag that the connection is over.
    const auto shut_down = std::make_shared<bool>(false);
    // Limits the wait for the client's side of the shutdown to 200 milliseconds.
    timer.expires_after(std::chrono::milliseconds(200));
    timer.async_wait([&stream, shut_down](const asio::error_code& e) {
      if (e != asio::error::operation_aborted && !*shut_down) {
        asio::error_code ignored;
        stream.lowest_layer().close(ignored);
      }
    });
    co_await stream.async_shutdown(with(error));
    *shut_down = true;
    timer.cancel();
  }
}

awaitable<void> accept_loop(ServerState& state, tcp::acceptor& acceptor, bool tls) {
  while (!state.stopping) {
    asio::error_code error;
    tcp::socket socket = co_await acceptor.async_accept(with(error));
    if (error) {
      // Closing the acceptor in begin_stop ends the pending accept with operation_aborted; other
      // errors concern a single attempt, and the loop goes on.
      if (state.stopping || error == asio::error::operation_aborted) co_return;
      continue;
    }
    state.touch();
    if (tls)
      asio::co_spawn(state.io, serve_tls(state, std::move(socket)), asio::detached);
    else
      asio::co_spawn(state.io, serve_plain(state, std::move(socket)), asio::detached);
  }
}

awaitable<void> idle_watch(ServerState& state) {
  asio::error_code error;
  while (!state.stopping) {
    // Polled every 50 milliseconds, so the stop comes up to about that much after idle_stop has
    // passed. An open connection, even a silent one, holds it off.
    state.idle_timer->expires_after(std::chrono::milliseconds(50));
    co_await state.idle_timer->async_wait(with(error));
    if (state.stopping) co_return;
    if (state.closers.empty() && std::chrono::steady_clock::now() - state.last_activity >= state.idle_stop)
      state.begin_stop();
  }
}

std::uint16_t open_listener(ServerState& state, std::optional<tcp::acceptor>& acceptor) {
  // Port 0 lets the kernel choose. The acceptor listens from here on, so clients can connect
  // before the I/O thread runs; a failure throws out of the constructor.
  acceptor.emplace(state.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor->local_endpoint().port();
}

}  // namespace

std::string Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  // An absent header and an empty one look alike here; has_header tells them apart.
  return {};
}

bool Request::has_header(const std::string& name) const {
  for (const auto& entry : headers)
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : state_(std::make_unique<ServerState>()) {
  auto& state = *state_;
  // A listener that is switched off leaves its port at 0.
  if (options.http) http_port_ = open_listener(state, state.plain_acceptor);
  if (options.https) {
    const auto& credential = options.certificate.certificate_pem.empty()
                                 ? pki::SigningFixtures::shared().server
                                 : options.certificate;
    // Must exist before the accept loop starts, as serve_tls dereferences it for each connection.
    state.tls.emplace(asio::ssl::context::tls_server);
    state.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3);
    state.tls->use_certificate_chain(asio::buffer(credential.certificate_pem));
    state.tls->use_private_key(asio::buffer(credential.key_pem), asio::ssl::context::pem);
    https_port_ = open_listener(state, state.tls_acceptor);
  }
  if (state.plain_acceptor)
    asio::co_spawn(state.io, accept_loop(state, *state.plain_acceptor, false), asio::detached);
  if (state.tls_acceptor)
    asio::co_spawn(state.io, accept_loop(state, *state.tls_acceptor, true), asio::detached);
  if (options.idle_stop.count() > 0) {
    state.idle_stop = options.idle_stop;
    state.idle_timer.emplace(state.io);
    asio::co_spawn(state.io, idle_watch(state), asio::detached);
  }
  // run() returns when no coroutine has work left. With both listeners off and no idle stop that
  // is at once, and the server counts as stopped.
  state.thread = std::thread([&state] {
    state.io.run();
    std::lock_guard lock(state.mutex);
    state.stopped = true;
    state.changed.notify_all();
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::http_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string LoopbackServer::https_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string LoopbackServer::proxy_address() const { return "127.0.0.1:" + std::to_string(http_port_); }

void LoopbackServer::set(const std::string& path, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[path] = std::move(answer);
  // A new answer starts afresh: its challenge and its count of redirects apply again.
  state_->challenged.erase(path);
  state_->redirected.erase(path);
}

void LoopbackServer::serve_folder(const std::string& prefix, const std::filesystem::path& folder) {
  std::lock_guard lock(state_->mutex);
  // Consulted only for paths without an answer from set().
  state_->folders.emplace_back(prefix, folder);
}

std::vector<Request> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // A snapshot; it can still be taken after stop(), since the state lives as long as the server
  // object.
  return state_->log;
}

std::vector<Request> LoopbackServer::requests_for(const std::string& path) const {
  std::vector<Request> found;
  // requests() returns a copy, so moving entries out of it leaves the log whole. CONNECT requests
  // are found under the path "".
  for (auto& request : requests())
    if (request.path == path) found.push_back(std::move(request));
  return found;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Counts the whole log, not one path, and returns at once if enough is there. A logged request
  // may not have been answered yet.
  return state_->changed.wait_for(lock, limit, [&] { return state_->log.size() >= count; });
}

void LoopbackServer::stop() {
  std::lock_guard lock(state_->stop_mutex);
  // Not joinable means an earlier call has finished the stop. After an idle stop the thread is
  // still joinable: the posted call then does not run, and the join returns.
  if (!state_->thread.joinable()) return;
  asio::post(state_->io, [state = state_.get()] { state->begin_stop(); });
  // state_->mutex must not be held here, because the thread takes it to set `stopped` just before
  // it ends.
  state_->thread.join();
}

bool LoopbackServer::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

void LoopbackServer::wait_stopped() const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->stopped; });
}

}  // namespace testing_support::http

/*
 * Runs a scripted updater behind a pipe, with one thread that accepts and one thread per
 * connection. A serving thread loops over sending what is due, poll, recv and the frame reader,
 * and gives each payload to handle(), which records the message and then lets answer() pick the
 * scripted reply. Outside callers meet these threads at two locks: mutex_ guards the lists and the
 * closed count, with changed_ signalled for a new message, connection or close, and each
 * connection's write_mutex guards its socket. stop() ends things in order: listener, accept
 * thread, connections, serving threads.
 */
#include "standins/updater_standin.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "standins/journal.h"
#include "win/handles.h"

namespace standins::updater {

using clock = std::chrono::steady_clock;

namespace {

constexpr const char* kJournal = "updater.jsonl";
constexpr std::string_view kProtobuf = "protobuf";

bytes envelope_payload(const envelope& message) { return tagged(kProtobuf, encode(message)); }

envelope ready_message(const std::string& origin) {
  envelope ready;
  ready.verb = OPTIONS;
  ready.path = "/";
  ready.origin = origin;
  return ready;
}

}  // namespace

// One accepted connection: its socket, the writes to it (from its thread and from tests), and
// what its thread has scheduled for later.
struct service::connection {
  int fd = -1;
  int number = 0;
  std::mutex write_mutex;
  bool open = true;  // guarded by write_mutex
  // Serving thread only:
  frame_reader reader;
  int messages = 0;
  int subscribes = 0;
  bool ready_sent = false;
  // Empty until the ready message has a time to go out; ready_sent then keeps it from going twice.
  std::optional<clock::time_point> ready_at;
  std::vector<std::pair<clock::time_point, envelope>> delayed;  // answers due later
  std::map<std::string, std::vector<envelope>> held;            // "pair" answers by path

  // The lock is held for the whole buffer, so frames from two threads don't mix. send() may take
  // just part of it, hence the loop. False means closed or failed.
  bool write(const bytes& data) {
    std::lock_guard lock(write_mutex);
    if (!open) return false;
    const std::uint8_t* at = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      const ssize_t sent = ::send(fd, at, left, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += sent;
      left -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  // Wakes the serving thread, whose recv() then reports the end; the descriptor stays valid until
  // that thread closes it. Calling again does nothing.
  void close() {
    std::lock_guard lock(write_mutex);
    if (open) ::shutdown(fd, SHUT_RDWR);
    open = false;
  }
};

service::service(options settings) : options_(std::move(settings)), listener_(options_.pipe_name, options_.backlog) {
  accept_thread_ = std::thread([this] { accept_loop(); });
}

service::~service() { stop(); }

void service::stop() {
  // The first call does the work; a later one, such as the destructor's after an explicit stop(),
  // returns at once.
  if (stopping_.exchange(true)) return;
  listener_.shutdown();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const auto& peer : connections_) peer->close();
    threads.swap(threads_);
  }
  // Joined without mutex_, because serve() takes it on its way out and the two would wait for each
  // other.
  for (auto& thread : threads) thread.join();
}

void service::accept_loop() {
  int number = 0;
  while (!stopping_) {
    const win::HANDLE pipe = listener_.accept();
    if (pipe == win::INVALID_HANDLE_VALUE) return;
    const int fd = pipe::release_descriptor(pipe);
    win::CloseHandle(pipe);
    if (fd < 0) continue;
    auto peer = std::make_shared<connection>();
    peer->fd = fd;
    peer->number = ++number;
    // Held from the check of stopping_ to the start of the thread, so a listed connection always
    // has its thread by the time another thread can look.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(peer);
    changed_.notify_all();
    threads_.emplace_back([this, peer] { serve(peer); });
  }
}

void service::serve(const std::shared_ptr<connection>& peer) {
  // The loop still runs on the shut-down socket: writes are refused, recv() meets the end, and the
  // connection leaves by the usual exit, which counts it in closed_.
  if (options_.accept_then_close) peer->close();
  switch (options_.ready) {
    case options::ready_mode::at_once:
      peer->ready_at = clock::now();
      break;
    case options::ready_mode::after_delay:
      peer->ready_at = clock::now() + options_.ready_delay;
      break;
    case options::ready_mode::after_subscribes:
      if (options_.ready_after_subscribes <= 0) peer->ready_at = clock::now();
      break;
    case options::ready_mode::never:
      break;
  }
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const auto now = clock::now();
    if (peer->ready_at && *peer->ready_at <= now && !peer->ready_sent) {
      peer->ready_sent = true;
      peer->write(frame(envelope_payload(ready_message(options_.origin))));
    }
    for (auto due = peer->delayed.begin(); due != peer->delayed.end();) {
      if (due->first > now) {
        ++due;
        continue;
      }
      peer->write(frame(envelope_payload(due->second)));
      due = peer->delayed.erase(due);
    }
    std::optional<clock::time_point> next;
    if (peer->ready_at && !peer->ready_sent) next = peer->ready_at;
    for (const auto& [when, unused] : peer->delayed) next = next ? std::min(*next, when) : when;
    int timeout = -1;
    if (next) {
      // Rounded up, since 0.4 ms cut to 0 would spin through poll until the time came. An overdue
      // time gives 0, and a wait over a minute is done in steps of 60000 ms.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
    }
    pollfd watched{peer->fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(peer->fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    if (!peer->reader.feed(chunk, static_cast<std::size_t>(got))) {
      journal::append(kJournal, {{"event", "oversize frame"}, {"connection", peer->number}});
      break;
    }
    bool closing = false;
    // One chunk may complete several frames. With close_after_messages at 3, a fourth message in
    // the same chunk is left unhandled, and answers still in `delayed` are dropped.
    while (auto payload = peer->reader.next()) {
      handle(peer, *payload);
      if (options_.close_after_messages > 0 && peer->messages >= options_.close_after_messages) {
        closing = true;
        break;
      }
    }
    if (closing) break;
  }
  peer->close();
  {
    // `open` is already false, and under this lock no writer is still inside send(), so nothing is
    // written to a descriptor number the system may have given out again.
    std::lock_guard lock(peer->write_mutex);
    ::close(peer->fd);
  }
  std::lock_guard lock(mutex_);
  ++closed_;
  changed_.notify_all();
}

void service::handle(const std::shared_ptr<connection>& peer, const bytes& payload) {
  const auto message = untag(payload);
  const auto decoded = message ? decode(message->body) : std::nullopt;
  if (!decoded) {
    if (options_.journal) {
      journal::append(kJournal, {{"event", "undecodable payload"},
                                 {"connection", peer->number},
                                 {"raw", to_hex(std::string(payload.begin(), payload.end()))}});
    }
    return;
  }
  ++peer->messages;
  // Recorded before it is answered, so whoever sees the reply also finds the request in
  // received().
  record(peer, *decoded, message->body);
  if (decoded->verb == SUBSCRIBE && decoded->msg_id.empty()) {
    ++peer->subscribes;
    // With a count of 2, the second subscribe sets the time and serve() sends the message on its
    // next pass; later subscribes leave it alone.
    if (options_.ready == options::ready_mode::after_subscribes && !peer->ready_at &&
        peer->subscribes >= options_.ready_after_subscribes) {
      peer->ready_at = clock::now();
    }
    return;
  }
  if (!decoded->msg_id.empty()) answer(peer, *decoded);
}

void service::answer(const std::shared_ptr<connection>& peer, const envelope& request) {
  const auto found = options_.replies.find(request.path);
  const reply_script script = found == options_.replies.end() ? reply_script{} : found->second;
  envelope reply = request;
  reply.origin = options_.origin;
  reply.result = envelope::result_field{kSuccess, ""};
  std::vector<bytes> frames;
  switch (script.how) {
    case reply_script::kind::echo:
    case reply_script::kind::split:
    case reply_script::kind::pair:
      break;
    case reply_script::kind::error:
      reply.result = envelope::result_field{script.code, "scripted error"};
      break;
    case reply_script::kind::never:
      return;
    case reply_script::kind::no_result:
      reply.result.reset();
      break;
    case reply_script::kind::wrong_id:
      reply.msg_id = "999999999";
      break;
    case reply_script::kind::duplicate:
      break;
    case reply_script::kind::malformed_id:
      reply.msg_id = script.id_text;
      break;
  }
  // The first answer for a path waits in `held`; the second sends both, as two tagged messages
  // inside one frame. This is tested before the delay, which a pair ignores.
  if (script.how == reply_script::kind::pair) {
    auto& held = peer->held[request.path];
    held.push_back(reply);
    if (held.size() < 2) return;
    bytes both;
    for (const auto& answer : held) {
      const auto part = envelope_payload(answer);
      both.insert(both.end(), part.begin(), part.end());
    }
    held.clear();
    peer->write(frame(both));
  } else if (script.delay.count() > 0) {
    // serve() sends it when due, whole and once, even for split or duplicate.
    peer->delayed.emplace_back(clock::now() + script.delay, reply);
  } else if (script.how == reply_script::kind::split) {
    // One send per byte, so the client has to put the frame together itself.
    for (const std::uint8_t byte : frame(envelope_payload(reply))) peer->write(bytes{byte});
  } else {
    peer->write(frame(envelope_payload(reply)));
    if (script.how == reply_script::kind::duplicate) peer->write(frame(envelope_payload(reply)));
  }
  // The broadcast goes out at once, even when the answer is delayed; `never` and the first half of
  // a pair have returned before this point.
  if (request.verb == SET && request.path == kStatusPath) {
    envelope changed;
    changed.verb = BROADCAST;
    changed.path = kStatusChangedPath;
    changed.origin = options_.origin;
    changed.payload = request.payload;
    peer->write(frame(envelope_payload(changed)));
  }
}

void service::record(const std::shared_ptr<connection>& peer, const envelope& message, const std::string& body) {
  received_envelope entry{message, to_hex(body), peer->number};
  if (options_.journal) {
    journal::append(kJournal, {{"verb", verb_name(message.verb)},
                               {"path", message.path},
                               {"msg_id", message.msg_id},
                               {"origin", message.origin},
                               {"payload_type", message.payload ? message.payload->type_url : std::string()},
                               {"connection", peer->number},
                               {"raw", entry.raw_hex}});
  }
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(entry));
  changed_.notify_all();
}

std::vector<received_envelope> service::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Looks from the oldest message on, including those received before the call, so the same match
// finds the same entry again. `match` runs with mutex_ held, so it must not call back into the
// service.
std::optional<received_envelope> service::wait_for(const std::function<bool(const received_envelope&)>& match,
                                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<received_envelope> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& entry : received_) {
      if (match(entry)) {
        found = entry;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool service::wait_for_count(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

// Connections stay listed after they close, so this counts all accepted so far.
int service::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool service::wait_for_connections(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(connections_.size()) >= count; });
}

bool service::wait_for_closed(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
}

std::shared_ptr<service::connection> service::newest() {
  std::lock_guard lock(mutex_);
  return connections_.empty() ? nullptr : connections_.back();
}

// send() adds tag and frame, send_payload() the frame alone and send_raw() nothing, so a test can
// send either layer malformed.
bool service::send(const envelope& message) { return send_payload(envelope_payload(message)); }

bool service::send_payload(const bytes& payload) { return send_raw(frame(payload)); }

bool service::send_raw(const bytes& raw) {
  const auto peer = newest();
  return peer && peer->write(raw);
}

bool service::announce_ready() { return send(ready_message(options_.origin)); }

void service::close_connection() {
  if (const auto peer = newest()) peer->close();
}

}  // namespace standins::updater

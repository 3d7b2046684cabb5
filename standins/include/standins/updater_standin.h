#pragma once
// The updater-service stand-in: it serves the pipe "norrvale_velan_updater" as the product's
// updater service would for the updater proxy. It announces that it is ready (OPTIONS "/" with
// its origin), answers forwarded requests by a per-path script, re-broadcasts every status report
// (SET "/updates/plugin_installer_status") as "/updates/plugin_installer_status_changed", and
// records every envelope it receives, in the journal .system/journal/updater.jsonl of the system
// root and in memory for tests, which can wait for what they expect and send anything, well
// formed or not, on the current connection.
//
// It runs in-process (this class: one accept thread and one thread per connection) or as the
// program `updater-standin` with a JSON control script (updater_script.h).
//
// Threads: every public operation may be called from any thread but the stand-in's own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standins/named_pipe.h"
#include "standins/updater_envelope.h"
#include "standins/updater_wire.h"

namespace standins::updater {

// How a forwarded request on one path is answered.
struct reply_script {
  enum class kind {
    echo,          // the request back, with its msg_id and payload and the result SUCCESS
    error,         // the result `code` with the text "scripted error"
    never,         // no answer
    no_result,     // an answer without a result
    wrong_id,      // an answer to an id that was never sent ("999999999")
    duplicate,     // the answer twice
    malformed_id,  // an answer whose msg_id is `id_text`
    split,         // the answer's frame written one byte at a time
    pair,          // held until a second request on the path waits; both answers in one frame
  };
  kind how = kind::echo;
  std::int32_t code = 0;
  std::string id_text;
  std::chrono::milliseconds delay{0};
};

struct options {
  std::string pipe_name = "norrvale_velan_updater";
  std::string origin = "upd";
  enum class ready_mode { at_once, after_delay, after_subscribes, never };
  ready_mode ready = ready_mode::at_once;
  std::chrono::milliseconds ready_delay{0};
  int ready_after_subscribes = 0;
  std::map<std::string, reply_script> replies;  // by path; others are echoed
  int backlog = 16;
  int close_after_messages = 0;  // close each connection after this many envelopes; 0: never
  bool accept_then_close = false;
  bool journal = true;  // write .system/journal/updater.jsonl
};

// One received envelope as the journal keeps it.
struct received_envelope {
  envelope message;
  std::string raw_hex;  // the body as it came
  int connection = 0;   // 1 for the first connection accepted, then 2, ...
};

// The path whose SETs are re-broadcast, and the path they are re-broadcast on.
inline constexpr const char* kStatusPath = "/updates/plugin_installer_status";
inline constexpr const char* kStatusChangedPath = "/updates/plugin_installer_status_changed";

class service {
 public:
  // Listens at once; throws std::system_error when the pipe cannot be made.
  explicit service(options settings);
  ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Stops accepting, closes every connection and joins the threads. Idempotent.
  void stop();

  // What was received so far, in order.
  std::vector<received_envelope> received() const;
  // Waits (at most `limit`) until an envelope satisfying `match` has been received; returns it.
  std::optional<received_envelope> wait_for(const std::function<bool(const received_envelope&)>& match,
                                            std::chrono::milliseconds limit);
  // Waits until `count` envelopes have been received in all.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds limit);
  // Connections accepted so far, and a wait for a number of them.
  int connections() const;
  bool wait_for_connections(int count, std::chrono::milliseconds limit);
  // Connections closed so far (by either side), and a wait for a number of them.
  bool wait_for_closed(int count, std::chrono::milliseconds limit);

  // Writes on the newest open connection; false when there is none or the write failed.
  bool send(const envelope& message);  // one frame, type "protobuf"
  bool send_payload(const bytes& payload);              // one frame around `payload`
  bool send_raw(const bytes& raw);                      // the bytes as they are
  // The ready message now.
  bool announce_ready();
  // Closes the newest connection.
  void close_connection();

 private:
  struct connection;
  void accept_loop();
  void serve(const std::shared_ptr<connection>& peer);
  void handle(const std::shared_ptr<connection>& peer, const bytes& payload);
  void answer(const std::shared_ptr<connection>& peer, const envelope& request);
  void record(const std::shared_ptr<connection>& peer, const envelope& message, const std::string& body);
  std::shared_ptr<connection> newest();

  const options options_;
  pipe::listener listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<received_envelope> received_;
  std::vector<std::shared_ptr<connection>> connections_;
  int closed_ = 0;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace standins::updater

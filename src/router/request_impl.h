#pragma once
// The one implementation of norv::router::request.
//
// Two locks: the request lock serialises the completion rule and the marks of defer/detach; the
// data lock guards the envelope pointer and the other fields and nests inside the request lock.
//
// A completion is the only writer of the envelope. Under the request lock, after it has checked
// that the request is still open, it writes payload and result together under the data lock, so
// a refused completion changes nothing. It writes them into the envelope itself while nobody
// else can read it (the request made the envelope and `message` has not handed it out); once the
// envelope has been handed out, or was shared by several requests from the start, it is never
// written again: the completion makes an answered envelope (the sent one's addressing, the
// result, the answer's payload or the sent one) and puts it in its place. So `message` hands out
// the envelope without copying it, and what it hands out never changes.
//
// No lock is held while the owning queue, the callback queue or the future result is told, so a
// handler may complete its own request.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "router/request.h"

namespace norv::router {

class endpoint_context;
class future_result;
class future_result_impl;
class message_queue_impl;

class request_impl : public request {
 public:
  // A request for an envelope of its own (never null), which its completion may write.
  request_impl(std::shared_ptr<norv::protocol::Message> envelope, request_handler handler,
               std::shared_ptr<endpoint_context> context, response_callback callback);
  // A request for an envelope that others may hold too (never null), which is never written.
  request_impl(std::shared_ptr<const norv::protocol::Message> envelope, request_handler handler,
               std::shared_ptr<endpoint_context> context, response_callback callback);

  // A fresh SET envelope for `path`, without endpoint context (life-cycle requests).
  static std::shared_ptr<request_impl> make_request(const std::string& path, request_handler handler,
                                                    response_callback callback);
  // A request for `envelope`, served by the context's handler (none without context).
  static std::shared_ptr<request_impl> make_request(const std::shared_ptr<endpoint_context>& context,
                                                    norv::protocol::Message envelope,
                                                    response_callback callback);
  // The same for an envelope that other requests may share (several recipients of one message):
  // it is not copied; each request's completion puts its own answered envelope in place.
  static std::shared_ptr<request_impl> make_request(const std::shared_ptr<endpoint_context>& context,
                                                    std::shared_ptr<const norv::protocol::Message> envelope,
                                                    response_callback callback);
  // A new request for another recipient of this request's message (`envelope`, a snapshot taken
  // before anyone could answer this one), served by `context`, with this request's callback and
  // future result.
  std::shared_ptr<request_impl> copy_for(const std::shared_ptr<endpoint_context>& context,
                                         std::shared_ptr<const norv::protocol::Message> envelope) const;
  // Answers `future` at once: a request for the envelope's path, completed with code and text.
  static void complete_future_with_error(const std::shared_ptr<future_result_impl>& future,
                                         const norv::protocol::Message& envelope, std::int32_t code,
                                         const std::string& what);

  // The process-wide "router callback" queue, made and dropped by the router implementation.
  static void create_callback_queue();
  static void release_callback_queue();

  void set_context(const std::shared_ptr<endpoint_context>& context);
  void set_queue(const std::shared_ptr<message_queue_impl>& queue);
  void set_future(const std::shared_ptr<future_result>& future);
  bool has_future() const;
  response_callback callback() const;
  // Notes that the request was handed to a watchdog: only such a request has to be taken out of
  // it again when it completes.
  void note_watched() { watched_.store(true); }

  std::int64_t id() const override { return id_; }
  std::shared_ptr<const norv::protocol::Message> message() const override;
  request_handler handler() const override;
  std::uint32_t registration_token() const override;
  bool is_get() const override;
  bool is_set() const override;
  bool is_remove() const override;
  bool is_subscribe() const override;
  bool is_broadcast() const override;
  std::string path() const override;

  bool unpack_payload(google::protobuf::Message& out) const override;
  void unpack_payload_or_throw(google::protobuf::Message& out) const override;
  google::protobuf::Any response_payload() const override;
  std::string describe() const override;

  status complete_with_payload(const google::protobuf::Message& payload) override;
  status complete() override;
  status complete_with_error(std::int32_t code, const std::string& what) override;
  status complete_from_request(const std::shared_ptr<request>& other) override;
  status complete_from_message(const norv::protocol::Message& answer) override;

  status defer() override;
  status detach() override;
  status forward_detached(const std::string& path, const google::protobuf::Any* payload) override;
  void forward_to(const std::string& path, const google::protobuf::Any* payload) override;

  bool is_success() const override;
  bool is_completed() const override;
  std::int32_t result_code() const override;
  std::string result_what() const override;

 private:
  // The completion rule; `payload`, when given, becomes the response payload together with the
  // result, and only when the completion is accepted.
  status complete_internal(std::int32_t code, const std::string& what,
                           std::optional<google::protobuf::Any> payload);
  status mark_open(status returned);
  bool has_verb(int verb) const;
  std::string describe_locked() const;  // the caller holds the data lock
  void deliver_callback();

  const std::int64_t id_;
  std::shared_ptr<const norv::protocol::Message> envelope_;  // never null
  // The envelope, while this request alone may write it: it made it and it has not been answered
  // by a replacement. Null otherwise.
  norv::protocol::Message* own_envelope_ = nullptr;
  // Set once `message` has handed the envelope out; from then on it is never written.
  mutable std::atomic<bool> envelope_handed_out_{false};
  request_handler handler_;
  std::shared_ptr<endpoint_context> context_;
  std::shared_ptr<message_queue_impl> queue_;
  response_callback callback_;
  std::weak_ptr<future_result> future_;
  std::atomic<bool> watched_{false};

  mutable std::shared_mutex request_lock_;
  mutable std::shared_mutex data_lock_;
};

}  // namespace norv::router

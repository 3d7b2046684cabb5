#pragma once
// norv::router::request: one routed envelope on its way to a route handler, with what is needed
// to answer it. A handler reads the envelope and completes the request exactly once (or marks it
// with `defer`/`detach` and completes it later); the completion reaches the owning endpoint queue,
// the sender's callback (on the "router callback" queue) and the sender's future result.
//
// Requests are always owned by shared pointers. Every operation may be called from any thread;
// the completion rule is serialised by the request's own lock, so at most one completion wins.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "norv/common_protocol/message.pb.h"

namespace norv::router {

class request;

// Thrown when a request's payload cannot be read as the type the reader expects, or when the
// reader asks for the payload of a failed request.
class request_unpack_exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A sender's completion callback; runs once, on a "router callback" thread.
using response_callback = std::function<void(const std::shared_ptr<request>&)>;

class request : public std::enable_shared_from_this<request> {
 public:
  // What a route handler returns. The endpoint queue compares with `detached` only.
  enum class status : int {
    completed = 42,    // returned by every completion operation
    deferred = 7776,   // still open: the queue keeps waiting for this request
    detached = 10958,  // still open: the queue goes on with its next request
  };

  request() = default;
  request(const request&) = delete;
  request& operator=(const request&) = delete;
  virtual ~request() = default;

  virtual std::int64_t id() const = 0;
  // The envelope as it stands now: an immutable snapshot that the holder reads without any lock
  // and without a copy being made, however large its payload. A completion (a cancellation too)
  // may come from another thread while a handler or a subscriber still reads the request; it
  // never writes into an envelope that was handed out but puts a new one in its place, so a
  // snapshot taken before the completion keeps showing what was sent (ask again for the answer).
  // Whoever needs an envelope of their own (to change and send it) copies the snapshot.
  virtual std::shared_ptr<const norv::protocol::Message> message() const = 0;
  virtual std::function<status(const std::shared_ptr<request>&)> handler() const = 0;
  virtual std::uint32_t registration_token() const = 0;
  virtual bool is_get() const = 0;
  virtual bool is_set() const = 0;
  virtual bool is_remove() const = 0;
  virtual bool is_subscribe() const = 0;
  virtual bool is_broadcast() const = 0;
  virtual std::string path() const = 0;

  // Unpacks the envelope's payload into `out`; false for a failed request or another type.
  virtual bool unpack_payload(google::protobuf::Message& out) const = 0;
  virtual void unpack_payload_or_throw(google::protobuf::Message& out) const = 0;
  virtual google::protobuf::Any response_payload() const = 0;
  // "[<id> - <VERB> <path>]".
  virtual std::string describe() const = 0;

  virtual status complete_with_payload(const google::protobuf::Message& payload) = 0;
  virtual status complete() = 0;
  virtual status complete_with_error(std::int32_t code, const std::string& what) = 0;
  virtual status complete_from_request(const std::shared_ptr<request>& other) = 0;
  virtual status complete_from_message(const norv::protocol::Message& answer) = 0;

  virtual status defer() = 0;
  virtual status detach() = 0;
  // Sends a new envelope with this request's verb to `path` and completes this request with the
  // answer. `payload` null sends this request's current payload.
  virtual status forward_detached(const std::string& path, const google::protobuf::Any* payload) = 0;
  virtual void forward_to(const std::string& path, const google::protobuf::Any* payload) = 0;

  virtual bool is_success() const = 0;
  virtual bool is_completed() const = 0;
  virtual std::int32_t result_code() const = 0;
  virtual std::string result_what() const = 0;
};

// A route handler: serves one request and returns its status.
using request_handler = std::function<request::status(const std::shared_ptr<request>&)>;

}  // namespace norv::router

#pragma once
// The local client: opens the client end of a named pipe that another process of the product
// serves, verifies the serving process (peer_check.h), and hands the connection to its owner.
// It owns the I/O context on which all of the package's asynchronous work runs, and the one
// thread that runs it; when the pipe is not there it tries again at a fixed interval.
//
// start, stop and the destructor are serialized and may be called from any thread but the I/O
// thread (stop there throws std::system_error with resource_deadlock_would_occur). onConnected
// and onError run on the I/O thread. The client does not notice a closed connection and never
// reconnects by itself: its owner stops it and makes a new one. An exception that escapes a
// callback or a completion on the I/O thread is logged at Error and the thread keeps running.

#include <functional>
#include <memory>

#include "ipc/local_connection/client_options.h"
#include "ipc/local_connection/connection.h"
#include "ipc/local_connection/log.h"

namespace norv::local_connection {

namespace impl {
class LocalClientImpl;
}

class ILocalClient {
 public:
  using ConnectedCallback = std::function<void(std::shared_ptr<Connection>)>;
  using ErrorCallback = std::function<void(ClientConnectionError)>;

  virtual ~ILocalClient() = default;
  // Appends a sink to the client's log (connect attempts, its I/O thread); a null one is dropped.
  // Add sinks before start.
  virtual void addSink(std::unique_ptr<Log::SinkInterface> sink) = 0;
  // Starts connecting; false when already started or onConnected is empty. onConnected receives
  // a wrapper that holds the real connection weakly (the client keeps it until stop); onError
  // receives the reason of every failed attempt.
  virtual bool start(ConnectedCallback onConnected) = 0;
  virtual bool start(ConnectedCallback onConnected, ErrorCallback onError) = 0;
  // Stops connecting, closes the connection, waits for the I/O thread to finish its work and
  // drops the connection; false when not started.
  virtual bool stop() = 0;
};

class LocalClient : public ILocalClient {
 public:
  explicit LocalClient(ClientOptions options);
  ~LocalClient() override;
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  void addSink(std::unique_ptr<Log::SinkInterface> sink) override;
  bool start(ConnectedCallback onConnected) override;
  bool start(ConnectedCallback onConnected, ErrorCallback onError) override;
  bool stop() override;

 private:
  std::unique_ptr<impl::LocalClientImpl> impl_;
};

}  // namespace norv::local_connection

#pragma once
// The local client's implementation (see local_client.h). The I/O thread runs the first
// handler, every connect attempt, the retry timer, the stop step, both user callbacks and every
// completion of the connection. `stop_connecting_` and `connection_` belong to the I/O thread
// while it runs; start sets them before the thread starts and stop drops the connection after
// the thread has ended.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ipc/local_connection/local_client.h"

namespace norv::local_connection::impl {

class LocalClientImpl {
 public:
  using ConnectedCallback = ILocalClient::ConnectedCallback;
  using ErrorCallback = ILocalClient::ErrorCallback;

  explicit LocalClientImpl(ClientOptions options);
  virtual ~LocalClientImpl();
  LocalClientImpl(const LocalClientImpl&) = delete;
  LocalClientImpl& operator=(const LocalClientImpl&) = delete;

  void AddSink(std::unique_ptr<Log::SinkInterface> sink) { log_.AddSink(std::move(sink)); }
  bool Start(ConnectedCallback onConnected, ErrorCallback onError);
  bool Stop();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  void Thread();
  void Callback(const ConnectedCallback& onConnected, const ErrorCallback& onError);
  void AsyncConnect(const std::shared_ptr<Connection>& connection, const ConnectedCallback& onConnected,
                    const ErrorCallback& onError);
  // One attempt: nothing on success, else why it failed.
  std::optional<ClientConnectionError> TryConnect(const std::shared_ptr<Connection>& connection);
  void ArmRetryTimer(const std::shared_ptr<Connection>& connection, const ConnectedCallback& onConnected,
                     const ErrorCallback& onError);
  // Runs a user callback; what it throws is logged, so the attempt's own work goes on.
  template <typename Call>
  void RunGuarded(const char* what, Call&& call);

  const ClientOptions options_;
  std::shared_ptr<Connection> connection_;
  asio::io_context io_;
  std::shared_ptr<WorkGuard> work_guard_;
  asio::steady_timer retry_timer_{io_};
  bool stop_connecting_ = false;
  bool started_ = false;
  std::thread io_thread_;
  Log log_;
  std::mutex start_stop_mutex_;
};

}  // namespace norv::local_connection::impl

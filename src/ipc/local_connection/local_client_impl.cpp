/*
 * Opens the client end of a pipe, with attempts, retries and teardown all run on one I/O thread.
 * Start queues the first attempt, which creates one connection object that later retries reuse. An
 * attempt opens the pipe, verifies the server and only then hands the handle to the connection; a
 * failure is reported and either arms the timer or ends the polling. A work guard keeps the thread
 * alive between events until Stop's posted step releases it and the join can return.
 */
#include "ipc/local_connection/local_client_impl.h"

#include <asio/post.hpp>
#include <chrono>
#include <system_error>

#include "ipc/local_connection/connection_impl.h"
#include "ipc/local_connection/connection_wrapper.h"
#include "win/files.h"
#include "win/last_error.h"
#include "win/named_pipes.h"

namespace norv::local_connection::impl {
namespace {

using Level = Log::Level;

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";
// The frame maximum that a maxBufferSize of 0 stands for.
constexpr std::uint64_t kDefaultMaxBufferSize = 0xFFFFFFFE;

// A busy pipe does not reach this mapping, because TryConnect handles it in its own loop.
ClientConnectionError OpenError(win::DWORD error) {
  switch (error) {
    case win::ERROR_FILE_NOT_FOUND:
      return ClientConnectionError::PipeNotFound;
    case win::ERROR_ACCESS_DENIED:
      return ClientConnectionError::AccessDenied;
    default:
      return ClientConnectionError::ConnectFailed;
  }
}

// now + `milliseconds` on the steady clock, held at the clock's limits.
std::chrono::steady_clock::time_point SaturatingDeadline(std::int64_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Comparing with the room left avoids overflowing now + milliseconds: an interval of INT64_MAX
  // exceeds the room and gives time_point::max(), while 500 is simply added.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (milliseconds >= room.count()) return Clock::time_point::max();
  return now + std::chrono::milliseconds(milliseconds);
}

}  // namespace

LocalClientImpl::LocalClientImpl(ClientOptions options) : options_(std::move(options)) {}

// The thread must be joined before the members its handlers use are destroyed; when the client is
// not started, Stop just returns false.
LocalClientImpl::~LocalClientImpl() { Stop(); }

template <typename Call>
void LocalClientImpl::RunGuarded(const char* what, Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    log_.Print(Level::Error, Log::Format("LocalClientImpl: %s threw: %s", what, error.what()));
  } catch (...) {
    log_.Print(Level::Error, Log::Format("LocalClientImpl: %s threw an unknown exception", what));
  }
}

bool LocalClientImpl::Start(ConnectedCallback onConnected, ErrorCallback onError) {
  std::lock_guard lock(start_stop_mutex_);
  if (started_ || !onConnected) return false;
  log_.Print(Level::Debug, "LocalClientImpl::start(): posting initial connection attempt.");
  // A context that ran out of work on an earlier stop must be made runnable again.
  io_.restart();
  // Queued before the thread exists, so this runs ahead of any stop step: a Stop right after Start
  // still lets the first attempt happen.
  asio::post(io_, [this, onConnected = std::move(onConnected), onError = std::move(onError)] {
    Callback(onConnected, onError);
  });
  // Written without a lock because the I/O thread is not running yet, and creating it makes this
  // value visible there.
  stop_connecting_ = false;
  // Without the guard, run() would return as soon as no handler is pending, for example after the
  // client gave up or while a connection is idle.
  work_guard_ = std::make_shared<WorkGuard>(io_.get_executor());
  log_.Print(Level::Debug, "LocalClientImpl::start(): starting thread.");
  io_thread_ = std::thread([this] { Thread(); });
  started_ = true;
  return true;
}

bool LocalClientImpl::Stop() {
  std::lock_guard lock(start_stop_mutex_);
  if (!started_) return false;
  // Posted rather than done here, so that the flag, the timer and the connection are touched by
  // the I/O thread alone.
  asio::post(io_, [this] {
    stop_connecting_ = true;
    retry_timer_.cancel();
    if (connection_) connection_->Close();
    // With the guard gone, run() returns once the remaining handlers, including those of the
    // cancelled timer, have finished.
    work_guard_.reset();
  });
  // From the I/O thread itself this throws resource_deadlock_would_occur; the stop step stays
  // posted and a later stop from another thread finishes the job.
  if (io_thread_.joinable()) io_thread_.join();
  connection_.reset();
  started_ = false;
  return true;
}

void LocalClientImpl::Thread() {
  log_.Print(Level::Debug, "LocalClientImpl::thread: about to run context.");
  // An exception out of a handler must not end the process, nor the thread that all
  // connections of this client depend on: log it and run on.
  for (;;) {
    try {
      // An exception leaves the context unstopped, so run() can be entered again without
      // restart(). A normal return means that no work is left.
      io_.run();
      break;
    } catch (const std::exception& error) {
      log_.Print(Level::Error, Log::Format("LocalClientImpl::thread: a handler threw: %s", error.what()));
    } catch (...) {
      log_.Print(Level::Error, "LocalClientImpl::thread: a handler threw an unknown exception");
    }
  }
  log_.Print(Level::Debug, "LocalClientImpl::thread: finished running.");
}

void LocalClientImpl::Callback(const ConnectedCallback& onConnected, const ErrorCallback& onError) {
  log_.Print(Level::Debug, "LocalClientImpl::callback: creating new connection.");
  const std::uint64_t max_buffer_size = options_.maxBufferSize == 0 ? kDefaultMaxBufferSize : options_.maxBufferSize;
  const auto connection = std::make_shared<ConnectionImpl>(io_, max_buffer_size, nullptr);
  log_.Print(Level::Debug, "LocalClientImpl::callback: posting async connect...");
  ConnectedCallback wrapped = [this, onConnected](std::shared_ptr<Connection> established) {
    // Stored before the user is told, so the connection outlives this handler and a stop step
    // queued meanwhile finds it to close.
    connection_ = std::move(established);
    auto wrapper = std::make_shared<ConnectionWrapper>(connection_);
    RunGuarded("onConnected", [&] { onConnected(std::move(wrapper)); });
  };
  AsyncConnect(connection, wrapped, onError);
}

void LocalClientImpl::AsyncConnect(const std::shared_ptr<Connection>& connection,
                                   const ConnectedCallback& onConnected, const ErrorCallback& onError) {
  // Cancelling the timer cannot recall a wait that has already expired and queued its handler, so
  // each attempt checks the flag as well.
  if (stop_connecting_) {
    log_.Print(Level::Debug, "LocalClientImpl::asyncConnect(): m_stopConnecting is TRUE => getting out.");
    return;
  }
  const auto failure = TryConnect(connection);
  if (!failure) {
    onConnected(connection);
    return;
  }
  // The one-argument start leaves onError empty. An onError that throws is caught here, so the
  // retry below is still armed.
  if (onError) RunGuarded("onError", [&] { onError(*failure); });
  if (options_.pollingIntervalMs <= 0) {
    log_.Print(Level::Error, "LocalClientImpl::asyncConnection(): failed to connect. Giving up.");
    return;
  }
  log_.Print(Level::Debug, Log::Format("Client failed to connect: polling again in %ld ms",
                                       static_cast<long>(options_.pollingIntervalMs)));
  ArmRetryTimer(connection, onConnected, onError);
}

void LocalClientImpl::ArmRetryTimer(const std::shared_ptr<Connection>& connection,
                                    const ConnectedCallback& onConnected, const ErrorCallback& onError) {
  retry_timer_.expires_at(SaturatingDeadline(options_.pollingIntervalMs));
  // The handler keeps its own copies, because the references passed in may be gone by the time the
  // timer fires.
  retry_timer_.async_wait([this, connection, onConnected, onError](const std::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    AsyncConnect(connection, onConnected, onError);
  });
}

std::optional<ClientConnectionError> LocalClientImpl::TryConnect(const std::shared_ptr<Connection>& connection) {
  const auto impl = std::dynamic_pointer_cast<ConnectionImpl>(connection);
  if (!impl) return ClientConnectionError::ConnectFailed;
  const std::string path = kPipePrefix + options_.pipeName;
  win::HANDLE pipe = win::INVALID_HANDLE_VALUE;
  // Repeats only while the pipe is busy and the wait reports a free instance; another client may
  // take that instance first, which leads to another round.
  for (;;) {
    pipe = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING,
                            win::FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != win::INVALID_HANDLE_VALUE) break;
    const win::DWORD error = win::GetLastError();
    if (error != win::ERROR_PIPE_BUSY) return OpenError(error);
    if (!win::WaitNamedPipeA(path.c_str(), 0)) return ClientConnectionError::PipeBusy;
  }
  // Verification comes before Assign, so a rejected server's pipe never reaches the connection and
  // is closed here.
  if (!VerifyServer(options_.serverVerification, pipe, PipeSide::Server)) {
    win::CloseHandle(pipe);
    return ClientConnectionError::ServerRejected;
  }
  try {
    impl->Assign(pipe);
  } catch (const std::system_error& error) {
    // The pipe never joined the connection: close it here, or its descriptor leaks.
    win::CloseHandle(pipe);
    log_.Print(Level::Error, Log::Format("LocalClientImpl::tryConnect(): %s", error.what()));
    return ClientConnectionError::ConnectFailed;
  }
  // Filled in before success is reported, so onConnected can already read the peer's details
  // through its wrapper.
  impl->SetRemoteInfo(CollectRemoteInfo(pipe, PipeSide::Server));
  return std::nullopt;
}

}  // namespace norv::local_connection::impl

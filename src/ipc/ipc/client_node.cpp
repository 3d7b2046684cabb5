/*
 * Runs a node on one LocalClient per start. Start makes the client and gives it two callbacks: an
 * established connection joins the node's connections with the current payload limit, and a failed
 * attempt becomes OnClose under the node's own id. Start and Stop share a mutex, and a non-null
 * local_client_ is what marks the node as started.
 */
#include "ipc/ipc/client_node.h"

#include "ipc/ipc/connection_sink.h"

namespace norv::ipc {

using local_connection::Log;

namespace {

// The frame maximum that a maxBufferSize of 0 stands for (local_connection::ClientOptions).
constexpr std::uint64_t kDefaultMaxBufferSize = 0xFFFFFFFE;

}  // namespace

std::shared_ptr<ClientNode> ClientNode::Create() { return std::make_shared<ClientNode>(Key{}); }

ClientNode::~ClientNode() {
  // The local client goes first: its I/O thread ends before the connections and the rest.
  std::lock_guard lock(start_stop_mutex_);
  local_client_.reset();
}

bool ClientNode::Start(const local_connection::ClientOptions& options) {
  std::lock_guard lock(start_stop_mutex_);
  if (local_client_) return false;
  // Set before the client starts, because OnConnected reads it without taking the mutex.
  max_payload_ = options.maxBufferSize == 0 ? kDefaultMaxBufferSize : options.maxBufferSize;
  local_client_ = std::make_unique<local_connection::LocalClient>(options);
  local_client_->addSink(std::make_unique<ConnectionSink>(
      [this](Log::Level level, const std::string& text) { NotifyLog(Id(), level, text); }));
  local_client_->start([this](std::shared_ptr<local_connection::Connection> connection) { OnConnected(std::move(connection)); },
                       [this](local_connection::ClientConnectionError) { OnConnectFailed(); });
  return true;
}

bool ClientNode::Stop() {
  std::lock_guard lock(start_stop_mutex_);
  if (!local_client_) return false;
  auto taken = TakeConnections();
  // Closing comes before stop(): a wrapper with an operation outstanding sends its OnClose from
  // the last completion, which runs on the client's I/O thread.
  for (const auto& [id, wrapper] : taken) wrapper->Close(/*notify=*/true);
  taken.clear();
  local_client_->stop();
  local_client_.reset();
  return true;
}

void ClientNode::OnConnected(std::shared_ptr<local_connection::Connection> connection) {
  AddConnection(std::move(connection), max_payload_);
}

void ClientNode::OnConnectFailed() {
  log_.Print(Log::Level::Error, "Failed to establish the connection");
  ForEachObserver([&](const std::string&, const std::shared_ptr<Observer>& observer) { observer->OnClose(Id()); });
}

}  // namespace norv::ipc

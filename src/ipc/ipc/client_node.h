#pragma once
// The node that connects as a pipe client through a LocalClient: Start makes and starts a local
// client with the given options, Stop closes every connection (their OnClose arrives before
// Stop returns) and stops and destroys the client. It can be started again; each start makes a
// new local client, and a new connection always gets a new id. A failed connect attempt sends
// OnClose with the node's own id (once per attempt) and leaves the node started.
//
// Always owned by a shared pointer (Create). The local client's callbacks refer to the node
// without owning it; destroying the node destroys the local client first, which ends its I/O
// thread, so drop the last reference on a user thread, never inside a callback.

#include <memory>
#include <mutex>

#include "ipc/ipc/node.h"
#include "ipc/local_connection/local_client.h"

namespace norv::ipc {

class ClientNode : public Node, public std::enable_shared_from_this<ClientNode> {
 public:
  static std::shared_ptr<ClientNode> Create();
  ~ClientNode() override;

  std::shared_ptr<Node> GetShared() override { return shared_from_this(); }
  bool Start(const local_connection::ClientOptions& options) override;
  bool Stop() override;

 private:
  struct Key {};

 public:
  explicit ClientNode(Key) {}

 private:
  void OnConnected(std::shared_ptr<local_connection::Connection> connection);
  void OnConnectFailed();

  std::unique_ptr<local_connection::LocalClient> local_client_;
  std::uint64_t max_payload_ = 0;  // of the current start's connections
  std::mutex start_stop_mutex_;
};

}  // namespace norv::ipc

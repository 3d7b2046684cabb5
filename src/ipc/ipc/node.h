#pragma once
// A party of the IPC layer: it owns the connections it made, gives each a random id and a
// ConnectionWrapper, forwards their events to its own observers and lets its user send bytes to
// a connection by id. ClientNode (client_node.h) is the node that connects as a pipe client.
//
// Events: OnOpen, OnData, OnSent, the OnClose of a connection and most OnLog lines arrive on the
// local client's one I/O thread, so for one node they never overlap; the OnClose carrying the
// node's own id says that a connect attempt failed. Send may be called from any thread, also
// from inside a callback; Start and Stop from the user's threads, never from a callback.
//
// Locks, in the only order in which they nest: the start-stop lock (ClientNode), the node lock,
// a wrapper's lock. Observers run with none of them held, except: OnLog lines and OnClose events
// produced while Start or Stop runs (under the start-stop lock), and the line a connection
// prints when a read starts (under the wrapper's lock and maybe the node lock). So an observer
// never calls Start or Stop, and never calls into the node from OnLog.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/ipc/connection_wrapper.h"
#include "ipc/ipc/observable.h"
#include "ipc/ipc/observer.h"
#include "ipc/local_connection/client_options.h"
#include "ipc/local_connection/log.h"

namespace norv::ipc {

class Node : public Observable, public Observer {
 public:
  Node();
  ~Node() override = default;

  const std::string& Id() const { return id_; }

  virtual std::shared_ptr<Node> GetShared() = 0;
  // False when already started.
  virtual bool Start(const local_connection::ClientOptions& options) = 0;
  // False when not started.
  virtual bool Stop() = 0;

  // Queues `bytes` on connection `id` and starts writing; false for an id not held, a closed
  // connection, empty bytes, or bytes the connection's limits refuse.
  bool Send(const std::string& id, const std::vector<std::uint8_t>& bytes);

  // The node as the observer of its wrappers.
  void OnOpen(std::string_view id) override;
  void OnData(std::string_view id, const std::vector<std::uint8_t>& bytes) override;
  void OnSent(std::string_view id) override;
  void OnClose(std::string_view id) override;
  void OnLog(std::string_view id, local_connection::Log::Level level, const std::string& text) override;

 protected:
  // The connection-established step: a new id and wrapper, subscribed to and pumped, then the
  // log line and OnOpen. `max_payload` is the connection's frame maximum.
  void AddConnection(std::shared_ptr<local_connection::Connection> connection, std::uint64_t max_payload);
  // Takes every connection out, leaving none.
  std::map<std::string, std::shared_ptr<ConnectionWrapper>> TakeConnections();
  void ReportObserverError(const std::string& name, const char* what) override;
  // Looks `id` up and pumps its wrapper when it is open.
  void PumpConnection(std::string_view id);

  local_connection::Log log_;

 private:
  const std::string id_;
  std::mutex node_mutex_;
  std::map<std::string, std::shared_ptr<ConnectionWrapper>, std::less<>> connections_;
};

}  // namespace norv::ipc

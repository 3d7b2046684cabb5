/*
 * Keeps a map from connection id to wrapper and stands between the wrappers and the node's
 * observers. Data and finished writes go to the observers first, with the node lock free, and then
 * pump that connection on; a close removes it. Sending and pumping look the wrapper up by id under
 * the lock, so an id that has gone is simply passed over.
 */
#include "ipc/ipc/node.h"

#include "ipc/ipc/connection_sink.h"
#include "ipc/ipc/random_id.h"

namespace norv::ipc {

using local_connection::Log;

Node::Node() : id_(MakeRandomId()) {
  // Lines printed to log_ reach the node's observers under the node's own id. The sink may hold
  // `this` because log_, which owns it, is a member of the node.
  log_.AddSink(std::make_unique<ConnectionSink>(
      [this](Log::Level level, const std::string& text) { NotifyLog(id_, level, text); }));
}

bool Node::Send(const std::string& id, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(node_mutex_);
  const auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  const auto& wrapper = found->second;
  if (!wrapper->Send(bytes)) return false;
  if (wrapper->IsOpen()) wrapper->Pump();
  return true;
}

void Node::AddConnection(std::shared_ptr<local_connection::Connection> connection, std::uint64_t max_payload) {
  const std::string id = MakeRandomId();
  const auto wrapper = ConnectionWrapper::Create(id, std::move(connection), max_payload);
  // Subscribed before the first pump, so that the log line of the first read is already passed on.
  wrapper->AddObserver(id_, GetShared());
  {
    // The insert and the first pump share one hold of the lock: a callback on another thread that
    // wants to pump this id waits here and then finds the entry.
    std::lock_guard lock(node_mutex_);
    connections_.emplace(id, wrapper);
    if (wrapper->IsOpen()) wrapper->Pump();
  }
  log_.Print(Log::Level::Debug, Log::Format("The new connection has been established with ID %s", id.c_str()));
  // Called after the lock is released, because an observer may call Send from OnOpen and the mutex
  // is not recursive.
  ForEachObserver([&](const std::string&, const std::shared_ptr<Observer>& observer) { observer->OnOpen(id); });
}

std::map<std::string, std::shared_ptr<ConnectionWrapper>> Node::TakeConnections() {
  std::lock_guard lock(node_mutex_);
  // Copied, not moved: the two maps differ in their comparator type. The shared pointers keep the
  // wrappers alive past the clear.
  std::map<std::string, std::shared_ptr<ConnectionWrapper>> taken(connections_.begin(), connections_.end());
  connections_.clear();
  return taken;
}

void Node::PumpConnection(std::string_view id) {
  std::lock_guard lock(node_mutex_);
  const auto found = connections_.find(id);
  if (found != connections_.end() && found->second->IsOpen()) found->second->Pump();
}

// AddConnection reports the opening itself.
void Node::OnOpen(std::string_view) {}

void Node::OnData(std::string_view id, const std::vector<std::uint8_t>& bytes) {
  ForEachObserver(
      [&](const std::string&, const std::shared_ptr<Observer>& observer) { observer->OnData(id, bytes); });
  // Only now is the next read armed: a slow observer holds the pipe back.
  PumpConnection(id);
}

void Node::OnSent(std::string_view id) {
  ForEachObserver([&](const std::string&, const std::shared_ptr<Observer>& observer) { observer->OnSent(id); });
  PumpConnection(id);
}

void Node::OnClose(std::string_view id) {
  // The log format needs a terminated string, which a string_view does not promise.
  const std::string text(id);
  log_.Print(Log::Level::Debug, Log::Format("The connection %s has been closed", text.c_str()));
  ForEachObserver([&](const std::string&, const std::shared_ptr<Observer>& observer) { observer->OnClose(id); });
  std::lock_guard lock(node_mutex_);
  // The entry may already be gone, taken out by TakeConnections.
  if (const auto found = connections_.find(id); found != connections_.end()) {
    found->second->RemoveObserver(id_);
    connections_.erase(found);
  }
}

void Node::OnLog(std::string_view id, Log::Level level, const std::string& text) { NotifyLog(id, level, text); }

void Node::ReportObserverError(const std::string& name, const char* what) {
  log_.Print(Log::Level::Error, Log::Format("The observer %s threw: %s", name.c_str(), what));
}

}  // namespace norv::ipc

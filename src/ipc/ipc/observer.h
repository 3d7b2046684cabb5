#pragma once
// What a receiver of IPC events implements: a connection opened, a frame payload arrived, a
// queued write finished, a connection closed (also sent with a node's own id when a connect
// attempt failed), a log line was printed. Which thread calls which event is told by the
// observable that sends it (node.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/local_connection/log.h"

namespace norv::ipc {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnOpen(std::string_view id) = 0;
  // `bytes` is valid only during the call.
  virtual void OnData(std::string_view id, const std::vector<std::uint8_t>& bytes) = 0;
  virtual void OnSent(std::string_view id) = 0;
  virtual void OnClose(std::string_view id) = 0;
  virtual void OnLog(std::string_view id, local_connection::Log::Level level, const std::string& text) = 0;
};

}  // namespace norv::ipc

#pragma once
// A log sink of the local-connection package that hands each line to a function: how the lines
// of a node's log, its local client and its connections become OnLog events.

#include <functional>
#include <string>

#include "ipc/local_connection/log.h"

namespace norv::ipc {

// A log sink that hands each line to a function; does nothing without one.
class ConnectionSink : public local_connection::Log::SinkInterface {
 public:
  using Function = std::function<void(local_connection::Log::Level, const std::string&)>;
  explicit ConnectionSink(Function function) : function_(std::move(function)) {}
  void Receive(local_connection::Log::Level level, const std::string& text) override {
    if (function_) function_(level, text);
  }

 private:
  Function function_;
};

}  // namespace norv::ipc

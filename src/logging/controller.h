#pragma once
// The logging controller: the process-wide owner of the logging set-up.
//
// The program creates it once with SharedSingleton<Controller>::CreateInstance(type,
// configuration) and releases it last with DestroyInstance. Type 1 makes the plain
// ControllerImpl, type 0 the user-logging agent (ControllerImplAgent). Destruction shuts the
// implementation (and so spdlog) down, then releases the logger handler; from then on every log
// call does nothing. Other code reaches the controller through GetInstance. Its operations may be
// called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/object_oriented/shared_singleton.h"
#include "logging/configuration.h"
#include "logging/controller_impl_interface.h"

namespace norv::logging {

class LoggerHandler {
 public:
  virtual ~LoggerHandler() = default;
};

// Shuts spdlog down when it goes (doing so twice is harmless).
class DefaultLoggerHandler : public LoggerHandler {
 public:
  ~DefaultLoggerHandler() override;
};

class Controller : public utils::object_oriented::SharedSingleton<Controller> {
 public:
  // Throws std::runtime_error "Unknown logging type." for a type other than 0 and 1.
  Controller(std::uint32_t type, const Configuration& configuration,
             std::function<void()> user_logging_ended = {}, std::shared_ptr<LoggerHandler> handler = nullptr);
  ~Controller() override;

  void EnableUserLogging();
  bool SaveInMemoryLogs(const std::string& file_path);
  // The implementation, for callers that need its other operations.
  ControllerImplInterface& Implementation() { return *implementation_; }

 private:
  std::unique_ptr<ControllerImplInterface> implementation_;
  std::shared_ptr<LoggerHandler> handler_;
};

}  // namespace norv::logging

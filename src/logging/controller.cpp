/*
 * Chooses the logging implementation by type number, starts it before taking the logger handler,
 * and passes the two public operations straight on to it.
 */
#include "logging/controller.h"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "logging/controller_impl.h"
#include "logging/controller_impl_agent.h"

namespace norv::logging {
namespace {

constexpr std::uint64_t kUserLoggingPeriodSeconds = 86400;
constexpr std::uint64_t kSaveIntervalSeconds = 600;

std::unique_ptr<ControllerImplInterface> MakeImplementation(std::uint32_t type,
                                                            const Configuration& configuration,
                                                            std::function<void()> user_logging_ended) {
  switch (type) {
    case 0:
      return std::make_unique<ControllerImplAgent>(configuration, kUserLoggingPeriodSeconds,
                                                   kSaveIntervalSeconds, std::move(user_logging_ended));
    case 1:
      // The callback is dropped here, as this implementation has no time limit that could end.
      return std::make_unique<ControllerImpl>(configuration, 2);
    default:
      throw std::runtime_error("Unknown logging type.");
  }
}

}  // namespace

DefaultLoggerHandler::~DefaultLoggerHandler() { spdlog::shutdown(); }

Controller::Controller(std::uint32_t type, const Configuration& configuration,
                       std::function<void()> user_logging_ended, std::shared_ptr<LoggerHandler> handler)
    : implementation_(MakeImplementation(type, configuration, std::move(user_logging_ended))) {
  // Initialize is a separate step because it makes virtual calls; during a base constructor they
  // would not yet reach the overrides in ControllerImplAgent.
  implementation_->Initialize();
  handler_ = handler ? std::move(handler) : std::make_shared<DefaultLoggerHandler>();
}

Controller::~Controller() {
  // The explicit resets fix the order: members are destroyed in reverse order of declaration,
  // which would release the handler before the implementation.
  implementation_.reset();
  handler_.reset();
}

void Controller::EnableUserLogging() { implementation_->EnableUserLogging(); }

bool Controller::SaveInMemoryLogs(const std::string& file_path) {
  return implementation_->SaveInMemoryLogs(file_path);
}

}  // namespace norv::logging

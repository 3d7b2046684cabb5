#include "logging/crash_reporting/extra_json_provider.h"

#include <exception>
#include <memory>
#include <thread>

#include "foundation/threading/thread_name.h"

namespace norv::crash_reporting {
namespace {

nlohmann::json exception_result(const char* what) { return {{"error", "exception"}, {"what", what}}; }

}  // namespace

std::future<nlohmann::json> run_extra_json_provider(extra_json_provider provider,
                                                    std::chrono::steady_clock::duration deadline) {
  auto slot = std::make_shared<std::promise<nlohmann::json>>();
  auto result = slot->get_future();
  std::thread([provider = std::move(provider), slot, deadline]() mutable {
    utils::threading::SetThreadName("Sentry Extra Json Appending");
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The task's state is shared with the task itself, so that an overrunning task neither
    // blocks this thread when it gives up nor loses its state while it still runs.
    auto task = std::make_shared<std::packaged_task<nlohmann::json()>>(std::move(provider));
    auto value = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (value.wait_until(until) != std::future_status::ready) {
      slot->set_value({{"error", "timeout"}});
      return;
    }
    try {
      slot->set_value(value.get());
    } catch (const std::exception& error) {
      slot->set_value(exception_result(error.what()));
    } catch (...) {
      slot->set_value(exception_result("unknown exception"));
    }
  }).detach();
  return result;
}

}  // namespace norv::crash_reporting

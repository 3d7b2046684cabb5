#include "crash_reporting/extra_json_provider.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include "foundation/threading/thread_name.h"
#include "standins/ppl/task.h"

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
    // The task layer keeps the task's state alive while it runs, so giving up on an overrunning
    // task neither blocks this thread nor pulls the state from under the task.
    const auto task = standins::ppl::create_task(std::move(provider));
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!task.wait_for(std::max(remaining, std::chrono::milliseconds(0)))) {
      slot->set_value({{"error", "timeout"}});
      return;
    }
    try {
      slot->set_value(task.get());
    } catch (const std::exception& error) {
      slot->set_value(exception_result(error.what()));
    } catch (...) {
      slot->set_value(exception_result("unknown exception"));
    }
  }).detach();
  return result;
}

}  // namespace norv::crash_reporting

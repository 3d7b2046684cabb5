#pragma once
// Extra data for crash reports: named functions whose JSON results are attached to every event.
// A provider may be slow or throw; it runs away from the sending thread, on a thread of its own
// that starts the function as a task of the task layer and gives up on it at a deadline.

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

namespace norv::crash_reporting {

using extra_json_provider = std::function<nlohmann::json()>;

// Starts a detached thread, named "Sentry Extra Json Appending", that runs `provider` as an
// asynchronous task and waits for it until now + `deadline`. The future holds the provider's
// value; {"error": "exception", "what": text} when it threw; {"error": "timeout"} when the
// deadline passed first (the task then runs on and its late value is dropped). Any thread.
std::future<nlohmann::json> run_extra_json_provider(extra_json_provider provider,
                                                    std::chrono::steady_clock::duration deadline);

}  // namespace norv::crash_reporting

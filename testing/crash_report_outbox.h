#pragma once
// Crash reports for a test: start() creates the crash-report front end, opted in and sampling
// nothing away, over the stand-in SDK, which writes every event as an envelope into the system
// root's outbox; events() reads them back as JSON. The destructor destroys the front end again.
// Header-only; tests that include it link the crash_reporting component. One test thread.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/application/service_settings.h"
#include "crash_reporting/sentry.h"
#include "crash_reporting/sentry_impl.h"
#include "standins/system_root.h"

namespace testing_support {

class CrashReportOutbox {
 public:
  CrashReportOutbox() = default;
  CrashReportOutbox(const CrashReportOutbox&) = delete;
  CrashReportOutbox& operator=(const CrashReportOutbox&) = delete;
  ~CrashReportOutbox() { norv::crash_reporting::sentry::destroy(); }

  void start() {
    namespace settings = norv::configuration::settings;
    norv::crash_reporting::sentry::impl::settings setup;
    setup.backend = settings::crash_report_dsn(settings::crash_report_project::first);
    setup.release = "quillet2@2.0.0";
    setup.opted_in = true;
    setup.sample_low = 0.0;  // every level passes the sampling
    setup.sample_high = 0.0;
    norv::crash_reporting::sentry::create(std::make_unique<norv::crash_reporting::sentry::impl>(std::move(setup)))
        .get_impl()
        .initialize_sdk();
  }

  // The events of the outbox (the third line of each envelope), in no particular order.
  static std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> found;
    const auto outbox = standins::root::system_folder() / "sentry" / "outbox";
    if (!std::filesystem::exists(outbox)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(outbox)) {
      std::ifstream in(entry.path());
      std::string header, item, body;
      std::getline(in, header);
      std::getline(in, item);
      std::getline(in, body);
      found.push_back(nlohmann::json::parse(body));
    }
    return found;
  }

  // The formatted message texts of the events of `category` ("transaction"), with their levels as
  // "level: text".
  static std::vector<std::string> messages(const std::string& category) {
    std::vector<std::string> found;
    for (const auto& event : events()) {
      if (event.value("transaction", "") != category) continue;
      std::string text = event.value("level", "") + ": ";
      if (event.contains("message")) text += event["message"].value("formatted", "");
      if (event.contains("exception")) text += event["exception"].dump();
      found.push_back(text);
    }
    return found;
  }
};

}  // namespace testing_support

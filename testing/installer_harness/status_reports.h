#pragma once
// The plug-in installer's status reports as tests read them: decoded from the updater-service
// stand-in's journal (the real road: router, updater proxy, pipe), or recorded by a router
// endpoint that serves the report route itself (no pipe).
//
// The journal keeps each envelope's bytes as they came; they are decoded here with the stand-in's
// own envelope codec and the product's generated message type. Any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/endpoint_base.h"
#include "testing/waits.h"

namespace testing_support::installer {

inline constexpr const char* kStatusPath = "/updates/plugin_installer_status";
inline constexpr const char* kStatusChangedPath = "/updates/plugin_installer_status_changed";

// One PluginInstallerStatus, field by field.
struct status_report {
  std::string guid{};
  int status = -1;  // PluginInstallerStatus::InstallerStatus
  std::string text{};
  int operation = -1;  // PluginInstallerStatus::PluginOperation
  std::string key_path{};
  int key_type = -1;  // IntegrationKey::Type
  bool has_key = false;

  bool operator==(const status_report&) const = default;
};

// The reports of the stand-in's journal (.system/journal/updater.jsonl of the current system
// root): every SET on the report path, in the order received. A SET whose envelope or payload
// does not decode gives a report with status -1, so that a broken one shows in a comparison.
std::vector<status_report> reports_from_journal();

// A local endpoint that serves SET "/updates/plugin_installer_status" and completes each request
// at once, after recording its report.
class recording_status_endpoint : public norv::router::endpoint_base {
 public:
  recording_status_endpoint();

  void register_routes() override;

  std::vector<status_report> reports() const;
  // Waits (bounded) until `count` reports have arrived in all.
  bool wait_for(int count) { return count_.WaitFor(count); }

 private:
  mutable std::mutex mutex_;
  std::vector<status_report> reports_;
  EventCount count_;
};

}  // namespace testing_support::installer

// The updates endpoint's start and stop over the test host's fixture machine, and how the
// pipeline's notifications become broadcasts, also when the endpoint is gone before its job runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/concurrent/background_queue.h"
#include "foundation/filesystem/operations.h"
#include "installer/device_ownership.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "router/router.h"
#include "router/router_test_support.h"
#include "standins/clock.h"
#include "updates/updates_endpoint_test_support.h"
#include "win/timing.h"

namespace norv::updates::testing {
namespace {

// Runs everything the background queue holds, then brings up a fresh one: whatever a job was
// going to send has then been routed.
void drain_background_queue() {
  norv::concurrent::dpShutdown(true);
  norv::concurrent::dpStartup();
}

// The boot time as the endpoint computes it, in whole seconds since 1970.
std::int64_t boot_seconds() {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const auto calendar = static_cast<std::int64_t>(ticks / 10000000 - 11644473600ULL);
  return calendar - static_cast<std::int64_t>(win::GetTickCount64() / 1000);
}

class UpdatesEndpointLifecycle : public UpdatesEndpointTest {
 protected:
  // The depot events named `name` that arrived on `path`.
  std::size_t depot_events(const std::string& path, const std::string& name) const {
    std::size_t count = 0;
    for (const auto& info : broadcasts<msg::Depot_Info>(path)) count += info.name() == name ? 1 : 0;
    return count;
  }
  // Sends a marker on both depot paths and waits until it has arrived on both: the listener's
  // queue serves in order, so whatever was routed before the marker has been seen.
  void wait_for_markers(const std::string& marker) {
    msg::Depot_Info info;
    info.set_name(marker);
    for (const char* path : {paths::depot_info, paths::next_depot_info}) {
      norv::router::send_broadcast(path, &info, nullptr);
      ASSERT_TRUE(testing_support::WaitUntil([&] { return depot_events(path, marker) == 1; })) << path;
    }
  }
};

TEST_F(UpdatesEndpointLifecycle, AStaleRebootMarkIsClearedAtStart) {
  const auto clock = standins::clock::use_virtual();  // a boot time that stands still
  start_host({.start = false});
  struct reboot_case {
    const char* name;
    std::optional<std::int64_t> mark_after_boot;  // seconds; nothing: no "last_reboot_time"
    bool cleared;
  };
  const std::vector<reboot_case> cases{
      {"marked 5 s before boot", -5, false},
      {"marked 6 s before boot", -6, true},
      {"marked after boot", 10, false},
      {"no mark time", std::nullopt, false},
  };
  namespace registry = norv::util::registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(registry::set_registry_dword(paths::reboot_key, paths::reboot_value, 1, true));
    registry::delete_registry_value(paths::reboot_key, paths::last_reboot_time_value);
    if (c.mark_after_boot) {
      const auto mark = static_cast<std::uint32_t>(boot_seconds() + *c.mark_after_boot);
      ASSERT_TRUE(registry::set_registry_dword(paths::reboot_key, paths::last_reboot_time_value, mark, true));
    }

    host().endpoint()->on_will_start();
    std::uint32_t value = 0;
    EXPECT_EQ(registry::get_registry_dword(paths::reboot_key, paths::reboot_value, 0, value), !c.cleared);
    EXPECT_EQ(registry::get_registry_dword(paths::reboot_key, paths::last_reboot_time_value, 0, value),
              c.mark_after_boot.has_value() && !c.cleared);
    host().endpoint()->on_will_stop();
  }
}

TEST_F(UpdatesEndpointLifecycle, TheOwnershipStoreIsLoadedAtStartOnlyWhileTheFlagIsOn) {
  // Flags cannot be removed from a store, so the case with the flag off runs first.
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "flag on" : "flag off");
    const std::string model = "lifecycle-model-" + std::string(flag ? "on" : "off");
    root_.write_file(std::filesystem::relative(norv::paths::cross_supported_devices_path(), root_.path()),
                     "{\"" + model + "\": false}");
    start_host({.device_cross_support = flag});
    // A store that was not loaded answers true for every model.
    EXPECT_EQ(norv::installer::get_device_ownership().get_device_owner(model), !flag);
    host_.reset();
  }
}

TEST_F(UpdatesEndpointLifecycle, FeatureKeysUpdateTheSupportedDevicesBeforeTheirBroadcast) {
  start_host();
  const std::filesystem::path devices = norv::paths::devices_json_path();
  ASSERT_NE(norv::filesystem::read_file(devices.string()).value_or("").find(host::kFixtureDevice), std::string::npos)
      << "the start brings the supported devices up to date";

  struct status_case {
    msg::Status_State state;
    bool updates_devices;
  };
  for (const auto& c : {status_case{msg::Status::NO_UPDATES, false}, status_case{msg::Status::FEATURE_KEYS_AVAILABLE, true},
                        status_case{msg::Status::UPDATE_READY, false}}) {
    SCOPED_TRACE(msg::Status_State_Name(c.state));
    std::filesystem::remove(devices);
    msg::Status status;
    status.set_state(c.state);
    status.set_error_message("probe " + msg::Status_State_Name(c.state));
    host().endpoint()->on_pipeline_status(status);
    // The update runs on the calling thread: the file is back (or not) when the call returns.
    EXPECT_EQ(std::filesystem::exists(devices), c.updates_devices);
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      for (const auto& seen : broadcasts<msg::Status>(paths::status))
        if (same(seen, status)) return true;
      return false;
    }));
  }
}

TEST_F(UpdatesEndpointLifecycle, ADepotChangeGoesOutOnThePathOfItsBuild) {
  struct build_case {
    const char* name;
    std::string next_build_id;
    std::string build_id;
    std::size_t on_current;
    std::size_t on_next;
  };
  const std::vector<build_case> cases{
      {"CURRENT", host::kNextBuild, host::kCurrentBuild, 1, 0},
      {"NEXT", host::kNextBuild, host::kNextBuild, 0, 1},
      {"neither", host::kNextBuild, "999", 0, 0},
      {"both carry it", host::kCurrentBuild, host::kCurrentBuild, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_host({.next_build_id = c.next_build_id});
    msg::Depot_Info info;
    info.set_name(std::string("probe ") + c.name);
    info.set_build_id(c.build_id);
    info.set_state(msg::Depot::PRESENT);
    host().endpoint()->on_pipeline_depot_changed(info);
    drain_background_queue();
    wait_for_markers("marker");
    EXPECT_EQ(depot_events(paths::depot_info, info.name()), c.on_current);
    EXPECT_EQ(depot_events(paths::next_depot_info, info.name()), c.on_next);
    host_.reset();
  }
}

TEST_F(UpdatesEndpointLifecycle, ADepotEventQueuedBeforeTheEndpointWentIsDropped) {
  start_host({.start = false});  // the host holds the only reference
  // Every background worker waits at the gate, so the depot job stays queued.
  constexpr int kBackgroundThreads = 8;
  norv::router::testing::gate gate;
  testing_support::EventCount waiting;
  for (int i = 0; i < kBackgroundThreads; ++i)
    norv::concurrent::dpAsync([&](bool) {
      waiting.Add();
      gate.wait();
    });
  ASSERT_TRUE(waiting.WaitFor(kBackgroundThreads));

  msg::Depot_Info info;
  info.set_name("orphan");
  info.set_build_id(host::kCurrentBuild);
  host().endpoint()->on_pipeline_depot_changed(info);
  std::weak_ptr<updates_endpoint_impl> weak = host().endpoint();
  host().release_endpoint();
  ASSERT_TRUE(weak.expired());

  gate.open();
  drain_background_queue();
  wait_for_markers("marker");
  EXPECT_EQ(depot_events(paths::depot_info, "orphan"), 0u);
}

}  // namespace
}  // namespace norv::updates::testing

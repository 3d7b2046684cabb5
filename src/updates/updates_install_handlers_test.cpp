// The handlers that end an update cycle, on a started endpoint in the test host: SET
// "/updates/install" handing a ready update to the product installer (and putting it back to
// UPDATE_READY when the launch never happens), SET "/updates/restart_now" and GET
// "/updates/reboot_needed".

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/wrappers.pb.h>

#include "foundation/concurrent/background_queue.h"
#include "platform/process.h"
#include "platform/process_termination.h"
#include "platform/registry/registry.h"
#include "router/router_test_support.h"
#include "standins/clock.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/pki/test_pki.h"
#include "updates/installer_instance.h"
#include "updates/updates_endpoint_test_support.h"
#include "win/timing.h"
#include "win/wintrust.h"

namespace norv::updates::testing {
namespace {

namespace pki = testing_support::pki;
using State = msg::Status::State;

// The product installer of NEXT's product depot: setup.exe with "/S".
constexpr const char* kProductInstallerManifest =
    R"({"installer": {"installer": {"executable": "{depot}/setup.exe", "arguments": ["/S"]}}})";

// Counts the launch notifications, which reach the listener from the queued install job and not
// from the handler. The install test reads the count to tell whether the job found a listener
// after setup.exe had started.
class counting_listener : public updater_launch_listener {
 public:
  void on_updater_launched() override { calls.Add(); }
  testing_support::EventCount calls;
};

// A machine that trusts the test CA, runs a program signed by the product's publisher, and whose
// NEXT build is ready to install with setup.exe as the product installer.
class UpdateInstallation : public UpdatesEndpointTest {
 protected:
  // The CA has to be trusted and the running program's own image signed before a test installs
  // anything: the launch refuses an installer whose signature does not pass, so otherwise even a
  // signed setup.exe could fail for a reason the test is not about.
  void SetUp() override {
    pki::SigningFixtures::shared().trust_ca(root_.path());
    const auto own_image = root_ / "own/quillet2.bin";
    pki::write_signed_file(own_image, "the running program", pki::SigningFixtures::shared().norrvale);
    win::trust::set_own_image_for_testing(own_image);
  }
  // The own-image override is set through a free function and does not belong to the fixture, so
  // nothing resets it when the fixture goes. The base teardown runs first, while the override
  // still holds.
  void TearDown() override {
    UpdatesEndpointTest::TearDown();
    win::trust::set_own_image_for_testing({});
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on and
  // its later failures may only be a result of this one.
  void start_ready_host() {
    start_host({.next_product_manifest = kProductInstallerManifest});
    ASSERT_EQ(state(), msg::Status::UPDATE_READY);
  }
  static std::filesystem::path setup_path() {
    return host::depot_folder(host::kNextBuild, "norvcorvidaplus") / "setup.exe";
  }
  // setup.exe as standin-tool, signed by a trusted publisher, or unsigned.
  void place_setup(bool is_signed) {
    // install_tool takes a path relative to the test root, hence the conversion. Calling this
    // again for the same path is how a test swaps an unsigned setup.exe for a signed one.
    const auto path = root_.install_tool(std::filesystem::relative(setup_path(), root_.path()));
    if (is_signed) pki::sign_file(path, pki::SigningFixtures::shared().other_publisher);
  }
  // One argument list for each recorded run of setup.exe, without the program's name: a plain
  // install gives {"/S"}. An empty result means that no run has been recorded so far, so a test
  // that expects none first lets the queued job finish.
  std::vector<std::vector<std::string>> setup_runs() const {
    std::vector<std::vector<std::string>> runs;
    for (const auto& line : root_.journal("setup.exe"))
      runs.push_back(line["argv"].get<std::vector<std::string>>());
    return runs;
  }

  // Reads the pipeline directly instead of sending GET "/updates/status", so that looking at the
  // state does not depend on the handlers under test.
  State state() { return updates_endpoint_test_access::pipeline(*host().endpoint()).get_status().state(); }
  // Moves the state only if it is `from` at that moment and returns false otherwise, so callers
  // assert the result to be sure that the test starts from the state it names.
  bool set_state(State from, State to) {
    return updates_endpoint_test_access::pipeline(*host().endpoint()).try_set_status(from, to);
  }

  // The firmware-update tool is looked for machine-wide, so the tests that run one never run
  // beside these (ONE_AT_A_TIME in CMakeLists.txt). Waits until the last one has gone, so that an
  // install is not refused for it.
  static void wait_for_no_firmware_tool() {
    ASSERT_TRUE(
        testing_support::WaitUntil([] { return !updates_endpoint_impl::_is_firmware_update_in_progress(); }));
  }

  // Built from root_, a member of the base class, which therefore exists before this member and
  // outlives it.
  idle_firmware_tools firmware_tools_{root_};
};

// Besides the answers, the cases fix the order of the checks in on_install: permission, then
// firmware tool, then state. The last case breaks the first two rules at once and expects
// UNAUTHORIZED, so the permission has to be asked first.
TEST_F(UpdateInstallation, RefusedInstallsChangeNothingAndSendNothing) {
  const auto clock = standins::clock::use_virtual();
  struct refusal {
    const char* name;
    bool ready;
    bool firmware_tool;
    bool disabled;
    std::int32_t code;
    std::string text;
  };
  // The firmware tool keeps running once started, so the cases that need it come last.
  const std::vector<refusal> cases{
      {"not UPDATE_READY", false, false, false, Result::FAULTED, "Unable to validate the current state!"},
      {"firmware tool running", true, true, false, Result::NOT_READY, "FIRMWARE_UPDATE_IN_PROGRESS"},
      {"update disabled, firmware tool running", true, true, true, Result::UNAUTHORIZED,
       "Update is disabled!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ready) {
      start_ready_host();
    } else {
      start_host();
    }
    // A signed setup.exe is in place even though no case may run it. Without it, an install let
    // through by mistake would leave the journal empty as well, and the check below would prove
    // nothing.
    place_setup(true);
    // The tool started for the second case still runs in the third, so it is not started again.
    if (c.firmware_tool && firmware_tools_.empty()) firmware_tools_.start("Dornavel.exe");
    if (c.disabled) {
      msg::EnableUpdate off;
      off.set_enabled(false);
      ASSERT_EQ(send(Message::SET, paths::enable, &off).code, Result::SUCCESS);
    }
    // Taken after the update has been disabled, so that the comparison below covers the install
    // request alone.
    const State before = state();
    // The firmware check comes before the state check, so a tool left over from another test would
    // turn the expected FAULTED into NOT_READY.
    if (!c.firmware_tool) wait_for_no_firmware_tool();

    const answer a = send(Message::SET, paths::install);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(state(), before);
    norv::concurrent::dpShutdown(true);  // whatever a job would launch has been launched
    // The next case needs a background queue again, as the shutdown above ended this one.
    norv::concurrent::dpStartup();
    EXPECT_TRUE(host().listener().received_on(paths::restart_incoming).empty());
    EXPECT_TRUE(setup_runs().empty());
    host_.reset();
  }
}

// Follows an accepted install from the request to the started setup.exe. The reply comes before
// the launch, so SUCCESS only says that the request was accepted; the journal, the state and the
// listener tell what the job did.
TEST_F(UpdateInstallation, AnAcceptedInstallBroadcastsPausesAndQueuesTheLaunch) {
  const auto clock = standins::clock::use_virtual();
  struct install_case {
    const char* name;
    std::optional<bool> is_automatic;  // nothing: no payload
    bool with_listener;
    std::vector<std::string> argv;
  };
  // The flag travels from the payload through the job to the installer's command line: true adds
  // "--auto" after the manifest's own "/S", while false and a missing payload both leave {"/S"}.
  const std::vector<install_case> cases{
      {"no payload", std::nullopt, false, {"/S"}},
      {"automatic", true, false, {"/S", "--auto"}},
      {"not automatic, with a launch listener", false, true, {"/S"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // setup_runs() reads the whole journal. With the first case's run still in it, the second case
    // would count two runs, and the wait for exactly one could end on the old entry.
    std::filesystem::remove(root_ / ".system/journal/tools.jsonl");
    testing_support::LogCapture log;
    start_ready_host();
    place_setup(true);
    auto listener = std::make_shared<counting_listener>();
    if (c.with_listener) set_updater_launch_listener(listener);

    msg::InstallUpdate payload;
    if (c.is_automatic) payload.set_is_automatic(*c.is_automatic);
    wait_for_no_firmware_tool();
    const auto before = win::GetTickCount64();
    // A null payload is not the same as one with is_automatic false: both install without
    // "--auto", but only a request with a payload logs that it has one.
    const answer a = send(Message::SET, paths::install, c.is_automatic ? &payload : nullptr);
    EXPECT_EQ(a.code, Result::SUCCESS);
    EXPECT_GE(win::GetTickCount64() - before, 500u) << "the handler pauses after the broadcast";
    EXPECT_TRUE(host().listener().wait_for(paths::restart_incoming, 1));
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Queueing up installation of update...\n"));
    EXPECT_EQ(log.contains(spdlog::level::debug, "Install update request includes a payload\n"),
              c.is_automatic.has_value());

    ASSERT_TRUE(testing_support::WaitUntil([&] { return setup_runs().size() == 1; }));
    EXPECT_EQ(setup_runs()[0], c.argv);
    // The journal entry can appear while the job is still on its way to the listener. Draining the
    // queue lets the job end, so that the state, the listener count and the log are final when
    // they are checked.
    norv::concurrent::dpShutdown(true);
    norv::concurrent::dpStartup();
    EXPECT_EQ(state(), msg::Status::UPDATE_INSTALLING) << "a started installer keeps the update installing";
    EXPECT_EQ(listener->calls.Count(), c.with_listener ? 1 : 0);
    // Without a listener the job logs this error even though setup.exe has started. It still
    // reports the launch as done, which is why the state above stays UPDATE_INSTALLING.
    EXPECT_EQ(log.contains(spdlog::level::err, "Cannot find updater/installer in downloaded packages\n"),
              !c.with_listener);

    // A second request while installing is refused.
    wait_for_no_firmware_tool();
    // The state is UPDATE_INSTALLING now, so the handler's move from UPDATE_READY fails, which it
    // answers with FAULTED.
    EXPECT_EQ(send(Message::SET, paths::install).code, Result::FAULTED);
    host_.reset();
  }
}

TEST_F(UpdateInstallation, AFailedLaunchPutsTheUpdateBackToReadySoASecondInstallPasses) {
  const auto clock = standins::clock::use_virtual();
  start_ready_host();
  place_setup(false);  // unsigned: the launch refuses it

  wait_for_no_firmware_tool();
  ASSERT_EQ(send(Message::SET, paths::install).code, Result::SUCCESS);
  // The handler leaves UPDATE_READY before it replies, so this wait cannot end on the state from
  // before the request; it ends when the job has put the state back.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return state() == msg::Status::UPDATE_READY; }));
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Updater installer cannot be launched"));
  EXPECT_TRUE(setup_runs().empty());

  place_setup(true);
  wait_for_no_firmware_tool();
  ASSERT_EQ(send(Message::SET, paths::install).code, Result::SUCCESS);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return setup_runs().size() == 1; }));
  // Were the second launch to fail late, the job would put the state back before the drain ends,
  // and the check below would see it.
  norv::concurrent::dpShutdown(true);
  norv::concurrent::dpStartup();
  EXPECT_EQ(state(), msg::Status::UPDATE_INSTALLING);
}

// Covers the two ways in which the job never gets to launch: dpAsync returns false and the handler
// itself restores the state, or the queued job is called with cancelled set and restores it
// through its weak reference to the endpoint.
TEST_F(UpdateInstallation, AnInstallJobTheQueueRefusesOrCancelsPutsTheUpdateBackToReady) {
  const auto clock = standins::clock::use_virtual();
  start_ready_host();
  place_setup(true);

  // Refused: no background queue at all.
  wait_for_no_firmware_tool();
  norv::concurrent::dpShutdown(true);
  EXPECT_EQ(send(Message::SET, paths::install).code, Result::SUCCESS);
  // Needs no wait: with the job refused, the handler restores the state before it replies.
  EXPECT_EQ(state(), msg::Status::UPDATE_READY);
  norv::concurrent::dpStartup();

  // Cancelled: the install job waits behind eight busy workers while the queue is torn down. The
  // first worker's job holds the last reference to the queue, so the queue ends on that worker:
  // it takes no further job, and the waiting install job runs as cancelled.
  auto last_reference = std::make_shared<std::shared_ptr<norv::concurrent::DpQueue>>();
  // Two gates, so that the first worker can be let go alone. It has to drop the queue while the
  // other seven are still busy, or one of them could take the install job and really launch
  // setup.exe.
  norv::router::testing::gate first_gate, other_gate;
  testing_support::EventCount busy, released;
  norv::concurrent::dpAsync([&, last_reference](bool) {
    busy.Add();
    first_gate.wait();
    last_reference->reset();
    released.Add();
  });
  for (int i = 0; i < 7; ++i)
    norv::concurrent::dpAsync([&](bool) {
      busy.Add();
      other_gate.wait();
    });
  // One job above and seven in the loop make eight. Once all have reported, no worker is free and
  // the install job sent next has to wait.
  ASSERT_TRUE(busy.WaitFor(8));
  wait_for_no_firmware_tool();
  EXPECT_EQ(send(Message::SET, paths::install).code, Result::SUCCESS);
  EXPECT_EQ(state(), msg::Status::UPDATE_INSTALLING);

  *last_reference = norv::concurrent::dpBackgroundQueue();
  // Passes false, not true: both gates are still closed, so a shutdown that waited for the jobs
  // would never return.
  norv::concurrent::dpShutdown(false);
  first_gate.open();
  // The other workers are let go only after the queue's last reference has been dropped.
  ASSERT_TRUE(released.WaitFor(1));
  other_gate.open();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return state() == msg::Status::UPDATE_READY; }));
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "status updates_endpoint_impl::on_install : Update installation was cancelled."));
  EXPECT_TRUE(setup_runs().empty());
  norv::concurrent::dpStartup();
}

// Three CURRENT depots with a restart launchable each: D1 and the product depot PRESENT, D2
// ABSENT.
std::string restart_manifest(const std::string& tool) {
  // The tool's name is put between two raw strings: "d1.exe" gives the executable
  // "{depot}/d1.exe", with the closing quote coming from the second string.
  return R"({"installer": {"launchables": [{"command": {"executable": "{depot}/)" + tool +
         R"("}, "conditionalMask": "ANY_RESTART"}]}})";
}

TEST_F(UpdateInstallation, ARestartNeedsNewFeatureKeysAndRelaunchesOnlyPresentDepots) {
  {
    SCOPED_TRACE("no new feature keys");
    // An installer is present here, so the refusal can only come from the state.
    start_host({.with_installer = true});
    const answer a = send(Message::SET, paths::restart_now);
    EXPECT_EQ(a.code, Result::NOT_READY);
    EXPECT_EQ(a.text, "Can only restart when we have new feature keys");
    EXPECT_TRUE(log_.matching("Received a request to restart").empty());
    host_.reset();
  }
  {
    SCOPED_TRACE("no installer");
    start_host();
    ASSERT_TRUE(set_state(msg::Status::NO_UPDATES, msg::Status::FEATURE_KEYS_AVAILABLE));
    EXPECT_EQ(send(Message::SET, paths::restart_now).code, Result::SUCCESS);
    // The handler moves the state before it looks for an installer, so the new-keys state is used
    // up even when nothing is restarted.
    EXPECT_EQ(state(), msg::Status::NO_UPDATES);
    EXPECT_TRUE(log_.contains(
        spdlog::level::err, "No installer is available: the processes are neither stopped nor relaunched\n"));
    EXPECT_TRUE(log_.matching("Processes launch has been triggered").empty());
    host_.reset();
  }
  SCOPED_TRACE("an installer and new feature keys");
  start_host({.current_manifests = {{"D1", restart_manifest("d1.exe")},
                                    {"D2", restart_manifest("d2.exe")},
                                    {"norvcorvidaplus", restart_manifest("product.exe")}},
              .with_installer = true});
  // D2 gets a signed tool too, so that its missing run can only come from the depot being ABSENT
  // and not from a missing or refused file.
  for (const auto& [depot, tool] : std::vector<std::pair<std::string, std::string>>{
           {"D1", "d1.exe"}, {"D2", "d2.exe"}, {"norvcorvidaplus", "product.exe"}}) {
    const auto folder = host::depot_folder(host::kCurrentBuild, depot);
    const auto path = root_.install_tool(std::filesystem::relative(folder / tool, root_.path()));
    pki::sign_file(path, pki::SigningFixtures::shared().norrvale);
  }
  ASSERT_TRUE(set_state(msg::Status::NO_UPDATES, msg::Status::FEATURE_KEYS_AVAILABLE));
  EXPECT_EQ(send(Message::SET, paths::restart_now).code, Result::SUCCESS);
  EXPECT_EQ(state(), msg::Status::NO_UPDATES);
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "Processes should be considered as stopped. Starting the processes from depot "
                            "launchables...\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Processes launch has been triggered\n"));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return root_.journal("d1.exe").size() == 1; }));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return root_.journal("product.exe").size() == 1; }));
  EXPECT_TRUE(root_.journal("d2.exe").empty());
}

TEST_F(UpdateInstallation, ARebootIsNeededOnlyForAPackageOnTheStoredList) {
  start_host();
  namespace registry = norv::util::registry;
  struct reboot_case {
    const char* name;
    std::optional<std::string> stored;  // the "Reboot" value; nothing: none
    std::vector<std::string> asked;
    bool needed;
  };
  // The text is 275 characters long: 12 before the filler, 250 of filler and 13 after it. The name
  // asked for stands at the very end, so a value cut at 259 would not parse and the answer would
  // be false.
  const std::string long_list = R"({"names": [")" + std::string(250, 'p') + R"(", "second"]})";
  // The names are compared exactly, so "Second" does not match "second". The malformed value does
  // contain "second", but its unknown field makes the parse fail, and the handler then treats the
  // whole list as empty.
  const std::vector<reboot_case> cases{
      {"the second name is stored", R"({"names": ["other", "second"]})", {"first", "second"}, true},
      {"another letter case", R"({"names": ["Second"]})", {"second"}, false},
      {"no value", std::nullopt, {"second"}, false},
      {"an empty request", R"({"names": ["second"]})", {}, false},
      {"a malformed value", R"({"names": ["second"], "unknown": 1})", {"second"}, false},
      // The registry service reads a long value whole (a second read with the reported size), so
      // a long list still marks its packages.
      {"a value over 259 characters", long_list, {"second"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value outlives a case, so without this the "no value" case would read the list stored by
    // the case before it.
    registry::delete_registry_value(paths::reboot_key, paths::reboot_value);
    if (c.stored) {
      ASSERT_TRUE(registry::set_registry_string(paths::reboot_key, paths::reboot_value, *c.stored, true));
    }
    msg::PackageNameList asked;
    for (const auto& name : c.asked) asked.add_names(name);
    const answer a = send(Message::GET, paths::reboot_needed, &asked);
    ASSERT_EQ(a.code, Result::SUCCESS);
    EXPECT_EQ(a.as<google::protobuf::BoolValue>().value(), c.needed);
  }
  const answer refused = send(Message::GET, paths::reboot_needed);
  EXPECT_EQ(refused.code, Result::INVALID_ARG) << "the payload is required";
}

}  // namespace
}  // namespace norv::updates::testing

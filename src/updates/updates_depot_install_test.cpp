// Depot installation on a started endpoint in the test host, with real manifests and a real
// installer object: the endpoint's own "/updates/depot/info" event installs a PRESENT depot, the
// NEXT event finishes an update, SET "/updates/depot/reinstall" with its refusals and arguments,
// and the endpoint's destruction waiting for queued launches.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/filesystem/operations.h"
#include "installer/installation_file.h"
#include "platform/paths/paths.h"
#include "platform/paths/placeholders.h"
#include "router/router.h"
#include "router/router_test_support.h"
#include "testing/waits.h"
#include "updates/installer_instance.h"
#include "updates/updates_endpoint_test_support.h"

namespace norv::updates::testing {
namespace {

// D1's installer section: a.txt to the product's folder.
constexpr const char* kD1Manifest =
    R"({"installer": {"files": [{"source": "a.txt", "destination": "{backend_root}"}]}})";

// D1's installer section for reinstalls: one file in each of three groups, all to a folder that
// only a custom tag names.
constexpr const char* kD1GroupsManifest = R"({"installer": {"files": [
    {"source": "a.txt", "destination": "{custom_dest}", "fileGroup": "g1"},
    {"source": "packed.txt", "destination": "{custom_dest}", "fileGroup": "g2"},
    {"source": "images/a.png", "destination": "{custom_dest}", "fileGroup": "g3"}]}})";

class DepotInstallOnChange : public UpdatesEndpointTest {
 protected:
  static std::filesystem::path backend() { return norv::paths::placeholder_map().at("{backend_root}"); }

  static msg::Depot_Info depot_event(const std::string& name, msg::Depot::State state) {
    msg::Depot_Info info;
    info.set_name(name);
    info.set_build_id(host::kCurrentBuild);
    info.set_state(state);
    return info;
  }
  // Broadcasts `info` on `path` and returns once the event is queued at each recipient (the router
  // answers its sender then). That is no mark of its handling: the router runs a subscription's
  // handlers as tasks of their own, beside the endpoint's later requests, so no answer of the
  // endpoint is ordered after them. A test waits for what the handling makes observable, for the
  // end of the handling (wait_until_handled), or for the host's stop (stop_and_settle).
  static void broadcast(const std::string& path, const google::protobuf::Message& info) {
    norv::router::testing::completions queued;
    norv::router::send_broadcast(path, &info, queued.callback());
    ASSERT_TRUE(queued.wait_for(2));  // the endpoint and the listener
  }
  // Stops the host. The router's destruction waits for its workers, and a worker returns only once
  // every subscriber it started has: afterwards, each event broadcast before has been handled.
  void stop_and_settle() { host_.reset(); }
  // Waits (bounded) until the endpoint's worker has handled `count` broadcasts on `path` in all.
  // The worker logs each request once its handler has returned, and the handler of a subscription
  // returns only once every subscriber has: the record marks the end of the event's handling.
  bool wait_until_handled(const std::string& path, std::size_t count) {
    const std::string served = " - BROADCAST " + path + "]";
    return testing_support::WaitUntil([&] {
      std::size_t handled = 0;
      for (const auto& record : log_.matching("Q(updates): handled "))
        handled += record.text.find(served) != std::string::npos ? 1 : 0;
      return handled >= count;
    });
  }
  // Whether the endpoint answered any request with an error (the router logs each one).
  static bool any_error_answer(const testing_support::LogCapture& log) {
    return !log.matching("failed with").empty();
  }
  // Whether a request on `path` was answered with an error: the host's stop may fail others.
  static bool error_answer_on(const testing_support::LogCapture& log, const std::string& path) {
    for (const auto& record : log.matching("failed with"))
      if (record.text.find(" " + path + "]") != std::string::npos) return true;
    return false;
  }
  static msg::Depot_Reinstall reinstall_of(const std::string& name,
                                           const std::string& build = host::kCurrentBuild) {
    msg::Depot_Reinstall request;
    request.set_name(name);
    request.set_build_id(build);
    return request;
  }
  msg::Status::State state() {
    return updates_endpoint_test_access::pipeline(*host().endpoint()).get_status().state();
  }
};

TEST_F(DepotInstallOnChange, ADepotThePipelineReportsPresentIsInstalledThroughTheEndpointsOwnEvent) {
  start_host({.current_manifests = {{"D1", kD1Manifest}}, .with_installer = true});
  const auto installed = backend() / "a.txt";
  ASSERT_FALSE(std::filesystem::exists(installed));

  // The pipeline's depot notification: broadcast by the endpoint, received by its own
  // subscription, installed there.
  host().endpoint()->on_pipeline_depot_changed(depot_event("D1", msg::Depot::PRESENT));
  // The install's last step saves the installation record, which then lists the file; the file
  // itself exists before that. No request to the endpoint is ordered after the install (it runs in
  // a subscription, beside the endpoint's requests), so the test waits for the record itself.
  const auto lists_the_file = [&] {
    const auto record = norv::installer::load_installation(norv::paths::installation_json_path());
    return record.files_size() == 1 && record.files(0).path() == installed.string();
  };
  ASSERT_TRUE(testing_support::WaitUntil(lists_the_file))
      << norv::installer::load_installation(norv::paths::installation_json_path()).DebugString();
  EXPECT_EQ(norv::filesystem::read_file(installed.string()).value_or(""), "alpha 100");
  EXPECT_TRUE(host().listener().wait_for(paths::depot_info, 1));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Depot (D1) is now present...Installing it...\n"));
}

TEST_F(DepotInstallOnChange, DepotEventsThatInstallNothingAreStillAnsweredWithSuccess) {
  struct event_case {
    const char* name;
    bool with_installer;
    std::string depot;
    msg::Depot::State state;
    bool logs_install;
    bool error_answer;
  };
  const std::vector<event_case> cases{
      {"DOWNLOADED", true, "D1", msg::Depot::DOWNLOADED, false, false},
      {"PRESENT without an installer", false, "D1", msg::Depot::PRESENT, false, false},
      {"PRESENT without a manifest", true, "norvcorvidaplus", msg::Depot::PRESENT, true, false},
      {"no depot information", true, "", msg::Depot::PRESENT, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    start_host({.current_manifests = {{"D1", kD1Manifest}}, .with_installer = c.with_installer});
    if (c.depot.empty()) {
      broadcast(paths::depot_info, msg::Status());  // not a Depot.Info: the unpack fails
    } else {
      broadcast(paths::depot_info, depot_event(c.depot, c.state));
    }
    // Whether the event installed nothing is known only once its handling has ended.
    stop_and_settle();
    EXPECT_EQ(error_answer_on(log, paths::depot_info), c.error_answer);
    EXPECT_FALSE(std::filesystem::exists(backend() / "a.txt"));
    EXPECT_EQ(log.matching("is now present").size(), c.logs_install ? 1u : 0u);
  }
}

TEST_F(DepotInstallOnChange, ANextDepotEventFinishesAnUpdateWhoseDepotsAreAllPresent) {
  start_host({.next_product_manifest = "{}"});
  auto& pipeline = updates_endpoint_test_access::pipeline(*host().endpoint());
  ASSERT_TRUE(pipeline.try_set_status(msg::Status::UPDATE_READY, msg::Status::UPDATE_DOWNLOADING));
  msg::Depot_Info info = depot_event("D1", msg::Depot::PRESENT);
  info.set_build_id(host::kNextBuild);
  broadcast(paths::next_depot_info, info);
  ASSERT_TRUE(wait_until_handled(paths::next_depot_info, 1));
  EXPECT_EQ(state(), msg::Status::UPDATE_READY);

  // In any other state the event changes nothing.
  ASSERT_TRUE(pipeline.try_set_status(msg::Status::UPDATE_READY, msg::Status::NO_UPDATES));
  broadcast(paths::next_depot_info, info);
  ASSERT_TRUE(wait_until_handled(paths::next_depot_info, 2));
  EXPECT_EQ(state(), msg::Status::NO_UPDATES);
  EXPECT_FALSE(any_error_answer(log_));
}

TEST_F(DepotInstallOnChange, RefusedReinstallsAnswerTheirCodeAndInstallNothing) {
  struct refusal {
    const char* name;
    bool with_installer;
    msg::Depot_Reinstall request;
    std::int32_t code;
    std::string text;  // "*": the storage's error text
    bool logs_install;
  };
  const std::vector<refusal> cases{
      {"a depot that is not present", true, reinstall_of("D2"), Result::NOT_READY, "Depot not installed",
       false},
      {"an unknown build", true, reinstall_of("D1", "999"), Result::FAULTED, "*", false},
      {"an unknown depot", true, reinstall_of("nope"), Result::FAULTED, "*", false},
      {"no installer", false, reinstall_of("D1"), Result::INVALID_ARG, "Could not resolve tags", true},
      {"a depot without a manifest", true, reinstall_of("norvcorvidaplus"), Result::INVALID_ARG,
       "Could not resolve tags", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    start_host({.current_manifests = {{"D1", kD1Manifest}}, .with_installer = c.with_installer});
    const answer a = send(Message::SET, paths::depot_reinstall, &c.request);
    EXPECT_EQ(a.code, c.code);
    if (c.text != "*") {
      EXPECT_EQ(a.text, c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(backend() / "a.txt"));
    EXPECT_EQ(log.matching("is now present").size(), c.logs_install ? 1u : 0u);
    host_.reset();
  }
}

// A caller's folder that every account may write, fed to a command that runs as root: the reinstall
// is refused before its first step, installs nothing and its answer says why.
TEST_F(DepotInstallOnChange, AReinstallRefusedForACallersFolderChangesNothingAndSaysWhy) {
  const std::string manifest = R"({"installer": {
    "files": [{"source": "a.txt", "destination": "{backend_root}"}],
    "uninstallCommands": [{"command": {"executable": "{system_dir}\\cmd.exe", "isSystem": true,
                                       "arguments": ["/c", "{app}\\setup.bat"]}}]}})";
  start_host({.current_manifests = {{"D1", manifest}}, .with_installer = true});
  const auto open = root_ / "Users/bob/open";
  std::filesystem::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::filesystem::path record = norv::paths::installation_json_path();
  const bool record_before = std::filesystem::exists(record);

  msg::Depot_Reinstall request = reinstall_of("D1");
  (*request.mutable_custom_tags())["{app}"] = open.string();
  const answer a = send(Message::SET, paths::depot_reinstall, &request);
  EXPECT_EQ(a.code, Result::INVALID_ARG);
  EXPECT_EQ(a.text.rfind("Could not resolve tags: uninstall command ", 0), 0u) << a.text;
  EXPECT_NE(a.text.find("names a path that accounts other than root can change"), std::string::npos)
      << a.text;
  EXPECT_FALSE(std::filesystem::exists(backend() / "a.txt"));
  EXPECT_EQ(std::filesystem::exists(record), record_before);
}

TEST_F(DepotInstallOnChange, AReinstallUsesTheCallersTagsAndGroupsButNeverItsDepotTag) {
  start_host({.current_manifests = {{"D1", kD1GroupsManifest}}, .with_installer = true});
  const auto custom = root_ / "custom";
  msg::Depot_Reinstall request = reinstall_of("D1");
  (*request.mutable_custom_tags())["{custom_dest}"] = custom.string();
  (*request.mutable_custom_tags())["{depot}"] = (root_ / "elsewhere").string();
  request.add_file_groups("g2");
  request.add_file_groups("g1");
  request.set_skip_launchables(true);

  const answer a = send(Message::SET, paths::depot_reinstall, &request);
  EXPECT_EQ(a.code, Result::SUCCESS) << a.text;
  EXPECT_EQ(norv::filesystem::read_file((custom / "a.txt").string()).value_or(""), "alpha 100");
  EXPECT_TRUE(std::filesystem::exists(custom / "packed.txt"));
  EXPECT_FALSE(std::filesystem::exists(custom / "a.png")) << "group g3 was not asked for";
  EXPECT_FALSE(std::filesystem::exists(custom / "images"));
  EXPECT_TRUE(log_.contains(
      spdlog::level::warn,
      "Ignoring custom tag {depot}: it would replace one of the installer's own placeholders\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Depot (D1) is now present...Installing it...\n"));
}

TEST_F(DepotInstallOnChange, DeferredWindowsInstallerCommandsRunInOrderAndBeforeAReinstallIsAnswered) {
  const std::string manifest = R"({"installer": {"launchables": [
      {"command": {"executable": "{system_dir}/msiexec.exe", "arguments": ["/i", "{depot}/first.msi"],
                   "isSystem": true}, "conditionalMask": "UNCONDITIONAL"},
      {"command": {"executable": "{system_dir}/msiexec.exe", "arguments": ["/i", "{depot}/second.msi"],
                   "isSystem": true}, "conditionalMask": "UNCONDITIONAL"}]}})";
  start_host({.current_manifests = {{"D1", manifest}}, .with_installer = true});
  root_.install_tool(std::filesystem::path(norv::paths::system_dir()) / "msiexec.exe");
  const auto folder = host::depot_folder(host::kCurrentBuild, "D1");
  for (const char* package : {"first.msi", "second.msi"}) {
    root_.write_file(std::filesystem::relative(folder / package, root_.path()), "package");
  }

  const auto package_runs = [&] {
    std::vector<std::string> packages;
    for (const auto& run : root_.journal("msiexec.exe"))
      packages.push_back(run["argv"].back().get<std::string>());
    return packages;
  };
  const std::string first = (folder / "first.msi").string(), second = (folder / "second.msi").string();

  // The event: the commands run one after another on the launchables queue, in manifest order.
  broadcast(paths::depot_info, depot_event("D1", msg::Depot::PRESENT));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return package_runs().size() == 2; }));
  EXPECT_EQ(package_runs(), (std::vector<std::string>{first, second}));
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "Depot (D1) has launchables to run sequentially and are queued...\n"));

  // A reinstall is answered only after its commands ran.
  const msg::Depot_Reinstall request = reinstall_of("D1");
  EXPECT_EQ(send(Message::SET, paths::depot_reinstall, &request).code, Result::SUCCESS);
  EXPECT_EQ(package_runs(), (std::vector<std::string>{first, second, first, second}));
  EXPECT_FALSE(any_error_answer(log_));
}

// Any router client may name custom tags. A key that is not one whole placeholder (the manifest's
// own text, or the start of a placeholder that sorts before it) is ignored with a warning, so it
// neither changes the package a Windows Installer command gets nor where the depot's files go.
TEST_F(DepotInstallOnChange, AReinstallsTagsNeverRewriteTheManifestsText) {
  const std::string manifest = R"({"installer": {
      "files": [{"source": "a.txt", "destination": "{backend_root}"}],
      "launchables": [{"command": {"executable": "{system_dir}/msiexec.exe", "arguments": ["/i", "{depot}/first.msi"],
                                   "isSystem": true}, "conditionalMask": "UNCONDITIONAL"}]}})";
  start_host({.current_manifests = {{"D1", manifest}}, .with_installer = true});
  root_.install_tool(std::filesystem::path(norv::paths::system_dir()) / "msiexec.exe");
  const auto folder = host::depot_folder(host::kCurrentBuild, "D1");
  root_.write_file(std::filesystem::relative(folder / "first.msi", root_.path()), "package");
  const auto evil = root_.write_file("Users/bob/evil.msi", "package");
  const auto chosen = root_ / "Users/bob/chosen";

  msg::Depot_Reinstall request = reinstall_of("D1");
  (*request.mutable_custom_tags())["/first.msi"] =
      "/" + std::filesystem::relative(evil, folder).string();  // "/../../…/Users/bob/evil.msi"
  (*request.mutable_custom_tags())["{backend_root"] = chosen.string();
  const answer a = send(Message::SET, paths::depot_reinstall, &request);
  EXPECT_EQ(a.code, Result::SUCCESS) << a.text;

  std::vector<std::string> packages;
  for (const auto& run : root_.journal("msiexec.exe"))
    packages.push_back(run["argv"].back().get<std::string>());
  EXPECT_EQ(packages, std::vector<std::string>{(folder / "first.msi").string()});
  EXPECT_TRUE(std::filesystem::exists(backend() / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(chosen.string() + "}"));
  for (const char* key : {"/first.msi", "{backend_root"}) {
    EXPECT_TRUE(log_.contains(spdlog::level::warn, std::string("Ignoring custom tag ") + key +
                                                       ": it is not one whole placeholder\n"));
  }
}

TEST_F(DepotInstallOnChange, TheEndpointIsDestroyedOnlyAfterItsQueuedLaunchesRan) {
  start_host({.start = false});  // the host holds the only reference
  norv::router::testing::gate gate;
  testing_support::EventCount launched;
  std::atomic<bool> released{false};
  std::atomic<bool> released_before_launch{false};
  std::atomic<int> answers{0};
  auto launches = std::make_shared<std::vector<std::function<void(bool)>>>();
  launches->push_back([&](bool) {
    gate.wait();
    released_before_launch = released.load();
    launched.Add();
  });
  ASSERT_TRUE(updates_endpoint_test_access::queue_launches(*host().endpoint(), launches, [&] { ++answers; }));

  std::weak_ptr<updates_endpoint_impl> weak = host().endpoint();
  std::thread releaser([&] {
    host().release_endpoint();
    released = true;
  });
  // The last reference is gone (the destructor has begun) while the launch still waits.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return weak.expired(); }));
  EXPECT_FALSE(released.load());
  gate.open();
  releaser.join();
  EXPECT_TRUE(launched.WaitFor(1));
  EXPECT_FALSE(released_before_launch.load()) << "the destructor must wait for the queued launches";
  EXPECT_EQ(answers.load(), 1);
}

}  // namespace
}  // namespace norv::updates::testing

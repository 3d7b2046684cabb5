// The state, configuration, status and ownership handlers of a started updates endpoint, through
// the router: refusals as one table, then what each accepted request does.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/wrappers.pb.h>

#include "foundation/filesystem/operations.h"
#include "installer/device_ownership.h"
#include "norv/protocol/devices.pb.h"
#include "norv/protocol/integrations.pb.h"
#include "platform/paths/paths.h"
#include "platform/process.h"
#include "platform/process_termination.h"
#include "platform/registry/registry.h"
#include "router/router.h"
#include "updates/updates_endpoint_test_support.h"

namespace norv::updates::testing {
namespace {

using norv::protocol::devices::DeviceOwnership;
using norv::protocol::integrations::PluginInstallerStatus;

// Each test gets a fixture of its own, and SetUp starts a host for it, so nothing a test stores or
// broadcasts reaches the next one. The helpers go through the router, which means a test sees what
// a client would: a code, a text and a payload.
class UpdatesHandlers : public UpdatesEndpointTest {
 protected:
  void SetUp() override { start_host(); }

  // Leaving out `payload` sends a request without one, which several handlers refuse. Callers
  // chain `as<T>()` on the answer, and that adds a test failure when the payload has another type,
  // so a failed GET shows up even where its code is not checked.
  static answer get(const std::string& path, const google::protobuf::Message* payload = nullptr) {
    return send(Message::GET, path, payload);
  }
  static answer set(const std::string& path, const google::protobuf::Message* payload = nullptr) {
    return send(Message::SET, path, payload);
  }
  // The ASSERT ends this helper and not the calling test, which runs on with a recorded failure.
  // An accepted change also broadcasts the periodic check settings, so a test that counts events
  // has to wait for that broadcast before it starts counting.
  void disable_updates() {
    msg::EnableUpdate off;
    off.set_enabled(false);
    ASSERT_EQ(set(paths::enable, &off).code, Result::SUCCESS);
  }
};

// Everything but the name keeps its default. The empty `pipeline_host` matters to the channel
// test, which expects the stored host to survive such a SET.
msg::Channel channel_named(const std::string& name) {
  msg::Channel channel;
  channel.set_name(name);
  return channel;
}

msg::Depot_Info depot_named(const std::string& name) {
  msg::Depot_Info info;
  info.set_name(name);
  return info;
}

// Serves both as a value to store and as a question. In a question the tests set `owned` to the
// opposite of the answer they expect, so a handler that merely echoed the request would fail.
DeviceOwnership model(const std::string& id, bool owned = false) {
  DeviceOwnership ownership;
  ownership.set_model_id(id);
  ownership.set_velan_owned(owned);
  return ownership;
}

TEST_F(UpdatesHandlers, RefusalsAnswerTheirCodeAndTextAndChangeNothing) {
  // The capitals alone make this name unacceptable, since the underscore is an allowed character.
  // The messages declared here must outlive the table, whose rows hold plain pointers to them.
  const auto bad_channel = channel_named("Upper_Case");
  const auto periodic = msg::PeriodicCheck();
  const auto nope = depot_named("nope");
  const auto some_model = model("refused-model", false);
  // An empty Status unpacks as none of the types the handlers below expect, so it tests the type
  // check rather than the missing-payload check.
  const msg::Status wrong_type;
  // One request and the refusal it should get. `name` labels the row in failure output, and a null
  // `payload` means the request carries none.
  struct refusal {
    const char* name;
    Message::Verb verb;
    const char* path;
    const google::protobuf::Message* payload;
    std::int32_t code;
    std::string text;  // "*" when the router's unpack error gives it
    bool updates_disabled = false;
  };
  // Rows that need updates disabled come last: the table switches them off once.
  const std::vector<refusal> table{
      {"channel REMOVE", Message::REMOVE, paths::channel, &bad_channel, Result::INVALID_ARG, "Invalid verb"},
      {"channel name refused", Message::SET, paths::channel, &bad_channel, Result::INVALID_ARG, ""},
      {"channel SET without payload", Message::SET, paths::channel, nullptr, Result::INVALID_ARG, "*"},
      {"periodic check REMOVE", Message::REMOVE, paths::periodic_check, &periodic, Result::INVALID_ARG,
       "Invalid verb"},
      {"enable without payload", Message::SET, paths::enable, nullptr, Result::INVALID_ARG, "Invalid Payload"},
      {"enable with another type", Message::SET, paths::enable, &wrong_type, Result::INVALID_ARG, "Invalid Payload"},
      {"download with nothing to download", Message::SET, paths::download, nullptr, Result::FAULTED,
       "Pipeline is not in a valid state!"},
      {"depot info GET of an unknown depot", Message::GET, paths::depot_info, &nope, Result::INVALID_ARG,
       "Could not find depot with name 'nope'!"},
      {"depot info SET of an unknown depot", Message::SET, paths::depot_info, &nope, Result::INVALID_ARG,
       "An error occurred depot with name 'nope'!"},
      {"depot info REMOVE", Message::REMOVE, paths::depot_info, &nope, Result::INVALID_ARG,
       "Only GET/SET are supported!"},
      {"depot info GET without payload", Message::GET, paths::depot_info, nullptr, Result::INVALID_ARG, "*"},
      {"depot info GET with another type", Message::GET, paths::depot_info, &wrong_type, Result::INVALID_ARG, "*"},
      {"status report without payload", Message::SET, paths::plugin_installer_status, nullptr, Result::INVALID_ARG,
       "Invalid payload"},
      {"status report with another type", Message::SET, paths::plugin_installer_status, &wrong_type,
       Result::INVALID_ARG, "Invalid payload"},
      {"ownership without payload", Message::GET, paths::device_ownership, nullptr, Result::INVALID_ARG,
       "Invalid Payload"},
      {"ownership REMOVE without payload", Message::REMOVE, paths::device_ownership, nullptr, Result::INVALID_ARG,
       "Invalid Payload"},
      {"ownership REMOVE", Message::REMOVE, paths::device_ownership, &some_model, Result::INVALID_ARG,
       "Invalid verb"},
      {"periodic check SET while disabled", Message::SET, paths::periodic_check, &periodic, Result::UNAUTHORIZED,
       "Update is disabled!", true},
      {"check now while disabled", Message::SET, paths::check_now, nullptr, Result::UNAUTHORIZED,
       "Update is disabled!", true},
      {"download while disabled", Message::SET, paths::download, nullptr, Result::UNAUTHORIZED,
       "Update is disabled!", true},
  };
  // Adds up the broadcasts received so far on three paths. The listener keeps what it has
  // received, so the total is useful only as a difference between two moments.
  const auto event_count = [&] {
    auto& listener = host().listener();
    return listener.received_on(paths::channel).size() + listener.received_on(paths::periodic_check).size() +
           listener.received_on(paths::plugin_installer_status_changed).size();
  };
  // Remembers that updates are already off, so the switch happens at the first row that asks for
  // it and holds for the rows after it. An ordinary row placed below that point would run with
  // updates disabled too.
  bool disabled = false;
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    if (row.updates_disabled && !disabled) {
      disable_updates();
      // This broadcast arrives on its own time. Without the wait it could land between the two
      // event counts of this row and look like one caused by the refusal. Waiting for a count of 1
      // is enough because the rows before it are refusals, which broadcast nothing.
      ASSERT_TRUE(host().listener().wait_for(paths::periodic_check, 1)) << "the enable broadcasts its settings";
      disabled = true;
    }
    // The snapshots are taken anew for each row, after any switch to disabled, so a change is
    // pinned on the request that made it. Both GETs are still answered while updates are off.
    const auto channel_before = get(paths::channel).as<msg::Channel>();
    const auto periodic_before = get(paths::periodic_check).as<msg::PeriodicCheck>();
    const auto events_before = event_count();

    const auto result = send(row.verb, row.path, row.payload);
    EXPECT_EQ(result.code, row.code);
    // For a "*" row the exact wording belongs to the router, so the test asks only that some text
    // is there. An empty expected text is different: it is compared, and the answer must then be
    // empty too.
    if (row.text != "*") {
      EXPECT_EQ(result.text, row.text);
    } else {
      EXPECT_FALSE(result.text.empty());
    }

    EXPECT_TRUE(same(get(paths::channel).as<msg::Channel>(), channel_before));
    EXPECT_TRUE(same(get(paths::periodic_check).as<msg::PeriodicCheck>(), periodic_before));
    EXPECT_EQ(event_count(), events_before) << "a refusal broadcasts nothing";
  }
  // The refused channel name is answered with an empty text, so the log is where its reason can be
  // found.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Channel contains invalid characters! (Only use a-z, 0-9, _)\n"));
}

// The check ignores blanks around the name, but what is stored keeps them: "  beta_2 " passes as
// "beta_2" and is read back with its three blanks. A tab is not trimmed, so "\tbeta" is refused
// for an invalid character. An empty name passes, as does one made of blanks.
TEST_F(UpdatesHandlers, ChannelNamesAreCheckedTrimmedButStoredAsSent) {
  // `name` is the row's label and `channel` the channel name that is sent.
  struct name_case {
    const char* name;
    std::string channel;
    bool accepted;
  };
  const std::vector<name_case> cases{
      {"letters, digits, underscore", "beta_2", true},
      {"blanks around", "  beta_2 ", true},
      {"upper case", "Beta", false},
      {"hyphen", "beta-2", false},
      {"tab around", "\tbeta", false},
      {"empty", "", true},
      {"blanks only", "   ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = channel_named(c.channel);
    // Refused rows carry the password as well, so the log check after the loop covers both
    // outcomes.
    channel.set_password("s3cret-Pa55word");
    // Broadcasts pile up over the rows, so the wait has to be relative. The first accepted row
    // finds 0 and waits for 1, the second finds 1 and waits for 2. A fixed count of 1 would let
    // later rows go on before their own broadcast arrived.
    const auto before = host().listener().received_on(paths::channel).size();
    const auto result = set(paths::channel, &channel);
    EXPECT_EQ(result.code, c.accepted ? Result::SUCCESS : Result::INVALID_ARG);
    // A refused name stores and broadcasts nothing that the checks below could look at.
    if (!c.accepted) {
      EXPECT_EQ(result.text, "");
      continue;
    }
    ASSERT_TRUE(host().listener().wait_for(paths::channel, before + 1));
    // The broadcast repeats the request, empty host included, while the GET below returns the
    // stored channel with its host filled in. The two are therefore compared with different
    // things.
    EXPECT_TRUE(same(broadcasts<msg::Channel>(paths::channel).back(), channel)) << "the channel as received";
    const auto stored = get(paths::channel).as<msg::Channel>();
    // With an empty name the row shows that the SET is accepted and makes no statement about which
    // name is stored afterwards.
    if (!c.channel.empty()) {
      EXPECT_EQ(stored.name(), c.channel) << "blanks are kept";
    }
    EXPECT_EQ(stored.password(), "s3cret-Pa55word") << "GET answers the password as stored";
    EXPECT_FALSE(stored.pipeline_host().empty()) << "an empty host keeps the stored one";
  }
  EXPECT_TRUE(log_.matching("s3cret-Pa55word").empty()) << "the password never reaches a log line";
}

// The request alters four fields, and three of them must have no effect. Starting from false for
// both flags is required, because otherwise a flag that was already true could not show whether
// the SET had touched it.
TEST_F(UpdatesHandlers, APeriodicSetChangesOnlyDownloadAutomatically) {
  const auto before = get(paths::periodic_check).as<msg::PeriodicCheck>();
  ASSERT_FALSE(before.check_periodically());
  ASSERT_FALSE(before.download_automatically());
  msg::PeriodicCheck requested;
  requested.set_check_periodically(true);
  requested.set_interval_in_seconds(5);
  requested.set_download_automatically(true);
  requested.set_next_check_due_date("2030-01-01");
  EXPECT_EQ(set(paths::periodic_check, &requested).code, Result::SUCCESS);

  // Built from the earlier settings rather than from the request, so an interval of 5 or the 2030
  // due date slipping through would break the comparison.
  auto expected = before;
  expected.set_download_automatically(true);
  EXPECT_TRUE(same(get(paths::periodic_check).as<msg::PeriodicCheck>(), expected));
  // The broadcast carries the settings as they stand after the SET, not the request. It must be
  // checked before updates are disabled below, as that broadcasts on the same path and would
  // become the last entry.
  ASSERT_TRUE(host().listener().wait_for(paths::periodic_check, 1));
  EXPECT_TRUE(same(broadcasts<msg::PeriodicCheck>(paths::periodic_check).back(), expected));

  // GET works while updates are disabled; SET does not (the refusal table).
  disable_updates();
  EXPECT_EQ(get(paths::periodic_check).code, Result::SUCCESS);
}

// The answer follows the state the check leaves: a check that starts (also right after another)
// is SUCCESS; a system below the product's minimum version stops it.
TEST_F(UpdatesHandlers, CheckNowAnswersByTheStateAfterTheCheck) {
  // The check takes the system's build from `CurrentBuild` under this key, so rewriting the value
  // between requests is enough to make the same host count as supported or too old.
  const std::string version_key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  struct check_case {
    const char* system_build;
    std::int32_t code;
    std::string text;
  };
  // Build 22631 is accepted twice in a row to cover a check that follows another. Build 10240 is
  // too low, and its answer names the resulting state in parentheses.
  for (const auto& c : std::vector<check_case>{
           {"22631", Result::SUCCESS, ""},
           {"22631", Result::SUCCESS, ""},
           {"10240", Result::FAULTED, "Pipeline is not in a valid state (UNSUPPORTED_OS_ERROR)"}}) {
    SCOPED_TRACE(c.system_build);
    ASSERT_TRUE(norv::util::registry::set_registry_string(version_key, "CurrentBuild", c.system_build, true));
    const auto result = set(paths::check_now);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.text, c.text);
  }
}

// Reset runs before purge, and the checks after the loop depend on that order: they describe what
// a purge leaves, with NEXT empty and CURRENT still in place.
TEST_F(UpdatesHandlers, ResetAndPurgeRefreshTheSupportedDevices) {
  const std::filesystem::path devices = norv::paths::devices_json_path();
  for (const char* path : {paths::reset, paths::purge}) {
    SCOPED_TRACE(path);
    // With the file gone, the fixture device can be found again only if this very request wrote
    // the file. A file that is still missing reads as "" and fails the search instead of stopping
    // the test.
    std::filesystem::remove(devices);
    EXPECT_EQ(set(path).code, Result::SUCCESS);
    EXPECT_NE(norv::filesystem::read_file(devices.string()).value_or("").find(host::kFixtureDevice),
              std::string::npos);
  }
  EXPECT_EQ(get(paths::next_info).as<msg::Depository>().build_id(), "") << "the purge dropped NEXT";
  EXPECT_EQ(get(paths::info).as<msg::Depository>().build_id(), host::kCurrentBuild);
}

// The two depositories are read first and serve as the reference: each depot list must agree with
// its depository, entry by entry and in the same order.
TEST_F(UpdatesHandlers, DepositoriesAndDepotListsComeFromThePipeline) {
  const auto current = get(paths::info).as<msg::Depository>();
  const auto next = get(paths::next_info).as<msg::Depository>();
  EXPECT_EQ(current.build_id(), host::kCurrentBuild);
  EXPECT_EQ(next.build_id(), host::kNextBuild);

  for (const bool is_next : {false, true}) {
    SCOPED_TRACE(is_next ? "next" : "current");
    const auto& depository = is_next ? next : current;
    const auto list = get(is_next ? paths::next_depots : paths::depots).as<msg::DepotList>();
    ASSERT_EQ(list.depot_size(), depository.depots_size());
    // Guards the loop below, which would pass without checking anything if the list were empty.
    ASSERT_GT(list.depot_size(), 1);
    for (int i = 0; i < list.depot_size(); ++i) {
      const auto& info = list.depot(i);
      const auto& depot = depository.depots(i);
      EXPECT_EQ(info.name(), depot.name());
      EXPECT_EQ(info.state(), depot.state());
      EXPECT_EQ(info.local_folder(), depot.local_folder());
      // A depot entry gets its build from the depository that holds it, so the comparison is with
      // `depository` and not with `depot`.
      EXPECT_EQ(info.build_id(), depository.build_id());
      // The depot must have files of its own, or finding none in the CURRENT list would prove
      // nothing.
      ASSERT_GT(depot.files_size(), 0);
      if (is_next) {
        // The form with both end iterators also compares lengths, so a list that is merely a
        // prefix of the depot's files fails.
        EXPECT_TRUE(std::equal(info.files().begin(), info.files().end(), depot.files().begin(), depot.files().end()));
      } else {
        EXPECT_EQ(info.files_size(), 0) << "the CURRENT list carries no files";
      }
    }
  }
  const auto status = get(paths::status).as<msg::Status>();
  EXPECT_NE(status.state(), msg::Status::INVALID);
}

// The answer is the request filled in: the files asked for stay in front and the depot's four
// follow, five in all. The build sent along is overwritten with that of CURRENT, where D1 is
// looked up.
TEST_F(UpdatesHandlers, DepotInfoAppendsTheDepotsFilesToThoseRequested) {
  auto requested = depot_named("D1");
  requested.add_files("asked/first.txt");
  requested.set_build_id("ignored");
  const auto info = get(paths::depot_info, &requested).as<msg::Depot_Info>();
  EXPECT_EQ(info.name(), "D1");
  EXPECT_EQ(info.state(), msg::Depot::PRESENT);
  EXPECT_EQ(info.local_folder(), host::depot_folder(host::kCurrentBuild, "D1").string());
  EXPECT_EQ(info.build_id(), host::kCurrentBuild);
  EXPECT_EQ(std::vector<std::string>(info.files().begin(), info.files().end()),
            (std::vector<std::string>{"asked/first.txt", "a.txt", "sub/b.txt", "images/a.png", "packed.txt"}));
  // The expected line gives the state as a number, not by name.
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "updates_endpoint_impl::on_depot_info() {depot = D1 name = D1 state = 8}\n"));
}

// The report fills the nested key message as well as the plain fields, so a rebroadcast that
// copied fields one by one and missed some would be noticed.
TEST_F(UpdatesHandlers, AStatusReportIsRebroadcastOnceUnchanged) {
  PluginInstallerStatus report;
  report.set_integration_guid("{5B0F1E2A-0000-4C3D-9E8F-112233445566}");
  report.set_installer_status(PluginInstallerStatus::PLUGIN_INSTALL_FAILED);
  report.set_installer_error("disk full");
  report.set_operation(PluginInstallerStatus::UPDATE);
  report.mutable_validation_key()->set_path("C:\\keys\\a.key");
  const auto result = set(paths::plugin_installer_status, &report);
  EXPECT_EQ(result.code, Result::SUCCESS);
  ASSERT_TRUE(host().listener().wait_for(paths::plugin_installer_status_changed, 1));
  // A second report shows that no further copy of the first is on its way.
  PluginInstallerStatus second;
  second.set_integration_guid("second");
  ASSERT_EQ(set(paths::plugin_installer_status, &second).code, Result::SUCCESS);
  ASSERT_TRUE(host().listener().wait_for(paths::plugin_installer_status_changed, 2));
  const auto seen = broadcasts<PluginInstallerStatus>(paths::plugin_installer_status_changed);
  // A duplicate of the first report would either make the size three or take the place of `second`
  // at index 1, so the size and the order are both checked.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(same(seen[0], report));
  EXPECT_TRUE(same(seen[1], second));
}

TEST_F(UpdatesHandlers, BackendStartResetsOnlyTheKeyStatus) {
  const auto state_before = get(paths::status).as<msg::Status>().state();
  // The test rests on the state staying as it was, which it expects for a start in some state
  // other than FEATURE_KEYS_AVAILABLE. It stops here if the host starts in that one.
  ASSERT_NE(state_before, msg::Status::FEATURE_KEYS_AVAILABLE);
  // A broadcast has no answer to wait for, so the two log lines tell when the endpoint has handled
  // it. Reading the state sooner could compare it before anything had happened.
  norv::router::send_broadcast(paths::backend_started, nullptr, nullptr);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return log_.contains(spdlog::level::info, "Received notification that agent is started!\n"); }));
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return log_.contains(spdlog::level::info, "Received request to reset keys status...\n"); }));
  EXPECT_EQ(get(paths::status).as<msg::Status>().state(), state_before);

  const auto automatic = get(paths::auto_update_needed).as<google::protobuf::BoolValue>();
  EXPECT_FALSE(automatic.value()) << "no update is ready";
}

TEST_F(UpdatesHandlers, DeviceOwnershipReadsAndWritesTheStore) {
  // A model the store never saw counts as owned; only velan_owned is answered.
  auto unseen = model("never-seen-model", false);
  // The question says false and the answer says true, so the value comes from the store's default
  // for an unknown model and not from the request.
  auto answer_unseen = get(paths::device_ownership, &unseen).as<DeviceOwnership>();
  EXPECT_EQ(answer_unseen.model_id(), "never-seen-model");
  EXPECT_TRUE(answer_unseen.velan_owned());

  const auto written = model("written-model", false);
  EXPECT_EQ(set(paths::device_ownership, &written).code, Result::SUCCESS);
  auto asked = model("written-model", true);
  EXPECT_FALSE(get(paths::device_ownership, &asked).as<DeviceOwnership>().velan_owned());
  const auto file = norv::paths::cross_supported_devices_path();
  // The search includes the blank after the colon, so it depends on how the file is formatted as
  // well as on the value.
  EXPECT_NE(norv::filesystem::read_file(file).value_or("").find("\"written-model\": false"), std::string::npos);

  // A write that fails: the file's place is taken by a folder. The value still holds in memory.
  std::filesystem::remove(file);
  // The file has to be removed first, because a folder cannot be created where a file of that name
  // exists.
  std::filesystem::create_directories(file);
  const auto unwritten = model("unwritten-model", false);
  const auto failed = set(paths::device_ownership, &unwritten);
  EXPECT_EQ(failed.code, Result::FAULTED);
  EXPECT_EQ(failed.text, "Failed to write device ownership");
  auto asked_again = model("unwritten-model", true);
  // FAULTED here speaks of the file alone. An unknown model would be answered as owned, so the
  // false shows that the store took the value before the write failed.
  EXPECT_FALSE(get(paths::device_ownership, &asked_again).as<DeviceOwnership>().velan_owned());
}

// A file that is there but cannot be read, or that holds no object, is never written over: the
// SET answers FAULTED and logs why. A file written after that reads again once repaired.
TEST_F(UpdatesHandlers, DeviceOwnershipSetLeavesAFileItCannotReadAsItIs) {
  const auto file = norv::paths::cross_supported_devices_path();
  // `write_file` is given a path relative to the test's system root, hence the conversion from the
  // full path.
  const auto put = [&](const std::string& text) {
    root_.write_file(std::filesystem::relative(file, root_.path()), text);
  };
  // Rows of file content and the start of the log line it should cause. In the nesting row the 64
  // arrays sit inside the outer object, which makes 65 levels. 1e999 is well-formed JSON, but a
  // double ends near 1.8e308.
  const struct {
    const char* what;
    std::string text;
    const char* line;
  } cases[] = {
      {"not JSON", R"({"kept-model": fal)",
       "Failed to read the device ownership file; it is left as it is.\n"},
      {"nested one level too deep",
       R"({"kept-model": false, "x": )" + std::string(64, '[') + std::string(64, ']') + "}",
       "Failed to read the device ownership file; it is left as it is.\n"},
      {"a number beyond a double", R"({"kept-model": false, "x": 1e999})",
       "Failed to read the device ownership file; it is left as it is.\n"},
      // Last: it loads, so the store counts as loaded afterwards.
      {"an array where the object belongs", R"([{"kept-model": false}])",
       "The device ownership file holds no object; it is left as it is: "},
  };
  const auto changed = model("changed-model", true);
  for (const auto& c : cases) {
    put(c.text);
    // A capture for each row is needed because the first three expect the same line, and one left
    // by an earlier row would otherwise satisfy the check.
    testing_support::LogCapture log;
    const auto refused = set(paths::device_ownership, &changed);
    EXPECT_EQ(refused.code, Result::FAULTED) << c.what;
    EXPECT_EQ(refused.text, "Failed to read device ownership") << c.what;
    // Compared as a prefix, since the line for the array goes on after its colon.
    EXPECT_TRUE(log.contains_prefix(spdlog::level::err, c.line)) << c.what;
    EXPECT_EQ(norv::filesystem::read_file(file).value_or(""), c.text) << c.what;
    // Counts the entries of the file's folder. The one expected is the file itself, so a temporary
    // or backup copy left behind would raise the count to 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << c.what << ": no other file was written beside it";
  }

  // Repaired, the file loads at the next SET, which keeps its answers. (The array did load; the
  // endpoint's stop would mark the store unloaded like this.)
  put(R"({"kept-model": false})");
  norv::installer::get_device_ownership().invalidate();
  EXPECT_EQ(set(paths::device_ownership, &changed).code, Result::SUCCESS);
  // Asked with true, and a model missing from the store would also be answered true, so false can
  // come only from the repaired file.
  auto kept = model("kept-model", true);
  EXPECT_FALSE(get(paths::device_ownership, &kept).as<DeviceOwnership>().velan_owned());
  // The SET was for another model, so finding this entry shows that the write kept what had been
  // loaded instead of replacing the file with the new value alone.
  EXPECT_NE(norv::filesystem::read_file(file).value_or("").find("\"kept-model\": false"), std::string::npos);
}

// No host is started here, since the function under test is static and looks at running processes.
// `tools_` borrows `root_` from the base class, which is built before it and destroyed after it,
// so the tools are ended while their folder still exists.
class FirmwareTool : public UpdatesEndpointTest {
 protected:
  void run(const std::string& name) { tools_.start(name); }
  idle_firmware_tools tools_{root_};
};

// `run` returns once a process snapshot lists the tool, so the false after "dornavel.exe" means
// the name was rejected and not that the process was late. That tool is still running when
// "Dornavel34.exe" starts, so the change to true is due to the second name.
TEST_F(FirmwareTool, OnlyTheToolsExactNamesCount) {
  EXPECT_FALSE(updates_endpoint_impl::_is_firmware_update_in_progress());
  run("dornavel.exe");  // the name in other letter case
  EXPECT_FALSE(updates_endpoint_impl::_is_firmware_update_in_progress());
  run("Dornavel34.exe");
  EXPECT_TRUE(updates_endpoint_impl::_is_firmware_update_in_progress());
}

}  // namespace
}  // namespace norv::updates::testing

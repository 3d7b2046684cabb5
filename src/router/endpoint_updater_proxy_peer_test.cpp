// The updater proxy against `updater-standin` run as a separate process from a signed (or
// unsigned) copy of the program: who the proxy accepts as the updater service, and a status
// report that reaches the service's journal through the real pipe.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/feature_flags/features.h"
#include "router/updater_message_id.h"
#include "router/updater_proxy_test_support.h"
#include "standins/journal.h"
#include "standins/named_pipe.h"
#include "standins/spawn.h"
#include "testing/pki/signing_fixtures.h"
#include "win/processes.h"
#include "win/waits.h"

namespace norv::router::testing {
namespace {

namespace fs = std::filesystem;
namespace pki = testing_support::pki;

// An updater-standin process started from a copy of the program signed by `signers`, serving
// the updater pipe with the default script (ready at once, echo replies). `launcher`, when
// given, runs the copy (its first element is the program); the ready file and the script go
// into `work_folder` (the copy's folder when empty).
class standin_process {
 public:
  standin_process(const fs::path& copy, const std::vector<pki::Credential>& signers,
                  const std::vector<std::string>& launcher = {}, const fs::path& work_folder = {}) {
    pki::install_signed_program(UPDATER_STANDIN, copy, signers);
    const fs::path folder = work_folder.empty() ? copy.parent_path() : work_folder;
    const fs::path ready = folder / "standin.ready";
    const fs::path script = folder / "script.json";
    std::ofstream(script) << nlohmann::json{{"pipe", kUpdaterPipe}, {"ready_file", ready.string()}}.dump();
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    std::vector<std::string> arguments(launcher.begin(), launcher.end());
    fs::path program = copy;
    if (!launcher.empty()) {
      program = launcher.front();
      arguments.erase(arguments.begin());
      arguments.push_back(copy.string());
    }
    arguments.push_back(script.string());
    if (!standins::spawn(program, arguments, {}, &process_)) throw std::runtime_error("spawn failed");
    if (!testing_support::WaitUntil([&] { return fs::exists(ready); })) throw std::runtime_error("stand-in not ready");
  }
  ~standin_process() {
    win::TerminateProcess(process_.hProcess, 1);
    win::WaitForSingleObject(process_.hProcess, 20'000);
    win::CloseHandle(process_.hThread);
    win::CloseHandle(process_.hProcess);
  }

 private:
  win::PROCESS_INFORMATION process_{};
};

// Envelopes of the stand-in process's journal that came from the proxy with a message id.
std::vector<nlohmann::json> journaled_requests() {
  std::vector<nlohmann::json> found;
  for (auto& line : standins::journal::read("updater.jsonl"))
    if (!line.value("msg_id", std::string()).empty()) found.push_back(std::move(line));
  return found;
}

// Who serves the pipe and under which settings, and whether the proxy must talk to it.
struct peer_case {
  const char* name;
  std::vector<pki::Credential> (*signers)(const pki::SigningFixtures&);
  bool check_signer;   // the flag "llc_check"
  bool open_folder;    // the pipe's folder is made writable by the group
  bool accepted;
};

class UpdaterPeerTest : public UpdaterProxyTest, public ::testing::WithParamInterface<peer_case> {
 protected:
  void SetUp() override {
    UpdaterProxyTest::SetUp();
    pki::SigningFixtures::shared().trust_ca(root_.path());
    norv::util::feature_flags::features::create_if_absent().set("llc_check", GetParam().check_signer);
  }
  void TearDown() override {
    UpdaterProxyTest::TearDown();
    norv::util::feature_flags::features::destroy();
  }
};

TEST_P(UpdaterPeerTest, OnlyATrustedServiceReceivesTheStatusReport) {
  const peer_case& c = GetParam();
  standin_process standin(root_ / "Program Files/Norrvale/updater-standin", c.signers(pki::SigningFixtures::shared()));
  if (c.open_folder) {
    ASSERT_EQ(::chmod(standins::pipe::socket_path(kUpdaterPipe).parent_path().c_str(), 0770), 0);
  }
  start_proxy(fast(std::chrono::milliseconds(c.accepted ? 10000 : 1000)));
  norv::protocol::integrations::PluginInstallerStatus status;
  status.set_integration_guid("{guid-2}");
  const auto done = result_of(post(Message::SET, kStatusPath, &status));
  ASSERT_TRUE(done);
  if (c.accepted) {
    EXPECT_EQ(done->result_code(), Result::SUCCESS);
    const auto requests = journaled_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], kStatusPath);
    EXPECT_TRUE(parse_updater_message_id(requests[0]["msg_id"].get<std::string>()));
  } else {
    EXPECT_EQ(done->result_code(), Result::UNREACHABLE);
    EXPECT_TRUE(journaled_requests().empty()) << "an untrusted service received a request";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, UpdaterPeerTest,
    ::testing::Values(
        peer_case{"signed_by_the_maker", [](const pki::SigningFixtures& f) { return std::vector{f.norrvale}; }, true,
                  false, true},
        peer_case{"unsigned", [](const pki::SigningFixtures&) { return std::vector<pki::Credential>{}; }, true, false,
                  false},
        peer_case{"another_publisher", [](const pki::SigningFixtures& f) { return std::vector{f.other_publisher}; },
                  true, false, false},
        peer_case{"unsigned_with_the_signer_check_off",
                  [](const pki::SigningFixtures&) { return std::vector<pki::Credential>{}; }, false, false, true},
        peer_case{"open_folder_with_the_signer_check_off",
                  [](const pki::SigningFixtures&) { return std::vector<pki::Credential>{}; }, false, true, false},
        peer_case{"open_folder_even_when_signed",
                  [](const pki::SigningFixtures& f) { return std::vector{f.norrvale}; }, true, true, false}),
    [](const ::testing::TestParamInfo<peer_case>& info) { return std::string(info.param.name); });

// A service run by another local user, from a folder of its own, is refused even with the
// signer check off: another user's pipe is never the product's.
TEST_F(UpdaterProxyTest, ServiceOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as a second uid";
  constexpr uid_t kNobody = 65534;
  norv::util::feature_flags::features::create_if_absent().set("llc_check", false);
  char folder_template[] = "/tmp/nr-upd-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const fs::path pipes = folder / "pipes";
  fs::create_directories(pipes);
  ASSERT_EQ(::chown(pipes.c_str(), kNobody, kNobody), 0);
  ::setenv("NORV_PIPE_DIR", pipes.c_str(), 1);
  {
    standin_process standin(folder / "updater-standin", {pki::SigningFixtures::shared().norrvale},
                            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, pipes);
    start_proxy(fast(std::chrono::milliseconds(500)));
    const auto done = result_of(post(Message::SET, kStatusPath));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->result_code(), Result::UNREACHABLE);
    EXPECT_FALSE(log_.matching("may be written by other users").empty());
    router::instance()->perform_shutdown();
    started_ = false;
  }
  ::unsetenv("NORV_PIPE_DIR");
  fs::remove_all(folder);
  norv::util::feature_flags::features::destroy();
}

}  // namespace
}  // namespace norv::router::testing

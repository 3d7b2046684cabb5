#include "ipc/local_connection/peer_check.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "standins/named_pipe.h"
#include "standins/spawn.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/files.h"
#include "win/named_pipes.h"
#include "win/processes.h"
#include "win/waits.h"

namespace norv::local_connection {
namespace {

namespace fs = std::filesystem;
namespace pki = testing_support::pki;

// A pipe-echo-peer process serving the pipe "peer", started from a copy of the program (signed
// by the given signers), and the client end of one connection to it.
class PeerProcess {
 public:
  // `launcher` runs the copy (its first element is the program); the peer writes its ready file
  // into `ready_folder` (the copy's folder when empty).
  PeerProcess(const fs::path& copy, const std::vector<pki::Credential>& signers,
              const std::vector<std::string>& launcher = {}, const fs::path& ready_folder = {}) {
    pki::install_signed_program(PIPE_ECHO_PEER, copy, signers);
    const fs::path ready = (ready_folder.empty() ? copy.parent_path() : ready_folder) / "peer.ready";
    fs::remove(ready);
    std::vector<std::string> arguments(launcher.begin(), launcher.end());
    fs::path program = copy;
    if (!launcher.empty()) {
      program = launcher.front();
      arguments.erase(arguments.begin());
      arguments.push_back(copy.string());
    }
    for (const char* argument : {"peer", "--ready"}) arguments.push_back(argument);
    arguments.push_back(ready.string());
    if (!standins::spawn(program, arguments, {}, &process_)) throw std::runtime_error("spawn failed");
    if (!testing_support::WaitUntil([&] { return fs::exists(ready); })) {
      Release();
      throw std::runtime_error("peer not ready");
    }
    pipe = win::CreateFileA("\\\\.\\pipe\\peer", win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                            win::OPEN_EXISTING, win::FILE_FLAG_OVERLAPPED, nullptr);
  }
  ~PeerProcess() { Release(); }

  // Kills the peer and waits until it is gone.
  void End() {
    if (ended_) return;
    ended_ = true;
    win::TerminateProcess(process_.hProcess, 1);
    win::WaitForSingleObject(process_.hProcess, 20'000);
    win::DWORD code = 0;
    win::GetExitCodeProcess(process_.hProcess, &code);
  }

  std::uint32_t Pid() const { return process_.dwProcessId; }

  win::HANDLE pipe = win::INVALID_HANDLE_VALUE;

 private:
  void Release() {
    if (pipe != win::INVALID_HANDLE_VALUE) win::CloseHandle(pipe);
    pipe = win::INVALID_HANDLE_VALUE;
    End();
    win::CloseHandle(process_.hThread);
    win::CloseHandle(process_.hProcess);
  }

  win::PROCESS_INFORMATION process_{};
  bool ended_ = false;
};

std::int64_t NowAsTicksSince1970() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

class PeerCheckTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { pki::SigningFixtures::shared().trust_ca(root_.path()); }
  const pki::SigningFixtures& signers_ = pki::SigningFixtures::shared();
};

// One signing case: who signed the peer's executable, and whether that is the maker.
struct SigningCase {
  const char* name;
  std::vector<pki::Credential> (*signers)(const pki::SigningFixtures&);
  bool is_signed;
};

class PeerSigningTest : public PeerCheckTest, public ::testing::WithParamInterface<SigningCase> {};

TEST_P(PeerSigningTest, OnlyAPeerSignedByTheMakerPassesTheSignerCheck) {
  const SigningCase& c = GetParam();
  PeerProcess peer(root_ / "Program Files/Updater/peer.exe", c.signers(signers_));
  ASSERT_NE(peer.pipe, win::INVALID_HANDLE_VALUE);
  // The numbered modes as any caller passes them: 0 accepts, 1 asks for the signature, and every
  // other number rejects the server.
  const struct {
    std::uint32_t mode;
    bool accepted;
  } modes[] = {{0, true}, {1, c.is_signed}, {2, false}, {3, false}, {0x7FFFFFFF, false}, {0xFFFFFFFF, false}};
  for (const auto& m : modes)
    EXPECT_EQ(VerifyServer(static_cast<ServerVerification>(m.mode), peer.pipe, PipeSide::Server), m.accepted)
        << "mode " << m.mode;
  // The peer runs as this user: the user check alone passes it, signed or not.
  EXPECT_TRUE(VerifyServer(ServerVerification::PeerUser, peer.pipe, PipeSide::Server));
  const RemoteInfo remote = CollectRemoteInfo(peer.pipe, PipeSide::Server);
  EXPECT_EQ(remote.pid, peer.Pid());
  EXPECT_EQ(remote.path, root_ / "Program Files/Updater/peer.exe");
  EXPECT_EQ(remote.isSigned, c.is_signed);
}

INSTANTIATE_TEST_SUITE_P(
    Signers, PeerSigningTest,
    ::testing::Values(
        SigningCase{"maker", [](const pki::SigningFixtures& f) { return std::vector{f.norrvale}; }, true},
        SigningCase{"unsigned", [](const pki::SigningFixtures&) { return std::vector<pki::Credential>{}; }, false},
        SigningCase{"name_differing_in_case",
                    [](const pki::SigningFixtures& f) { return std::vector{f.lowercase_name}; }, false},
        SigningCase{"another_publisher",
                    [](const pki::SigningFixtures& f) { return std::vector{f.other_publisher}; }, false},
        SigningCase{"two_signer_infos",
                    [](const pki::SigningFixtures& f) { return std::vector{f.norrvale, f.norrvale_second}; },
                    false},
        SigningCase{"untrusted_chain", [](const pki::SigningFixtures& f) { return std::vector{f.untrusted}; },
                    false}),
    [](const ::testing::TestParamInfo<SigningCase>& info) { return std::string(info.param.name); });

TEST_F(PeerCheckTest, PeerRecordsCarryTheProcessStartTime) {
  const std::int64_t before = NowAsTicksSince1970();
  PeerProcess peer(root_ / "peer.exe", {signers_.norrvale});
  const std::int64_t after = NowAsTicksSince1970();
  const ProcessInfo info = GetPeerProcessInfo(peer.pipe, PipeSide::Server);
  ASSERT_TRUE(info.valid);
  EXPECT_EQ(info.pid, peer.Pid());
  // The kernel gives the boot time in whole seconds, so the start time is good to a second.
  constexpr std::int64_t kSecond = 10'000'000;
  EXPECT_GE(info.startTime, before - 2 * kSecond);
  EXPECT_LE(info.startTime, after + 2 * kSecond);
  EXPECT_FALSE(GetPeerProcessInfo(peer.pipe, static_cast<PipeSide>(7)).valid);
}

TEST_F(PeerCheckTest, ImagePathOf260BytesOrMoreIsUnknownAndFailsTheSignerCheck) {
  fs::path copy = root_.path();
  while (copy.native().size() < 250) copy /= std::string(60, 'd');
  copy /= "peer.exe";
  ASSERT_GE(copy.native().size(), 260u);
  PeerProcess peer(copy, {signers_.norrvale});
  ASSERT_NE(peer.pipe, win::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(VerifyServer(ServerVerification::Signer, peer.pipe, PipeSide::Server));
  const RemoteInfo remote = CollectRemoteInfo(peer.pipe, PipeSide::Server);
  EXPECT_EQ(remote.pid, peer.Pid());
  EXPECT_TRUE(remote.startTime.has_value());
  ASSERT_TRUE(remote.path.has_value());
  EXPECT_TRUE(remote.path->empty());
  EXPECT_FALSE(remote.isSigned);
}

TEST_F(PeerCheckTest, APeerThatIsGoneIsAcceptedOnlyWithoutVerification) {
  PeerProcess peer(root_ / "peer.exe", {signers_.norrvale});
  ASSERT_NE(peer.pipe, win::INVALID_HANDLE_VALUE);
  peer.End();
  EXPECT_FALSE(GetPeerProcessInfo(peer.pipe, PipeSide::Server).valid);
  EXPECT_TRUE(VerifyServer(ServerVerification::None, peer.pipe, PipeSide::Server));
  EXPECT_FALSE(VerifyServer(ServerVerification::Signer, peer.pipe, PipeSide::Server));
  const RemoteInfo remote = CollectRemoteInfo(peer.pipe, PipeSide::Server);
  EXPECT_FALSE(remote.pid.has_value());
  EXPECT_FALSE(remote.path.has_value());
  EXPECT_FALSE(remote.isSigned);
}

// A signed peer run by another local user is not the product, whatever its signature says.
TEST_F(PeerCheckTest, PeerOfAnotherUserFailsTheSignerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  constexpr uid_t kNobody = 65534;
  char folder_template[] = "/tmp/nr-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const fs::path pipes = folder / "pipes";
  fs::create_directories(pipes);
  ASSERT_EQ(::chown(pipes.c_str(), kNobody, kNobody), 0);
  ::setenv("NORV_PIPE_DIR", pipes.c_str(), 1);
  {
    PeerProcess peer(folder / "peer.exe", {signers_.norrvale},
                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, pipes);
    ASSERT_NE(peer.pipe, win::INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CollectRemoteInfo(peer.pipe, PipeSide::Server).isSigned) << "the signature itself is good";
    EXPECT_FALSE(VerifyServer(ServerVerification::Signer, peer.pipe, PipeSide::Server));
    EXPECT_FALSE(VerifyServer(ServerVerification::PeerUser, peer.pipe, PipeSide::Server));
  }
  // A folder that another user owns could hold a socket that user planted.
  EXPECT_FALSE(PipeFolderIsPrivate("peer"));
  ::unsetenv("NORV_PIPE_DIR");
  fs::remove_all(folder);
}

// Only a folder of root or of this user, which neither group nor others may write, is trusted to
// hold the pipe; a folder that does not exist yet holds no socket at all.
TEST_F(PeerCheckTest, PipeFolderMustBelongToUsAndBeClosedToOthers) {
  const fs::path folder = standins::pipe::socket_path("probe").parent_path();
  fs::remove_all(folder);
  EXPECT_TRUE(PipeFolderIsPrivate("probe"));
  fs::create_directories(folder);
  for (const auto& [mode, is_private] : std::vector<std::pair<mode_t, bool>>{
           {0700, true}, {0755, true}, {0770, false}, {0707, false}, {0777, false}}) {
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    EXPECT_EQ(PipeFolderIsPrivate("probe"), is_private) << std::oct << mode;
  }
}

}  // namespace
}  // namespace norv::local_connection

// scripts/install-deps through its own entry, run by bash as the scripts that build run it, while
// another process holds a lock the package manager takes (an fcntl lock, as apt-get and dpkg take
// them). Nothing is installed: dpkg-query and apt-get are found first on PATH as stand-ins (apt-get
// only says it ran, and whether the lock was still held then), and the locks are files of the
// test's own, named by NORV_PACKAGE_LOCKS. This process holds the lock, so the script names it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scripts/session_locales.h"
#include "testing/script_process.h"
#include "testing/temp_system_root.h"

namespace install_deps_testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Far more than the script needs once the lock is free, on a busy machine.
constexpr seconds kScriptLimit{60};
constexpr const char* kWaiting = "install-deps: waiting up to ";

// An fcntl write lock on a whole file, held by this process until released or destroyed.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd_, F_SETLK, &whole), 0) << "cannot lock " << file;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class InstallDepsTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    SystemRootTest::SetUp();
    fakes_ = root_ / "fakes";
    fs::create_directory(fakes_);
    // apt-get says (on stderr: the script sends the install's standard output nowhere) that it
    // ran, and whether the test still held the lock then: the test removes the marker first.
    const std::string marker = held_marker().string();
    write_fake("apt-get",
               "echo \"apt-get ran: $*\" >&2\n"
               "if [ -e '" +
                   marker + "' ]; then echo 'apt-get ran while the lock was held' >&2; fi\n");
    write_fake("sudo", "exec \"$@\"\n");
    for (const char* lock : {"lock-frontend", "lists-lock"}) std::ofstream(root_ / lock);
  }

  void write_fake(const std::string& name, const std::string& body) {
    testing_support::write_shell_program(fakes_ / name, body);
  }
  // dpkg-query says every package is installed, or that none is.
  void packages_installed(bool installed) {
    write_fake("dpkg-query", installed ? "printf 'install ok installed'\n" : "exit 1\n");
  }
  fs::path held_marker() const { return root_ / "held"; }

  std::unique_ptr<testing_support::ScriptProcess> start(const std::map<std::string, std::string>& more = {}) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> environment{
        {"PATH", fakes_.string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"NORV_PACKAGE_LOCKS", (root_ / "lock-frontend").string() + " " + (root_ / "lists-lock").string()}};
    environment.insert(more.begin(), more.end());
    return std::make_unique<testing_support::ScriptProcess>(
        std::vector<std::string>{"/bin/bash", NORV_INSTALL_DEPS_SCRIPT}, environment, root_.path());
  }

  fs::path fakes_;
};

// With every package present it only checks: held locks do not matter, and it says nothing. With a
// package missing it waits, saying once for which lock and whose process, and goes on to apt-get
// (update, then install) once the lock is free; never while it is held.
TEST_F(InstallDepsTest, WaitsForAHeldPackageManagerLockAndGoesOnOnceItIsFree) {
  HeldLock lock(root_ / "lists-lock");
  std::ofstream(held_marker()) << "";

  packages_installed(true);
  auto nothing_to_do = start();
  EXPECT_EQ(nothing_to_do->wait_for_exit(kScriptLimit), 0);
  EXPECT_EQ(nothing_to_do->output(), "");

  packages_installed(false);
  auto script = start();
  const std::optional<std::string> waiting = script->wait_for_line(kWaiting, kScriptLimit);
  ASSERT_TRUE(waiting) << script->output();
  EXPECT_NE(waiting->find((root_ / "lists-lock").string() + " is held by process " +
                          std::to_string(::getpid()) + " ("),
            std::string::npos)
      << *waiting;
  fs::remove(held_marker());
  lock.release();

  EXPECT_EQ(script->wait_for_exit(kScriptLimit), 0) << script->output();
  const std::string& output = script->output();
  EXPECT_NE(output.find("apt-get ran: -o DPkg::Lock::Timeout="), std::string::npos) << output;
  const std::size_t update = output.find(" update -qq\n");
  const std::size_t install = output.find(" install -y -qq --no-install-recommends build-essential ");
  EXPECT_NE(update, std::string::npos) << output;
  EXPECT_NE(install, std::string::npos) << output;
  EXPECT_LT(update, install) << output;
  EXPECT_EQ(output.find("while the lock was held"), std::string::npos) << output;
  EXPECT_EQ(output.find(kWaiting), output.rfind(kWaiting)) << "said more than once: " << output;
}

// Past its bound (NORV_PACKAGE_LOCK_WAIT seconds) it gives up without running apt-get, with a line
// that names the holder and says what to do.
TEST_F(InstallDepsTest, PastItsBoundItFailsSayingWhatToDo) {
  HeldLock lock(root_ / "lock-frontend");
  std::ofstream(held_marker()) << "";
  packages_installed(false);

  auto script = start({{"NORV_PACKAGE_LOCK_WAIT", "1"}});
  EXPECT_EQ(script->wait_for_exit(kScriptLimit), 1) << script->output();
  const std::string& output = script->output();
  EXPECT_NE(output.find("install-deps: the package manager is still busy after 1 s (" +
                        (root_ / "lock-frontend").string() + " is held by process " +
                        std::to_string(::getpid()) + " ("),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("let that install finish (or end it), then run the command again"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("apt-get ran"), std::string::npos) << output;
}

// The bound is a decimal number of seconds, leading zeros and all, up to a day; anything else is
// refused with the script's own line before any wait or apt-get. Alike in every locale: in German,
// a bracket's 0-9 takes superscript, Arabic-Indic and full-width digits (each given here in UTF-8),
// which bash's arithmetic then refused with an error of its own (exit status 1). Each session's run
// checks its packages first (a second or so in all), so the bounds that only plain digits and
// blanks spell are read in the first session (C) alone.
TEST_F(InstallDepsTest, ItsBoundIsADecimalNumberOfSecondsUpToADay) {
  HeldLock lock(root_ / "lock-frontend");
  packages_installed(false);
  const struct {
    const char* bound;
    const char* seconds;  // as the script reads it; null when refused
    bool every_locale = false;
  } cases[] = {
      {"08", "8"},
      {"010", "10", true},
      {"0000000000000000000000012", "12"},
      {"86400", "86400"},
      {"86401", nullptr},
      {"9223372036854775807", nullptr},
      {"99999999999999999999", nullptr},
      {"-1", nullptr},
      {"1e3", nullptr},
      {" 5", nullptr},
      {"5s", nullptr},
      {"\u00b2", nullptr, true},
      {"\u0663", nullptr, true},
      {"\uff13", nullptr, true},
      {"1\u00b2", nullptr, true},
  };
  const std::vector<script_testing::Session> sessions = script_testing::locale_sessions(root_ / "locales");
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.what);
    for (const auto& c : cases) {
      if (!c.every_locale && &session != &sessions.front()) continue;
      SCOPED_TRACE(c.bound);
      std::map<std::string, std::string> environment = session.environment;
      environment["NORV_PACKAGE_LOCK_WAIT"] = c.bound;
      auto script = start(environment);
      if (c.seconds != nullptr) {
        const std::optional<std::string> waiting = script->wait_for_line(kWaiting, kScriptLimit);
        ASSERT_TRUE(waiting) << script->output();
        EXPECT_EQ(waiting->rfind(std::string(kWaiting) + c.seconds + " s for another package install: ", 0),
                  0u)
            << *waiting;
        continue;
      }
      EXPECT_EQ(script->wait_for_exit(kScriptLimit), 2) << script->output();
      EXPECT_EQ(script->output(),
                "install-deps: NORV_PACKAGE_LOCK_WAIT must be a whole number of seconds from 0 to 86400\n");
    }
  }
}

// This process's name, as /proc/<pid>/comm gives it to other processes, set for one test and put
// back after it.
class ProcessName {
 public:
  explicit ProcessName(const std::string& name) {
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, old_);
    set(name);
  }
  ~ProcessName() { set(old_); }
  ProcessName(const ProcessName&) = delete;
  ProcessName& operator=(const ProcessName&) = delete;

 private:
  static void set(const std::string& name) {
    std::ofstream comm("/proc/self/comm");
    comm << name << std::flush;
    EXPECT_TRUE(comm.good()) << "cannot name this process";
  }
  std::string old_;
};

// The holder chose its own name (any bytes but NUL): the script shows every byte of it that is not
// printable ASCII as \xHH, so nothing it chose reaches the terminal as a control sequence.
TEST_F(InstallDepsTest, TheHoldersNameIsShownWithItsControlCharactersEscaped) {
  HeldLock lock(root_ / "lock-frontend");
  packages_installed(false);
  const ProcessName name("a\x1b[2J\nb\x7f\xc2\x9b\tc");

  auto script = start({{"NORV_PACKAGE_LOCK_WAIT", "0"}});
  EXPECT_EQ(script->wait_for_exit(kScriptLimit), 1) << script->output();
  const std::string& output = script->output();
  EXPECT_NE(output.find(" is held by process " + std::to_string(::getpid()) +
                        " (a\\x1b[2J\\x0ab\\x7f\\xc2\\x9b\\x09c)"),
            std::string::npos)
      << output;
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](char c) {
    return c == '\n' || (c >= ' ' && c <= '~');
  })) << output;
}

}  // namespace
}  // namespace install_deps_testing

// A caller's {app} that leads into a process file system: its links name objects (a memory file,
// another process's file or folder) and not paths, so nothing judged by its text may reach a
// command that runs as root. Each such {app} is refused for an uninstall command, a service's
// argument and a launchable, and the install changes nothing.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "installer/depot_install_test_support.h"
#include "installer/installation_file.h"
#include "platform/paths/paths.h"
#include "standins/services.h"
#include "testing/descriptor_holders.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/pki/test_pki.h"

namespace norv::installer::test {
namespace {

namespace pki = testing_support::pki;
namespace services = standins::services;

class ProcLinkPathsTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    sign_running_program();
    cmd_ = root_.install_tool(fs::path(norv::paths::system_dir()) / "cmd.exe").string();
    pki::sign_file(root_.install_tool(depot_folder_ / "svc.exe"), pki::SigningFixtures::shared().norrvale);
  }
  void TearDown() override {
    if (const auto record = services::read_record("NorvCaller"); record && record->process_id != 0)
      ::kill(static_cast<pid_t>(record->process_id), SIGKILL);
    DepotInstallTest::TearDown();
  }

  std::size_t cmd_starts() const { return log_.matching("Launching Detached: \"" + cmd_ + "\"").size(); }

  std::string cmd_;
};

TEST_F(ProcLinkPathsTest, ACallersPathIntoAProcessFileSystemReachesNoRootCommand) {
  // A script that exists only as this process's memory file, and a file another account made that
  // a second process holds open after it was deleted.
  const testing_support::memory_file script("probe", "#!/bin/sh\necho theirs\n");
  const fs::path theirs = root_.write_file("Users/bob/theirs.bat", "echo theirs");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
  }
  const testing_support::file_held_by_child holder(theirs);
  fs::remove(theirs);  // the link's text now names nothing, while an open of it reaches the file
  const std::string paths[] = {
      "/proc/self/fd/" + std::to_string(script.fd()),
      holder.proc_link(),
      "/proc/self/cwd/x",
      "/dev/fd/" + std::to_string(script.fd()),
  };

  const std::string setup =
      R"({"executable": "{system_dir}\\cmd.exe", "isSystem": true, "arguments": ["/c", "{app}"]})";
  const auto installed_entries = [&](auto count_of) -> std::size_t {
    if (!fs::exists(installation_file())) return 0;
    return static_cast<std::size_t>(count_of(load_installation(installation_file())));
  };
  const struct {
    const char* what;
    std::string section;
    std::function<std::size_t()> effects;  // what the command left: starts, entries, services
  } consumers[] = {
      {"an uninstall command", R"({"uninstallCommands": [{"command": )" + setup + "}]}",
       [&] {
         return installed_entries(
             [](const schema::Installation& record) { return record.uninstall_commands_size(); });
       }},
      {"a service's argument",
       R"({"files": [{"source": "svc.exe", "destination": "{backend_root}"},
                     {"source": "svc.exe.p7s", "destination": "{backend_root}"}],
           "launchables": [{"service": "NorvCaller",
                            "command": {"executable": "{backend_root}\\svc.exe", "arguments": ["--config={app}"]}}]})",
       [&] {
         return installed_entries([](const schema::Installation& record) { return record.services_size(); }) +
                (services::read_record("NorvCaller") ? 1u : 0u);
       }},
      {"a launchable", R"({"launchables": [{"conditionalMask": "UNCONDITIONAL", "command": )" + setup + "}]}",
       [&] { return cmd_starts(); }},
  };
  for (const auto& consumer : consumers) {
    write_manifest(consumer.section);
    for (const std::string& app : paths) {
      SCOPED_TRACE(std::string(consumer.what) + ", {app} = " + app);
      fs::remove(installation_file());
      const std::size_t before = consumer.effects();
      const auto refusals = log_.matching("on a process file system").size();
      std::string refusal;
      EXPECT_FALSE(make_installer()->install_depot(depot(), {{"{app}", app}}, {}, false, nullptr, &refusal));
      EXPECT_NE(refusal.find("came through a caller's tag"), std::string::npos) << refusal;
      EXPECT_EQ(consumer.effects(), before);
      EXPECT_FALSE(fs::exists(installation_file()));
      EXPECT_EQ(log_.matching("on a process file system").size() - refusals, 1u);
    }
  }
}

}  // namespace
}  // namespace norv::installer::test

// scripts/build through its own entry, run by bash as a caller runs it, under umask 0000: what it
// makes must be writable by no other account (root runs the programs it builds: the demo, the
// tests). A whole build takes too long for a test, so cmake is found first on PATH as a shim that
// passes the configure through and builds one small target (the pure-data library transport_keys):
// the configured tree and that target's outputs are what the umask would have opened.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/script_process.h"
#include "testing/temp_system_root.h"

namespace build_script_testing {
namespace {

namespace fs = std::filesystem;

// A configure and one small compile on a busy two-core machine.
constexpr std::chrono::seconds kBuildLimit{240};

class BuildScriptTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    SystemRootTest::SetUp();
    shims_ = root_ / "shims";
    fs::create_directory(shims_);
    std::ofstream(shims_ / "cmake") << "#!/bin/bash\n"
                                       "if [[ $1 == --build ]]; then exec \"" NORV_CMAKE
                                       "\" --build \"$2\" "
                                       "--target transport_keys; fi\n"
                                       "exec \"" NORV_CMAKE "\" \"$@\"\n";
    fs::permissions(shims_ / "cmake", fs::perms(0755));
  }

  // scripts/build under umask 0000 into `build_folder`; its exit status.
  int build_under_umask_0000(const fs::path& build_folder) {
    const char* path = std::getenv("PATH");
    script_ = std::make_unique<testing_support::ScriptProcess>(
        std::vector<std::string>{"/bin/bash", "-c",
                                 "umask 0000 && exec /bin/bash \"$0\" -DNORV_BUILD_TESTS=OFF",
                                 NORV_BUILD_SCRIPT},
        std::map<std::string, std::string>{{"NORV_BUILD_DIR", build_folder.string()},
                                           {"PATH", shims_.string() + ":" + (path ? path : "/usr/bin:/bin")}},
        root_.path());
    return script_->wait_for_exit(kBuildLimit);
  }

  fs::path shims_;
  std::unique_ptr<testing_support::ScriptProcess> script_;
};

// What group or others may write below `folder`, itself included (a link's own mode means nothing).
std::vector<std::string> writable_by_others(const fs::path& folder) {
  std::vector<std::string> found;
  const auto check = [&found](const fs::path& entry) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & 022) != 0)
      found.push_back(entry.string());
  };
  check(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) check(entry.path());
  return found;
}

TEST_F(BuildScriptTest, UnderUmask0000TheBuildHoldsNothingOthersMayWrite) {
  const fs::path build_folder = root_ / "build";
  ASSERT_EQ(build_under_umask_0000(build_folder), 0) << script_->output();
  ASSERT_TRUE(fs::exists(build_folder / "lib/libtransport_keys.a")) << script_->output();
  EXPECT_EQ(writable_by_others(build_folder), std::vector<std::string>{});
}

// A build folder that another account could already have changed (writable by others, or holding
// an entry of another account's) is refused whole: what was put there would stay if it were only
// narrowed. Nothing is configured in it.
TEST_F(BuildScriptTest, ABuildFolderOthersCouldChangeIsRefused) {
  const struct {
    const char* what;
    const char* entry;  // relative to the build folder, "" for the folder itself
    mode_t mode;
    bool others;  // owned by another account (needs root)
  } cases[] = {
      {"the folder writable by every account", "", 0777, false},
      {"a program folder writable by its group", "bin", 0775, false},
      {"another account's program", "bin/standin-root", 0755, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.others && ::geteuid() != 0) continue;
    const fs::path build_folder = root_ / ("build-" + std::to_string(++n));
    fs::create_directories(build_folder / "bin");
    const fs::path entry = build_folder / c.entry;
    if (std::string(c.entry).find("standin-root") != std::string::npos) std::ofstream(entry) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(entry.c_str(), c.mode), 0);
    if (c.others) {
      ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(build_under_umask_0000(build_folder), 1) << script_->output();
    EXPECT_NE(script_->output().find("the build folder " + build_folder.string() + " cannot be used"),
              std::string::npos)
        << script_->output();
    EXPECT_FALSE(fs::exists(build_folder / "CMakeCache.txt"));
  }
}

}  // namespace
}  // namespace build_script_testing

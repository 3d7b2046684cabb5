// Which service programs only root can replace: the file and each folder up to the product's
// folder (or up to "/" for a program elsewhere) must be no link, owned by root or this account,
// and writable by nobody else; a sticky folder that all may write still keeps its entries. A path
// handed to a command may also be a folder, or not be there yet below such folders.

#include "installer/root_only_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::installer::test {
namespace {

namespace fs = std::filesystem;

class RootOnlyPathTest : public testing_support::SystemRootTest {
 protected:
  // A program file at `relative` below the root, every folder made with mode 0755.
  fs::path program(const fs::path& relative) {
    const fs::path path = root_.write_file(relative, "program");
    for (fs::path folder = path.parent_path(); folder != root_.path(); folder = folder.parent_path())
      ::chmod(folder.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(RootOnlyPathTest, OnlyAProgramNobodyElseCanReplaceIsAccepted) {
  const fs::path product = norv::paths::install_root();
  const fs::path in_bin = product / "bin/svc.exe";
  struct Case {
    const char* what;
    std::function<std::string()> arrange;  // returns the path text to check
    bool accepted;
  } cases[] = {
      {"a plain program of the product", [&] { return program(fs::relative(in_bin, root_.path())).string(); },
       true},
      {"its Windows form",
       [&] {
         program(fs::relative(in_bin, root_.path()));
         return std::string("C:\\Program Files\\NorvCorvidaPlus\\bin\\svc.exe");
       },
       true},
      {"a program the group may write",
       [&] {
         const auto path = program(fs::relative(in_bin, root_.path()));
         ::chmod(path.c_str(), 0775);
         return path.string();
       },
       false},
      {"its folder others may write",
       [&] {
         const auto path = program(fs::relative(in_bin, root_.path()));
         ::chmod(path.parent_path().c_str(), 0757);
         return path.string();
       },
       false},
      {"the product's folder the group may write",
       [&] {
         const auto path = program(fs::relative(in_bin, root_.path()));
         ::chmod(product.c_str(), 0775);
         return path.string();
       },
       false},
      {"a sticky folder all may write, above a folder of root's",
       [&] {
         const auto path = program(fs::relative(product / "shared/bin/svc.exe", root_.path()));
         ::chmod((product / "shared").c_str(), 01777);
         return path.string();
       },
       true},
      {"a folder that is a link",
       [&] {
         program("elsewhere/svc.exe");
         fs::create_directories(product);
         fs::create_directory_symlink(root_ / "elsewhere", product / "bin");
         return in_bin.string();
       },
       false},
      {"a program that is a link",
       [&] {
         const auto target = program(fs::relative(product / "real.exe", root_.path()));
         fs::create_symlink(target, product / "svc.exe");
         return (product / "svc.exe").string();
       },
       false},
      {"a path through ..",
       [&] {
         program(fs::relative(in_bin, root_.path()));
         return (product / "bin/../bin/svc.exe").string();
       },
       false},
      {"a relative path", [&] { return std::string("bin/svc.exe"); }, false},
      {"a missing program", [&] { return in_bin.string(); }, false},
      {"a folder of root's is no program",
       [&] {
         program(fs::relative(in_bin, root_.path()));
         return in_bin.parent_path().string();
       },
       false},
      {"a program outside the product's folder, every folder up to / checked",
       [&] { return program("elsewhere/tools/svc.exe").string(); }, true},
      {"a program outside the product's folder below a folder others may write",
       [&] {
         const auto path = program("elsewhere/tools/svc.exe");
         ::chmod((root_ / "elsewhere").c_str(), 0777);
         return path.string();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(product);
    fs::remove_all(root_ / "elsewhere");
    const std::string executable = c.arrange();
    testing_support::LogCapture log;
    EXPECT_EQ(is_writable_by_root_alone(executable), c.accepted);
    // A refusal says which file or folder was the reason; an acceptance logs nothing.
    EXPECT_EQ(
        log.contains_prefix(spdlog::level::err, "[Launchable validation] Executable '" + executable + "'"),
        !c.accepted);
  }
}

// A path handed to a command may also be a folder, or not be there yet below a folder that only
// root may write; the walk goes up to "/" as for a program outside the product's folder.
TEST_F(RootOnlyPathTest, AnArgumentMayBeAFileAFolderOrAPathNotThereYet) {
  const fs::path kept = root_ / "Users/bob/kept";
  struct Case {
    const char* what;
    std::function<std::string()> arrange;  // returns the path text to check
    bool accepted;
  } cases[] = {
      {"a file", [&] { return program("Users/bob/kept/setup.bat").string(); }, true},
      {"a folder",
       [&] {
         program("Users/bob/kept/setup.bat");
         return kept.string();
       },
       true},
      {"a file not there yet",
       [&] {
         program("Users/bob/kept/setup.bat");
         return (kept / "new/deeper/a.log").string();
       },
       true},
      {"a folder others may write",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::chmod(kept.c_str(), 0777);
         return kept.string();
       },
       false},
      {"a file not there yet in a folder others may write",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::chmod(kept.c_str(), 0777);
         return (kept / "new/a.log").string();
       },
       false},
      {"a sticky folder all may write, itself: anyone may add to it",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::chmod(kept.c_str(), 01777);
         return kept.string();
       },
       false},
      {"a file not there yet in a sticky folder all may write: anyone may make it",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::chmod(kept.c_str(), 01777);
         return (kept / "new.log").string();
       },
       false},
      {"a folder of root's in a sticky folder all may write",
       [&] {
         program("Users/bob/kept/mine/setup.bat");
         ::chmod(kept.c_str(), 01777);
         return (kept / "mine").string();
       },
       true},
      {"a link to a folder of root's",
       [&] {
         program("Users/bob/kept/setup.bat");
         fs::create_directory_symlink(kept, root_ / "Users/bob/link");
         return (root_ / "Users/bob/link").string();
       },
       false},
      {"a path not there yet below a link",
       [&] {
         program("Users/bob/kept/setup.bat");
         fs::create_directory_symlink(kept, root_ / "Users/bob/link");
         return (root_ / "Users/bob/link/new.log").string();
       },
       false},
      {"a pipe",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::mkfifo((kept / "pipe").c_str(), 0600);
         return (kept / "pipe").string();
       },
       false},
      {"a path below a file", [&] { return (program("Users/bob/kept/setup.bat") / "x").string(); }, false},
      {"a path through ..",
       [&] {
         program("Users/bob/kept/setup.bat");
         return (kept / "../kept").string();
       },
       false},
      {"a relative path", [&] { return std::string("Users/bob/kept"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "Users/bob");
    const std::string path = c.arrange();
    testing_support::LogCapture log;
    EXPECT_EQ(is_argument_writable_by_root_alone(path), c.accepted);
    EXPECT_EQ(log.contains_prefix(spdlog::level::err, "[Launchable validation] Path '" + path + "'"),
              !c.accepted);
  }
}

TEST_F(RootOnlyPathTest, AProgramOrFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const fs::path path =
      program(fs::relative(fs::path(norv::paths::install_root()) / "bin/svc.exe", root_.path()));
  for (const fs::path& owned : {path, path.parent_path()}) {
    SCOPED_TRACE(owned.string());
    ASSERT_EQ(::chown(owned.c_str(), 4321, 4321), 0);
    testing_support::LogCapture log;
    EXPECT_FALSE(is_writable_by_root_alone(path.string()));
    EXPECT_FALSE(log.matching("is owned by another account").empty());
    ASSERT_EQ(::chown(owned.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(is_writable_by_root_alone(path.string()));
}

}  // namespace
}  // namespace norv::installer::test

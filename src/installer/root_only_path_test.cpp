// Which service programs only root can replace: the file and each folder from "/" down must be owned
// by root or this account and writable by nobody else; a sticky folder that all may write still
// keeps its entries while they exist, so it passes for what is used at once but not for what is
// kept for later, and a link on the way counts only when nobody else can change it. A path
// handed to a command may also be a folder, or not be there yet below such folders. Either is
// judged in the letter case it opens in.

#include "installer/root_only_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::installer::test {
namespace {

namespace fs = std::filesystem;

// The walk under test starts at "/", so the folders above the temporary root are judged too. The
// cases accepted as "kept for later" can pass only if none of those folders is writable by others,
// not even a sticky one.
class RootOnlyPathTest : public testing_support::SystemRootTest {
 protected:
  // A program file at `relative` below the root, every folder made with mode 0755.
  fs::path program(const fs::path& relative) {
    const fs::path path = root_.write_file(relative, "program");
    // Climbs from the file's folder up to, but not including, the root: for
    // "Users/bob/kept/setup.bat" it sets kept, bob and Users. The explicit mode overrides whatever
    // the umask left, since a group write bit alone would get the path refused. A case that
    // loosens a mode must therefore do so after calling program().
    for (fs::path folder = path.parent_path(); folder != root_.path(); folder = folder.parent_path())
      ::chmod(folder.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(RootOnlyPathTest, OnlyAProgramNobodyElseCanReplaceIsAccepted) {
  // The install root lies below the test's root; fs::relative turns paths in it into the form that
  // program() takes.
  const fs::path product = norv::paths::install_root();
  const fs::path in_bin = product / "bin/svc.exe";
  struct Case {
    const char* what;
    std::function<std::string()> arrange;  // returns the path text to check
    bool accepted;
    // Left empty, it means the same verdict for both sticky_folders values; a case sets it only
    // when a sticky folder on the way makes them differ.
    std::optional<bool> accepted_for_later = {};  // when it differs from `accepted`
  } cases[] = {
      {"a plain program of the product", [&] { return program(fs::relative(in_bin, root_.path())).string(); },
       true},
      {"its Windows form",
       [&] {
         // The file is made under its native path and judged by its Windows spelling, which must
         // convert to that same file. A log line, if there were one, would quote the Windows text
         // as given.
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
         // The file itself stays at 0755, but whoever may write its folder can rename it away and
         // put another in its place.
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
         // Only "shared" is sticky and open to all; "bin" below it stays at 0755. While "bin"
         // exists, the sticky bit keeps other accounts from renaming or removing it, hence the
         // acceptance for use at once alone.
         const auto path = program(fs::relative(product / "shared/bin/svc.exe", root_.path()));
         ::chmod((product / "shared").c_str(), 01777);
         return path.string();
       },
       true, false},
      {"a folder that is a link of root's, to a folder of root's",
       [&] {
         program("elsewhere/svc.exe");
         // The product folder was removed before this case and program() did not make it again. It
         // gets its mode from the umask here, which must leave no group or other write bit for the
         // case to be accepted. "bin" must not exist yet, or making the link would fail.
         fs::create_directories(product);
         fs::create_directory_symlink(root_ / "elsewhere", product / "bin");
         return in_bin.string();
       },
       true},
      {"a program that is a link of root's, to a program of root's",
       [&] {
         const auto target = program(fs::relative(product / "real.exe", root_.path()));
         fs::create_symlink(target, product / "svc.exe");
         return (product / "svc.exe").string();
       },
       true},
      {"a link of root's to a program in a folder others may write",
       [&] {
         // The link and its own folder are in order; the refusal has to come from the folder of
         // the target, so the walk must go on through where a link leads.
         const auto target = program("elsewhere/svc.exe");
         ::chmod(target.parent_path().c_str(), 0777);
         fs::create_directories(product);
         fs::create_symlink(target, product / "svc.exe");
         return (product / "svc.exe").string();
       },
       false},
      {"the folder above the product's folder others may write",
       [&] {
         const auto path = program(fs::relative(in_bin, root_.path()));
         ::chmod(product.parent_path().c_str(), 0777);
         return path.string();
       },
       false},
      {"the product's folder in another letter case",
       [&] {
         const auto path = program(fs::relative(in_bin, root_.path()));
         const std::string text = path.string();
         // Cuts the 27 characters of "NorvCorvidaPlus/bin/svc.exe" off the end and appends the
         // same names in other letter case, leaving everything above the product folder as it was.
         return text.substr(0, text.size() - std::string("NorvCorvidaPlus/bin/svc.exe").size()) +
                "norvcorvidaplus/BIN/svc.exe";
       },
       true},
      {"a path through ..",
       [&] {
         program(fs::relative(in_bin, root_.path()));
         // The path names an existing program that would pass when spelled plainly, and operator/
         // does not fold the "..", so that element is the only ground for refusal.
         return (product / "bin/../bin/svc.exe").string();
       },
       false},
      {"a relative path", [&] { return std::string("bin/svc.exe"); }, false},
      {"a missing program", [&] { return in_bin.string(); }, false},
      {"a folder of root's is no program",
       [&] {
         // This folder has mode 0755 and would do as an argument; it fails because
         // root_only_program asks for a regular file.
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
    // Undoes the previous case. "elsewhere" needs its own removal because remove_all deletes a
    // link in the product folder without touching its target, and the parent folder, which stays,
    // needs its mode set back after the case that opens it to all.
    fs::remove_all(product);
    fs::remove_all(root_ / "elsewhere");
    ::chmod(product.parent_path().c_str(), 0755);
    const std::string executable = c.arrange();
    const bool accepted_for_later = c.accepted_for_later.value_or(c.accepted);
    // Both verdicts are taken on the same arrangement, so a difference between them can come only
    // from the sticky_folders value.
    for (const sticky_folders sticky : {sticky_folders::pass, sticky_folders::refuse}) {
      SCOPED_TRACE(sticky == sticky_folders::pass ? "used at once" : "kept for later");
      const bool accepted = sticky == sticky_folders::pass ? c.accepted : accepted_for_later;
      testing_support::LogCapture log;
      EXPECT_EQ(root_only_program(executable, sticky).has_value(), accepted);
      // A refusal says which file or folder was the reason; an acceptance logs nothing.
      EXPECT_EQ(
          log.contains_prefix(spdlog::level::err, "[Launchable validation] Executable '" + executable + "'"),
          !accepted);
    }
    // A service's program is kept for later.
    EXPECT_EQ(is_writable_by_root_alone(executable), accepted_for_later);
  }
}

// A path handed to a command may also be a folder, or not be there yet below a folder that only
// root may write; another letter case is judged as the folder it opens.
TEST_F(RootOnlyPathTest, AnArgumentMayBeAFileAFolderOrAPathNotThereYet) {
  const fs::path kept = root_ / "Users/bob/kept";
  struct Case {
    const char* what;
    std::function<std::string()> arrange;  // returns the path text to check
    bool accepted;
    // Links are not replaced by their targets in the result, so the link cases leave this empty
    // too: the text with the link in it is what comes back. Only a change of letter case needs a
    // value here.
    std::string handed_on = {};  // the spelling handed on when accepted; empty: the text itself
    std::optional<bool> accepted_for_later = {};  // when it differs from `accepted`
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
         // Neither "new" nor "deeper" exists, so the walk stops at "kept" and judges that folder
         // whole.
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
         // "mine" is itself closed to others, so the sticky folder above it matters only for later
         // use. The empty braces below fill handed_on, so that the last false lands in
         // accepted_for_later.
         program("Users/bob/kept/mine/setup.bat");
         ::chmod(kept.c_str(), 01777);
         return (kept / "mine").string();
       },
       true,
       {},
       false},
      {"a file not there yet in a folder of root's in a sticky folder all may write",
       [&] {
         program("Users/bob/kept/mine/setup.bat");
         ::chmod(kept.c_str(), 01777);
         return (kept / "mine/new.log").string();
       },
       true,
       {},
       false},
      {"a link of root's to a folder of root's",
       [&] {
         program("Users/bob/kept/setup.bat");
         fs::create_directory_symlink(kept, root_ / "Users/bob/link");
         return (root_ / "Users/bob/link").string();
       },
       true},
      {"a path not there yet below a link of root's",
       [&] {
         program("Users/bob/kept/setup.bat");
         fs::create_directory_symlink(kept, root_ / "Users/bob/link");
         return (root_ / "Users/bob/link/new.log").string();
       },
       true},
      {"a link of root's to a folder others may write",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::chmod(kept.c_str(), 0777);
         fs::create_directory_symlink(kept, root_ / "Users/bob/link");
         // The file itself has mode 0755; it is refused because the folder reached through the
         // link is open to all.
         return (root_ / "Users/bob/link/setup.bat").string();
       },
       false},
      {"a folder others may write, spelled in another letter case",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::chmod(kept.c_str(), 0777);
         // Letter case has to be resolved before the walk. Taken as spelled on a case-sensitive
         // file system, "users" would count as missing, the folder above it would be judged
         // instead, and the open mode of "kept" would go unseen.
         return (root_ / "users/BOB/Kept/setup.bat").string();
       },
       false},
      {"a file not there yet in that folder, spelled in another letter case",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::chmod(kept.c_str(), 0777);
         return (root_ / "USERS/bob/kept/new.log").string();
       },
       false},
      {"a folder of root's spelled in another letter case",
       [&] {
         program("Users/bob/kept/setup.bat");
         // The existing folders take their real spelling while "new.log", which matches nothing,
         // keeps the one given: "users/BOB/Kept/new.log" becomes "Users/bob/kept/new.log".
         return (root_ / "users/BOB/Kept/new.log").string();
       },
       true, (kept / "new.log").string()},
      {"the system root itself in capitals",
       [&] {
         program("Users/bob/kept/setup.bat");
         ::chmod(kept.c_str(), 0777);
         std::string text = (root_ / "Users/bob/kept/setup.bat").string();
         const std::size_t root_length = root_.path().string().size();
         // Changes only the part that names the root, so the folders above the test's own files
         // must have their letter case resolved as well.
         for (std::size_t i = 0; i < root_length; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
         return text;
       },
       false},
      {"a pipe",
       [&] {
         // With mode 0600 and this account as owner, the pipe has no fault but its type: it is
         // neither a folder nor a regular file.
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
    // Removes the links, pipes and open modes of the previous case together; program() sets
    // "Users" itself back to 0755.
    fs::remove_all(root_ / "Users/bob");
    const std::string path = c.arrange();
    for (const sticky_folders sticky : {sticky_folders::pass, sticky_folders::refuse}) {
      SCOPED_TRACE(sticky == sticky_folders::pass ? "used at once" : "kept for later");
      const bool accepted =
          sticky == sticky_folders::pass ? c.accepted : c.accepted_for_later.value_or(c.accepted);
      testing_support::LogCapture log;
      const auto judged = root_only_argument(path, sticky);
      EXPECT_EQ(judged.has_value(), accepted);
      // The spelling handed on is the one that opens.
      if (judged) {
        EXPECT_EQ(*judged, c.handed_on.empty() ? path : c.handed_on);
      }
      EXPECT_EQ(log.contains_prefix(spdlog::level::err, "[Launchable validation] Path '" + path + "'"),
                !accepted);
    }
  }
}

TEST_F(RootOnlyPathTest, AProgramOrFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const fs::path path =
      program(fs::relative(fs::path(norv::paths::install_root()) / "bin/svc.exe", root_.path()));
  // One object at a time belongs to the other account: the file first, then its folder. Each is
  // given back before the next turn, so every refusal has a single cause.
  for (const fs::path& owned : {path, path.parent_path()}) {
    SCOPED_TRACE(owned.string());
    // Asserted, since without the change of owner the checks below would be judging an ordinary
    // accepted program.
    ASSERT_EQ(::chown(owned.c_str(), 4321, 4321), 0);
    testing_support::LogCapture log;
    EXPECT_FALSE(is_writable_by_root_alone(path.string()));
    EXPECT_FALSE(log.matching("is owned by another account").empty());
    ASSERT_EQ(::chown(owned.c_str(), 0, 0), 0);
  }
  // Accepted again once both are root's, which shows that ownership alone caused the refusals
  // above.
  EXPECT_TRUE(is_writable_by_root_alone(path.string()));

  // A link on the way that another account owns is refused by its own name.
  const fs::path elsewhere = program("elsewhere/svc.exe");
  const fs::path link = path.parent_path() / "theirs.exe";
  fs::create_symlink(elsewhere, link);
  // lchown changes the link itself; chown would follow it and give away the target instead. The
  // target and its folders stay root's, so the link's owner is the only ground for refusal.
  ASSERT_EQ(::lchown(link.c_str(), 4321, 4321), 0);
  testing_support::LogCapture log;
  EXPECT_FALSE(is_writable_by_root_alone(link.string()));
  EXPECT_FALSE(log.matching("a link another account owns").empty());
}

}  // namespace
}  // namespace norv::installer::test

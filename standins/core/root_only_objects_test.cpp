// Whether only root can change a file or folder: the rule on real files and folders of a fresh
// system root.

#include "standins/root_only_objects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"

namespace standins::root_only {
namespace {

namespace fs = std::filesystem;

// Tests of objection() on real objects: the helpers make a file or folder with an exact mode, and
// objection_at hands its lstat result to the rule. One test walks a table of modes and kinds, the
// other gives objects to a different account, which only root can do.
class RootOnlyObjectsTest : public testing_support::SystemRootTest {
 protected:
  // A folder below the root with `mode`, made anew.
  fs::path folder(const std::string& relative, mode_t mode) const {
    const fs::path made = root_ / relative;
    fs::create_directories(made);
    // create_directories applies the umask and sets no sticky bit, so the mode is set afterwards.
    // Only the last folder gets it; folders made above it keep their default mode.
    EXPECT_EQ(::chmod(made.c_str(), mode), 0);
    return made;
  }
  fs::path file(const std::string& relative, mode_t mode) const {
    // The content plays no part, since the rule reads only type, owner and mode.
    const fs::path made = root_.write_file(relative, "content");
    EXPECT_EQ(::chmod(made.c_str(), mode), 0);
    return made;
  }
  static const char* objection_at(const fs::path& path, object_kind kind) {
    struct stat info {};
    // lstat, not stat: stat would report the target, and the link to a 0644 file would be accepted
    // instead of refused as "a link".
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return objection(info, kind);
  }
};

TEST_F(RootOnlyObjectsTest, TheRuleForOneObject) {
  struct Case {
    const char* what;
    // Called only when the loop reaches the row, so each object is made just before it is judged.
    std::function<fs::path()> make;
    object_kind kind;
    const char* objection;  // null: accepted
  };
  // The write bits of group and others are 022: 0755 & 022 is 0 and passes, 0664 leaves 020 and
  // 0646 leaves 002, so both are refused. The sticky bit excuses them only for folder_on_path, so
  // 01777 passes there but not as whole_folder, and 01666 on a file changes nothing.
  const Case cases[] = {
      {"a file writable by its owner alone", [&] { return file("f/plain", 0644); }, object_kind::file,
       nullptr},
      {"a program", [&] { return file("f/program", 0755); }, object_kind::file, nullptr},
      {"a file its group may write", [&] { return file("f/group", 0664); }, object_kind::file,
       "writable by other accounts"},
      {"a file anyone may write", [&] { return file("f/other", 0646); }, object_kind::file,
       "writable by other accounts"},
      {"a sticky file anyone may write", [&] { return file("f/sticky", 01666); }, object_kind::file,
       "writable by other accounts"},
      {"a link to a good file",
       [&] {
         const fs::path link = root_ / "f/link";
         fs::create_symlink(file("f/target", 0644), link);
         return link;
       },
       object_kind::file, "a link"},
      {"a folder taken for a file", [&] { return folder("f/folder", 0755); }, object_kind::file,
       "not a file"},
      {"a file taken for a folder", [&] { return file("f/not-folder", 0644); }, object_kind::folder_on_path,
       "not a folder"},
      {"a folder on the way", [&] { return folder("d/on-path", 0755); }, object_kind::folder_on_path,
       nullptr},
      {"a folder on the way anyone may write", [&] { return folder("d/open", 0777); },
       object_kind::folder_on_path, "writable by other accounts"},
      {"a folder on the way its group may write", [&] { return folder("d/group", 0775); },
       object_kind::folder_on_path, "writable by other accounts"},
      {"a sticky folder on the way anyone may write", [&] { return folder("d/sticky", 01777); },
       object_kind::folder_on_path, nullptr},
      {"a folder copied whole", [&] { return folder("d/whole", 0755); }, object_kind::whole_folder, nullptr},
      {"a sticky folder copied whole that anyone may write", [&] { return folder("d/sticky-whole", 01777); },
       object_kind::whole_folder, "writable by other accounts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* got = objection_at(c.make(), c.kind);
    // Null becomes a word because a std::string may not be built from a null pointer, and a
    // mismatch then prints readably.
    EXPECT_EQ(got == nullptr ? std::string("accepted") : std::string(got),
              c.objection == nullptr ? std::string("accepted") : std::string(c.objection));
  }
}

TEST_F(RootOnlyObjectsTest, AnObjectOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const fs::path owned_file = file("f/theirs", 0644);
  // With this account as owner, 01777 would pass as a folder on the way, so the refusal below can
  // come only from the owner check, which objection() makes before it looks at the write bits.
  const fs::path owned_folder = folder("d/theirs", 01777);
  ASSERT_EQ(::chown(owned_file.c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chown(owned_folder.c_str(), 4321, 4321), 0);
  EXPECT_STREQ(objection_at(owned_file, object_kind::file), "owned by another account");
  // Another account's sticky folder is no shelter: its owner may rename anything in it.
  EXPECT_STREQ(objection_at(owned_folder, object_kind::folder_on_path), "owned by another account");
}

}  // namespace
}  // namespace standins::root_only

/*
 * Tests the whole-file functions and the shell copy and delete on real files under a temporary
 * system root. The fixture supplies wide names below that root, a way to clear write bits and a
 * wrapper that builds shell requests. Sharing violations come from armed fault points. The direct
 * calls are checked by result and last error, the shell calls by the code they return.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "standins/faults.h"
#include "testing/temp_system_root.h"
#include "win/files.h"
#include "win/last_error.h"
#include "win/shell_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::SystemRootTest;

class FileFunctionsTest : public SystemRootTest {
 protected:
  // Each byte becomes one wide character, so the relative part must be ASCII too.
  std::wstring wide(const fs::path& relative) const {
    const std::string text = (root_.path() / relative).string();
    return std::wstring(text.begin(), text.end());  // the roots are ASCII
  }
  // Removes the three write bits and leaves the others, so 0644 becomes 0444.
  static void make_read_only(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  // Shell requests take lists of names in which an empty name marks the end. The added null closes
  // the list's only name and the one from c_str() closes the list. The request holds bare
  // pointers, so both strings must live until the call returns. An empty `to` is passed as null,
  // as the deletes need.
  int shell(win::UINT function, const std::wstring& from, const std::wstring& to = {}) const {
    const std::wstring from_list = from + L'\0';
    const std::wstring to_list = to + L'\0';
    win::SHFILEOPSTRUCTW request{nullptr, function, from_list.c_str(), to.empty() ? nullptr : to_list.c_str(),
                                 0x614,   0,        nullptr,           nullptr};
    return win::SHFileOperationW(&request);
  }
};

// The steps build on each other: the first copy takes over the read-only mode, and the refusals
// after it depend on that.
TEST_F(FileFunctionsTest, CopyFileKeepsModeRefusesReadOnlyTargetsAndCreatesNoFolder) {
  root_.write_file("a/source.txt", "payload");
  make_read_only(root_ / "a/source.txt");

  ASSERT_TRUE(win::CopyFileW(wide("a/source.txt").c_str(), wide("a/copy.txt").c_str(), win::FALSE));
  EXPECT_EQ(root_.read_file("a/copy.txt"), "payload");
  EXPECT_EQ(fs::status(root_ / "a/copy.txt").permissions() & fs::perms::owner_write, fs::perms::none);

  // The copy is read-only now: overwriting it is refused, as is failing on an existing target.
  EXPECT_FALSE(win::CopyFileW(wide("a/source.txt").c_str(), wide("a/copy.txt").c_str(), win::FALSE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // Same target as before but another error, because CopyFileW looks at fail_if_exists before it
  // looks at the target's mode.
  EXPECT_FALSE(win::CopyFileW(wide("a/source.txt").c_str(), wide("a/copy.txt").c_str(), win::TRUE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_EXISTS);

  // Here the folder is missing and the error speaks of the path; below, the folder "a" exists and
  // only the file is missing.
  EXPECT_FALSE(win::CopyFileW(wide("a/source.txt").c_str(), wide("missing/copy.txt").c_str(), win::FALSE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_FALSE(win::CopyFileW(wide("a/absent.txt").c_str(), wide("a/other.txt").c_str(), win::FALSE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);

  // held.txt does not exist, so nothing but the fault can refuse this copy, and its absence
  // afterwards shows that the fault strikes before anything is created.
  const auto held = standins::faults::arm(standins::faults::file_share, {.match = "*/held.txt"});
  EXPECT_FALSE(win::CopyFileW(wide("a/source.txt").c_str(), wide("a/held.txt").c_str(), win::FALSE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(fs::exists(root_ / "a/held.txt"));
}

TEST_F(FileFunctionsTest, DeleteFileAndExistence) {
  root_.write_file("d/plain.txt", "x");
  root_.write_file("d/locked.txt", "x");
  root_.write_file("d/read-only.txt", "x");
  make_read_only(root_ / "d/read-only.txt");

  EXPECT_TRUE(win::PathFileExistsW(wide("d").c_str()));
  EXPECT_TRUE(win::PathFileExistsW(wide("d/plain.txt").c_str()));
  EXPECT_TRUE(win::DeleteFileW(wide("d/plain.txt").c_str()));
  EXPECT_FALSE(win::PathFileExistsW(wide("d/plain.txt").c_str()));

  struct Case {
    const char* path;
    win::DWORD error;
  };
  // locked.txt is writable, so its error can only come from the fault. plain.txt was deleted above
  // and now serves as the missing file.
  const auto locked = standins::faults::arm(standins::faults::file_delete, {.match = "*/locked.txt"});
  for (const Case& c : {Case{"d/plain.txt", win::ERROR_FILE_NOT_FOUND}, Case{"d", win::ERROR_ACCESS_DENIED},
                        Case{"d/read-only.txt", win::ERROR_ACCESS_DENIED},
                        Case{"d/locked.txt", win::ERROR_SHARING_VIOLATION}}) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(win::DeleteFileW(wide(c.path).c_str()));
    EXPECT_EQ(win::GetLastError(), c.error);
  }
  // A refused delete must leave the file in place, whichever check refused it.
  EXPECT_TRUE(fs::exists(root_ / "d/read-only.txt"));
  EXPECT_TRUE(fs::exists(root_ / "d/locked.txt"));
}

TEST_F(FileFunctionsTest, ShellCopyOfAFoldersContentsCreatesTheDestinationAndKeepsLinks) {
  root_.write_file("payload/Plugin/a.txt", "new a");
  root_.write_file("payload/Plugin/sub/b.txt", "b");
  root_.write_file("payload/top.txt", "top");
  // The link's target is relative, so the copied link points to the a.txt beside it in the
  // destination.
  fs::create_symlink("a.txt", root_ / "payload/Plugin/link");
  // An older file already lies in the destination, so the copy must merge into an existing Plugin
  // folder and overwrite what it finds there.
  root_.write_file("Dest/Deeper/Plugin/a.txt", "old a");

  // The wildcard means the folder's contents: Plugin lands directly in Deeper, with no payload
  // folder between. The drive path leads into the temporary root, where the results are read.
  EXPECT_EQ(shell(win::FO_COPY, L"C:\\payload\\*", L"C:\\Dest\\Deeper"), 0);
  EXPECT_EQ(root_.read_file("Dest/Deeper/Plugin/a.txt"), "new a");
  EXPECT_EQ(root_.read_file("Dest/Deeper/Plugin/sub/b.txt"), "b");
  EXPECT_EQ(root_.read_file("Dest/Deeper/top.txt"), "top");
  EXPECT_TRUE(fs::is_symlink(root_ / "Dest/Deeper/Plugin/link"));

  // Native text works the same, into a folder that does not exist yet.
  EXPECT_EQ(shell(win::FO_COPY, wide("payload/*"), wide("New/Place")), 0);
  EXPECT_EQ(root_.read_file("New/Place/Plugin/sub/b.txt"), "b");

  EXPECT_EQ(shell(win::FO_COPY, wide("absent/*"), wide("Other")),
            static_cast<int>(win::ERROR_FILE_NOT_FOUND));

  // The pattern matches what would be put inside Held and not Held itself.
  const auto held = standins::faults::arm(standins::faults::file_share, {.match = "*/Held/*"});
  EXPECT_EQ(shell(win::FO_COPY, wide("payload/*"), wide("Held")),
            static_cast<int>(win::ERROR_SHARING_VIOLATION));
}

// The folders and files a shell copy makes have their source's modes: neither a umask that would
// open them to everyone nor one that would close them to the users who load them decides.
TEST_F(FileFunctionsTest, ShellCopyGivesWhatItMakesItsSourcesModeWhateverTheUmask) {
  root_.write_file("payload/Plugin/sub/b.txt", "b");
  // Modes are set explicitly so that the source does not depend on the umask the tests run under.
  // The three differ, so a mode taken from the wrong item would show.
  fs::permissions(root_ / "payload/Plugin", static_cast<fs::perms>(0755));
  fs::permissions(root_ / "payload/Plugin/sub", static_cast<fs::perms>(0750));
  fs::permissions(root_ / "payload/Plugin/sub/b.txt", static_cast<fs::perms>(0644));
  const auto mode_of = [&](const fs::path& relative) {
    return static_cast<unsigned>(fs::symlink_status(root_ / relative).permissions());
  };
  // A mask of 0077 would cut 0755 down to 0700, while 0000 would let default modes through
  // unchanged. to_string writes decimal, so the folders are Dest0, Dest63 and Dest18.
  for (const mode_t umask : {0000, 0077, 0022}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << umask);
    const std::string to = "Dest" + std::to_string(umask);
    // Made before the umask changes, so that only what the shell copy itself creates is under
    // test.
    fs::create_directories(root_ / to);
    // The umask belongs to the whole process, so it is changed for this one call and put back
    // before an assertion can leave the test.
    const mode_t saved = ::umask(umask);
    const int status = shell(win::FO_COPY, wide("payload/*"), wide(to));
    ::umask(saved);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(mode_of(to + "/Plugin"), 0755u);
    EXPECT_EQ(mode_of(to + "/Plugin/sub"), 0750u);
    EXPECT_EQ(mode_of(to + "/Plugin/sub/b.txt"), 0644u);
  }
}

TEST_F(FileFunctionsTest, ShellDeleteRemovesATreeOrReportsTheFault) {
  root_.write_file("ext/Folder/CSXS/manifest.xml", "m");
  root_.write_file("ext/Kept/file", "k");

  {
    // The fault names the folder itself, and the file inside must survive: a refused delete may
    // not remove part of the tree.
    const auto locked = standins::faults::arm(standins::faults::file_delete, {.match = "*/Kept"});
    EXPECT_EQ(shell(win::FO_DELETE, wide("ext/Kept")), static_cast<int>(win::ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(fs::exists(root_ / "ext/Kept/file"));
  }
  EXPECT_EQ(shell(win::FO_DELETE, L"C:\\ext\\Folder"), 0);
  EXPECT_FALSE(fs::exists(root_ / "ext/Folder"));
  // The folder went in the step above, so deleting it again reports a missing file.
  EXPECT_EQ(shell(win::FO_DELETE, wide("ext/Folder")), static_cast<int>(win::ERROR_FILE_NOT_FOUND));
  // The folder still exists, so the error comes from the function number.
  EXPECT_EQ(shell(7, wide("ext/Kept")), static_cast<int>(win::ERROR_INVALID_PARAMETER));
}

}  // namespace

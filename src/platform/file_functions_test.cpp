/*
 * Exercises the file functions against a temporary root that the fixture supplies, building small
 * trees in it and comparing results as paths relative to that root. Free space is checked twice,
 * first with the real query and then with an armed fault that replaces its answer.
 */
#include "platform/file_functions.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "standins/faults.h"
#include "testing/temp_system_root.h"

namespace norv::util::platform {
namespace {

class FileFunctionsTest : public testing_support::SystemRootTest {
 protected:
  std::string at(const std::string& relative) const { return (root_.path() / relative).string(); }
  // Sorting makes the comparisons independent of walk order, which depends on the file system.
  // Stripping the root keeps the expected lists short.
  std::vector<std::string> relative_sorted(std::vector<std::string> paths) const {
    for (auto& p : paths) p = std::filesystem::path(p).lexically_relative(root_.path()).string();
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

TEST_F(FileFunctionsTest, ReadFileContentGivesBytesUnchangedOrEmpty) {
  // The explicit length carries the string past the embedded null, where construction from the
  // bare literal would stop. The byte order mark and the CR LF pair would reveal any text
  // conversion.
  const std::string bytes("\xEF\xBB\xBF\xFF\xFE\r\n\0tail", 10);
  root_.write_file("raw", bytes);
  root_.write_file("empty", "");
  EXPECT_EQ(read_file_content(at("raw")), bytes);
  EXPECT_EQ(read_file_content(at("empty")), "");
  EXPECT_EQ(read_file_content(at("missing")), "");
  EXPECT_EQ(read_file_content(at("ProgramData")), "");  // a folder cannot be read
  // A lone 0xFF byte is not valid UTF-8, and such a path must give empty text rather than an
  // exception.
  EXPECT_EQ(read_file_content(std::string("\xFF")), "");
}

TEST_F(FileFunctionsTest, FilesByExtension) {
  root_.write_file("t/a.json", "");
  root_.write_file("t/b.JSON", "");
  root_.write_file("t/sub/c.json", "");
  root_.write_file("t/sub/d.txt", "");
  // A folder and a link carry the extension too, showing that matching looks at names and not at
  // the kind of entry.
  std::filesystem::create_directories(root_ / "t/folder.json");
  std::filesystem::create_symlink(root_ / "t/sub", root_ / "t/link.json");

  // c.json is listed once, under t/sub. Following link.json, which points to the same folder,
  // would add t/link.json/c.json.
  EXPECT_EQ(relative_sorted(get_files_by_extension(at("t"), ".json")),
            (std::vector<std::string>{"t/a.json", "t/folder.json", "t/link.json", "t/sub/c.json"}));
  EXPECT_EQ(relative_sorted(get_files_by_extension(at("t"), "")),
            (std::vector<std::string>{"t/a.json", "t/b.JSON", "t/folder.json", "t/link.json", "t/sub",
                                      "t/sub/c.json", "t/sub/d.txt"}));
  EXPECT_EQ(get_files_by_extension(at("t/a.json"), ""), std::vector<std::string>{at("t/a.json")});
  EXPECT_EQ(get_files_by_extension(at("t/a.json"), ".txt"), std::vector<std::string>{});
  // The link leads to a folder holding c.json, yet as the root it is returned itself, with the
  // path text exactly as passed in.
  EXPECT_EQ(get_files_by_extension(at("t/link.json"), ".json"), std::vector<std::string>{at("t/link.json")});
  EXPECT_TRUE(get_files_by_extension(at("missing"), "").empty());
}

TEST_F(FileFunctionsTest, DiskSpaceAndWritability) {
  EXPECT_GT(available_disk_space(at("ProgramData")), 0);
  // The query does not fall back to the nearest existing parent folder.
  EXPECT_EQ(available_disk_space(at("missing/folder")), -1);
  root_.write_file("ro", "x");
  std::filesystem::permissions(root_ / "ro", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  EXPECT_FALSE(is_path_writable(at("ro")));
  EXPECT_TRUE(is_path_writable(at("missing")));
  EXPECT_TRUE(is_path_writable(at("ProgramData")));
}

TEST_F(FileFunctionsTest, DiskSpaceFaultGivesItsFigureOrAFailure) {
  {
    // The guard lives only in this block, so it is gone before the second fault is armed below.
    const auto nearly_full =
        standins::faults::arm(standins::faults::fs_free_space, {.match = "*/ProgramData", .value = 1024});
    EXPECT_EQ(available_disk_space(at("ProgramData")), 1024);
    EXPECT_GT(available_disk_space(at("Windows")), 1024);  // a folder the match leaves out
  }
  // With no value set, the hit carries no figure and value_or supplies -1.
  const auto failing = standins::faults::arm(standins::faults::fs_free_space, {});
  EXPECT_EQ(available_disk_space(at("ProgramData")), -1);
}

}  // namespace
}  // namespace norv::util::platform

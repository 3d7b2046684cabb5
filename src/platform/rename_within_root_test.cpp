/*
 * Runs the move on real files in a temporary tree and reads them back, to show both what moved and
 * what stayed. A helper turns a thrown filesystem_error into a value, so that message and code can
 * be compared row by row in tables. Separate tests cover success, replacement, refusals made
 * before the rename, and Windows errors produced by armed faults.
 */
#include "platform/rename_within_root.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "standins/faults.h"
#include "standins/windows_error.h"
#include "testing/temp_system_root.h"

namespace norv::util::platform {
namespace {

namespace files = norv::filesystem;

class RenameWithinRootTest : public testing_support::SystemRootTest {
 protected:
  files::path at(const std::string& relative) const {
    return files::path((root_.path() / relative).string());
  }

  // The message of the filesystem_error that `call` throws ("" when it throws none).
  static files::filesystem_error caught(const std::function<void()>& call) {
    try {
      call();
    } catch (const files::filesystem_error& error) {
      return error;
    }
    // None of the expected messages is empty, so a call that wrongly succeeds fails the comparison
    // instead of going unnoticed.
    return files::filesystem_error("", files::path(), std::error_code());
  }
};

TEST_F(RenameWithinRootTest, MovesInsideTheRoot) {
  root_.write_file("store/x.temp", "new");
  rename_within_root(at("store/x.temp"), at("store/x.json"), at("store"));
  EXPECT_EQ(root_.read_file("store/x.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(root_ / "store/x.temp"));
  // A root given with a trailing separator works alike.
  root_.write_file("store/y.temp", "y");
  rename_within_root(at("store/y.temp"), at("store/y.json"), files::path(at("store").string() + "/"));
  EXPECT_EQ(root_.read_file("store/y.json"), "y");
}

TEST_F(RenameWithinRootTest, ReplacesAnExistingTargetOnlyWhenAsked) {
  root_.write_file("store/x.temp", "new");
  root_.write_file("store/x.json", "old");
  const auto error = caught([&] { rename_within_root(at("store/x.temp"), at("store/x.json"), at("store")); });
  EXPECT_STREQ(error.what(), "Rename failed");
  EXPECT_EQ(error.code(), standins::make_windows_error(183));
  EXPECT_EQ(error.path1(), at("store/x.temp"));
  EXPECT_EQ(error.path2(), at("store/x.json"));
  // The refused move must leave the old content in place. That the source survived too is shown by
  // the next call, which can still move it.
  EXPECT_EQ(root_.read_file("store/x.json"), "old");

  rename_within_root(at("store/x.temp"), at("store/x.json"), at("store"), /*replace_existing=*/true);
  EXPECT_EQ(root_.read_file("store/x.json"), "new");
}

TEST_F(RenameWithinRootTest, RefusalsTable) {
  root_.write_file("store/src", "s");
  root_.write_file("outside/file", "o");
  // The links and the sibling folder really exist, so a row fails for the reason it names and not
  // because something is missing.
  std::filesystem::create_directory_symlink(root_ / "store", root_ / "store-link");
  std::filesystem::create_symlink(root_ / "outside/file", root_ / "store/src-link");
  std::filesystem::create_directories(root_ / "store-sibling");

  struct Case {
    const char* name;
    files::path source, target, root;
    const char* message;
    std::error_code code;
  };
  const auto not_permitted = std::make_error_code(std::errc::operation_not_permitted);
  // The rows follow the order of the checks: empty paths, root, source, then target. In the last
  // three the root and source are good, so only the target can be refused: store-sibling/t has '-'
  // where a separator must follow "store", store/../outside/t resolves to outside/t, and store has
  // the same length as the root.
  const Case cases[] = {
      {"empty source", files::path(), at("store/t"), at("store"), "Paths cannot be empty",
       std::make_error_code(std::errc::invalid_argument)},
      {"empty root", at("store/src"), at("store/t"), files::path(), "Paths cannot be empty",
       std::make_error_code(std::errc::invalid_argument)},
      {"missing root", at("store/src"), at("none/t"), at("none"), "Cannot open root path",
       standins::make_windows_error(2)},
      {"root is a link", at("store/src"), at("store/t"), at("store-link"),
       "Rejected: symlink/junction root path", not_permitted},
      {"missing source", at("store/none"), at("store/t"), at("store"), "Cannot open source",
       standins::make_windows_error(2)},
      {"source is a link", at("store/src-link"), at("store/t"), at("store"), "Rejected: symlink/junction",
       not_permitted},
      {"sibling with the root's name as prefix", at("store/src"), at("store-sibling/t"), at("store"),
       "Out of root path", not_permitted},
      {"dot-dot out of the root", at("store/src"), at("store/../outside/t"), at("store"), "Out of root path",
       not_permitted},
      {"the root itself", at("store/src"), at("store"), at("store"), "Out of root path", not_permitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = caught([&] { rename_within_root(c.source, c.target, c.root); });
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.code(), c.code);
  }
  // Checked once after all rows: no refusal moved the source, and the dot-dot row created nothing
  // outside the root.
  EXPECT_EQ(root_.read_file("store/src"), "s");
  EXPECT_EQ(root_.read_file("outside/file"), "o");
  EXPECT_FALSE(std::filesystem::exists(root_ / "outside/t"));
}

// A file another process holds: its handle cannot be opened for the move, or the move itself is
// refused. Either way the Windows error reaches the caller and both files stay as they were.
TEST_F(RenameWithinRootTest, AFileInUseIsNotMoved) {
  struct Case {
    std::string_view point;
    standins::faults::spec how;
    const char* message;
    win::DWORD error;
  };
  // The first row stops the opening of the source, so the message is that of the open. The other
  // two let it open and stop the rename. A row that gives only a pattern expects error 32, the one
  // that sets an error expects that number.
  const Case cases[] = {
      {standins::faults::file_share, {.match = "*/x.temp"}, "Cannot open source", 32},
      {standins::faults::file_rename, {.match = "*/x.json"}, "Rename failed", 32},  // the target in use
      {standins::faults::file_rename, {.error = 5}, "Rename failed", 5},
  };
  root_.write_file("store/x.temp", "new");
  root_.write_file("store/x.json", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.message);
    // Armed anew for each row and no longer in force at the last call of the test, which has to
    // succeed.
    const auto armed = standins::faults::arm(c.point, c.how);
    // Replacement is allowed here, so the existing x.json cannot be what makes the move fail.
    const auto error =
        caught([&] { rename_within_root(at("store/x.temp"), at("store/x.json"), at("store"), true); });
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.code(), standins::make_windows_error(c.error));
    EXPECT_EQ(root_.read_file("store/x.temp"), "new");
    EXPECT_EQ(root_.read_file("store/x.json"), "old");
  }
  rename_within_root(at("store/x.temp"), at("store/x.json"), at("store"), true);  // unarmed: it moves
  EXPECT_EQ(root_.read_file("store/x.json"), "new");
}

}  // namespace
}  // namespace norv::util::platform

// The device ownership store over a real "CrossSupportedDevices.json" in a fresh system root: its
// answers, the exact text it writes, loads, failed writes and concurrent writes.

#include "installer/device_ownership.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "standins/faults.h"
#include "installer/file_store_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::installer {
namespace {

using spdlog::level::err;

// Each test gets its own system root, so the store's fixed path leads to a file of that test
// alone. The log capture lets tests tell apart failures that all return false.
class DeviceOwnership : public testing_support::SystemRootTest {
 protected:
  std::string file() const { return norv::paths::cross_supported_devices_path(); }
  void put(const std::string& text) {
    // The root's writer takes a path relative to the root, while the store's path is absolute.
    root_.write_file(std::filesystem::relative(file(), root_.path()), text);
  }
  // The file's bytes; empty when it cannot be opened.
  std::string on_disk() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A separate instance instead of the process-wide store, so each test starts from a null
  // document that was never loaded.
  device_ownership_impl store_;
  testing_support::LogCapture log_;
};

TEST_F(DeviceOwnership, NeverLoadedAnswersTrueAndWritesNull) {
  EXPECT_TRUE(store_.get_device_owner("c123"));
  // The empty id takes the throw-and-catch path in _json_value; the log line is what sets it apart
  // from an id that is merely absent.
  EXPECT_TRUE(store_.get_device_owner(""));
  EXPECT_TRUE(log_.contains(
      err, "Critical error while getting the json value for the device ownership file to disk: key is empty"));
  EXPECT_TRUE(store_.write_to_disk());
  // A default-built JSON value is null, and that is what gets printed when nothing was loaded or
  // set.
  EXPECT_EQ(on_disk(), "null");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file()).replace_extension(".backup")));
}

TEST_F(DeviceOwnership, OnlyAStoredFalseAnswersFalse) {
  // One member of each JSON kind except an array. The false inside "o" must not count, because
  // only the member's own value is looked at.
  put(R"({"n": 1, "s": "no", "o": {"owned": false}, "z": null, "t": true, "f": false})");
  ASSERT_TRUE(store_.load_from_disk(false));
  const struct {
    const char* id;
    bool answer;
  } cases[] = {{"n", true}, {"s", true}, {"o", true}, {"z", true},
               {"t", true}, {"f", false}, {"absent", true}};
  for (const auto& c : cases) EXPECT_EQ(store_.get_device_owner(c.id), c.answer) << c.id;
}

TEST_F(DeviceOwnership, WritesSortedTwoSpaceJsonWithRawUtf8) {
  store_.set_device_owner("zeta", true);
  store_.set_device_owner("\xC3\xA9t\xC3\xA9", false);  // été
  store_.set_device_owner("alpha", false);
  ASSERT_TRUE(store_.write_to_disk());
  // Names sort by byte, not by alphabet: the accented name starts with C3, above the 7A of "z", so
  // it comes last although it was set second.
  EXPECT_EQ(on_disk(), "{\n  \"alpha\": false,\n  \"zeta\": true,\n  \"\xC3\xA9t\xC3\xA9\": false\n}");

  // A second store has nothing in memory, so its answers can only come from the file.
  device_ownership_impl other;
  ASSERT_TRUE(other.load_from_disk(false));
  EXPECT_FALSE(other.get_device_owner("alpha"));
  EXPECT_TRUE(other.get_device_owner("zeta"));
}

TEST_F(DeviceOwnership, LoadForceAndInvalidate) {
  put(R"({"a": false})");
  ASSERT_TRUE(store_.load_from_disk(false));
  // Memory now says true and the file false, which shows in the checks below which of the two
  // answered.
  store_.set_device_owner("a", true);
  put(R"({"a": false, "b": false})");
  EXPECT_TRUE(store_.load_from_disk(false));  // already loaded: the file is not read
  EXPECT_TRUE(store_.get_device_owner("a"));
  // The file holds false for "b", but memory has no such member, so the default true answers.
  EXPECT_TRUE(store_.get_device_owner("b"));

  EXPECT_TRUE(store_.load_from_disk(true));  // the unwritten change is dropped
  EXPECT_FALSE(store_.get_device_owner("a"));
  EXPECT_FALSE(store_.get_device_owner("b"));

  store_.invalidate();
  EXPECT_FALSE(store_.get_device_owner("b"));  // still answers from memory
  put(R"({"b": true})");
  EXPECT_TRUE(store_.load_from_disk(false));
  EXPECT_TRUE(store_.get_device_owner("b"));
  // Memory held false for "a" until this load; the new file has no "a", so true shows that the
  // document was replaced and not merged.
  EXPECT_TRUE(store_.get_device_owner("a"));
}

TEST_F(DeviceOwnership, MissingOrInvalidFileLeavesTheDocumentCleared) {
  put(R"({"a": false})");
  ASSERT_TRUE(store_.load_from_disk(false));
  std::filesystem::remove(file());
  EXPECT_FALSE(store_.load_from_disk(true));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "The CrossSupportedDevices file does not exist yet."));
  // "a" was stored as false, so true here proves that the old answers were cleared although no
  // file could be read.
  EXPECT_TRUE(store_.get_device_owner("a"));

  // An empty text, one cut off in the middle of a value, and one with a comment, which the parser
  // does not accept.
  for (const char* text : {"", "{\"a\": fal", "// c\n{}"}) {
    put(text);
    const std::string failure = "device ownership read failed - read has invalid json message - ";
    // Counted anew for each text, since the capture still holds the lines of the earlier ones.
    const std::size_t before = log_.matching(failure).size();
    EXPECT_FALSE(store_.load_from_disk(true)) << text;
    // Once by the reader's check and once by the parse of the empty text it then yields.
    EXPECT_EQ(log_.matching(failure).size(), before + 2) << text;
  }
}

TEST_F(DeviceOwnership, FilesNestedTooDeepOrWithNumbersOutOfRangeAreInvalid) {
  // The outer object is level 1, so 64 arrays inside it reach level 65, one too many. The number
  // 1e999 is far above the largest double, about 1.8e308.
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"one level over the limit",
       R"({"a": false, "deep": )" + std::string(64, '[') + std::string(64, ']') + "}",
       "nesting deeper than 64 levels"},
      {"deep enough to break a recursive copy",
       R"({"a": false, "deep": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nesting deeper than 64 levels"},
      {"a number beyond a double", R"({"a": false, "n": 1e999})", "number overflow"},
  };
  const std::string failure = "device ownership read failed - read has invalid json message - ";
  for (const auto& c : cases) {
    put(c.text);
    // A fresh capture for each case, because two cases share a reason and an earlier line would
    // otherwise satisfy a later check.
    testing_support::LogCapture log;
    EXPECT_FALSE(store_.load_from_disk(true)) << c.what;
    EXPECT_TRUE(log.contains_prefix(err, failure)) << c.what;
    EXPECT_FALSE(log.matching(c.reason).empty()) << c.what;
    EXPECT_TRUE(store_.get_device_owner("a")) << c.what << ": nothing was taken from the file";
    EXPECT_TRUE(store_.get_device_owner("deep")) << c.what;
    // A refused load must leave the file's bytes alone.
    EXPECT_EQ(on_disk(), c.text) << c.what;
  }
  // At the limit the file reads, and its deepest member is printed back in place.
  const std::string at_limit = R"({"a": false, "deep": )" + std::string(63, '[') + std::string(63, ']') + "}";
  // One object and 63 arrays make exactly 64 levels, which is still accepted.
  put(at_limit);
  ASSERT_TRUE(store_.load_from_disk(true));
  EXPECT_FALSE(store_.get_device_owner("a"));
  // True because the value is an array and not a boolean; the false for "a" is what shows that the
  // file was taken in.
  EXPECT_TRUE(store_.get_device_owner("deep"));
  ASSERT_TRUE(store_.write_to_disk());
  // Compared as parsed values, since the store prints with indentation and the input was written
  // on one line.
  EXPECT_EQ(nlohmann::json::parse(on_disk()), nlohmann::json::parse(at_limit));
}

TEST_F(DeviceOwnership, SetOnAnArrayDocumentRaisesAndReleasesTheLock) {
  put("[1, 2]");
  ASSERT_TRUE(store_.load_from_disk(false));
  EXPECT_THROW(store_.set_device_owner("a", true), nlohmann::json::type_error);
  EXPECT_TRUE(store_.get_device_owner("a"));  // takes the lock again: it was released
  ASSERT_TRUE(store_.write_to_disk());
  // The failed set changed nothing: the array is printed as it was read.
  EXPECT_EQ(on_disk(), "[\n  1,\n  2\n]");
}

TEST_F(DeviceOwnership, FailedWritesNameTheirCause) {
  // Written but never loaded: the disk says true and memory will say false, so the checks at the
  // end can tell old bytes from new.
  put(R"({"a": true})");
  store_.set_device_owner("a", false);

  {  // a rename that fails over a read-only file
    ::chmod(file().c_str(), 0444);
    // The rename fails in the same way in this block and the next; only the file's mode differs,
    // and with it the cause that is logged.
    const auto armed = standins::faults::arm(standins::faults::file_rename, {});
    EXPECT_FALSE(store_.write_to_disk());
    EXPECT_TRUE(log_.contains(err, "device ownership write failed - permissions error"));
    ::chmod(file().c_str(), 0644);
  }
  {  // the same failure over a writable file
    const auto armed = standins::faults::arm(standins::faults::file_rename, {});
    EXPECT_FALSE(store_.write_to_disk());
    EXPECT_TRUE(log_.contains(err, "device ownership write failed - unknown error"));
  }
  {  // the temporary file cannot be written and the volume is almost full
    const auto write = standins::faults::arm(standins::faults::fs_write, {});
    // Reports 1024 free bytes, so the failed write is put down to space and not to an unknown
    // error.
    const auto space = standins::faults::arm(standins::faults::fs_free_space, {.value = 1024});
    EXPECT_FALSE(store_.write_to_disk());
    EXPECT_TRUE(log_.contains(err, "device ownership write failed - low disk space"));
  }
  // Three failed writes have left the old text whole.
  EXPECT_EQ(on_disk(), R"({"a": true})");
  // The change was still in memory after the failures, so a plain retry stores it.
  EXPECT_TRUE(store_.write_to_disk());
  EXPECT_EQ(on_disk(), "{\n  \"a\": false\n}");
}

// Two threads write two different documents at once, many times: the file always holds one of
// them whole, never a mix or a torn text.
TEST_F(DeviceOwnership, ConcurrentWritesNeverInterleave) {
  // A second store with its own document but the same path, so both write to one file.
  device_ownership_impl second;
  store_.set_device_owner("first", true);
  second.set_device_owner("second", false);
  // The two full texts differ in name and value, so a mix of them would match neither.
  const std::string one = "{\n  \"first\": true\n}";
  const std::string two = "{\n  \"second\": false\n}";

  norv::installer::testing::ExpectConcurrentWritesNeverInterleave(store_, second, one, two,
                                                                  [this] { return on_disk(); });
}

TEST_F(DeviceOwnership, ProcessStoreIsOne) {
  // Compares addresses: equal answers alone would not show that both calls reach one object.
  EXPECT_EQ(&get_device_ownership(), &device_ownership_impl::instance());
}

}  // namespace
}  // namespace norv::installer

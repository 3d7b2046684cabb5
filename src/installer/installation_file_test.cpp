// The installation record file: its exact format, what loads, and what a damaged file or a failed
// write leaves behind.

#include "installer/installation_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "installer/file_store_test_support.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::installer {
namespace {

using norv::protocol::installer::Installation;
using spdlog::level::err;
using spdlog::level::warn;

using testing::read_bytes;
namespace fs = std::filesystem;

// Equals compares field by field with lists in order, and a sub-record that is present but empty
// differs from one left out. A load that created a stray "product" would therefore not pass as the
// empty record.
bool same(const Installation& a, const Installation& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Each test gets its own fixture object, so `log_` starts without lines from another test. The
// file lies under the temporary system root.
class InstallationFile : public testing_support::SystemRootTest {
 protected:
  std::string file() const {
    return (root_.path() / "ProgramData/NorvCorvidaPlus/installation.json").string();
  }
  // Writes `text` byte for byte to the path that file() names, past save_installation, so a test
  // can load forms the writer would not produce. The relative path here and the one in file() must
  // stay equal.
  Installation load_text(const std::string& text) {
    root_.write_file("ProgramData/NorvCorvidaPlus/installation.json", text);
    return load_installation(file());
  }

  testing_support::LogCapture log_;
};

// The golden file was checked by hand: members in byte order at every level, scalars at their
// defaults, "[]" and "{}" on the line of their name, no "product", no final line break.
TEST_F(InstallationFile, EmptyRecordIsWrittenInTheGoldenForm) {
  save_installation(Installation(), file());
  const std::string written = read_bytes(file());
  EXPECT_EQ(written, read_bytes(NORV_INSTALLER_TESTDATA "/empty_installation.json"));
  EXPECT_NE(written.back(), '\n');
  EXPECT_EQ(written.find("product"), std::string::npos);
  EXPECT_TRUE(log_.contains(spdlog::level::trace, "writing installation to '" + file() + "'\n"));
}

// Covers the texts that a JSON writer has to treat with care: a letter beyond ASCII, which stays
// as its two UTF-8 bytes, and a quote, a backslash and a line break, which are escaped. The map
// entry with an empty value has to survive the round trip too.
TEST_F(InstallationFile, SavesAreStableAndRoundTrip) {
  Installation record;
  record.mutable_product()->set_name("\xC3\x84");  // Ä
  record.mutable_product()->set_guid("{G}");
  auto& file_entry = *record.add_files();
  file_entry.set_path("/p/\"quoted\"\\x\n");
  file_entry.set_sha256("00ff");
  record.add_folders()->set_path("/p");
  record.mutable_process_control_ex()->add_process_identifiers()->set_type(
      norv::protocol::installer::ProcessIdentifier::KILL_USING_PROCESS_NAME);
  (*record.mutable_extensions())["ext"];

  save_installation(record, file());
  const std::string first = read_bytes(file());
  // Saving the same record again must give the same bytes; the crash test relies on this when it
  // tells the old record from the new one by bytes alone.
  save_installation(record, file());
  EXPECT_EQ(read_bytes(file()), first);
  EXPECT_NE(first.find("\"name\": \"\xC3\x84\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"path\": \"/p/\\\"quoted\\\"\\\\x\\n\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"type\": \"KILL_USING_PROCESS_NAME\""), std::string::npos) << first;
  EXPECT_TRUE(same(load_installation(file()), record));
}

// Both texts describe one record. The second uses the schema's names, another member order, the
// number 3 where the first has "DONT_KILL", and a member the record does not know.
TEST_F(InstallationFile, SchemaNamesCamelCaseAndUnknownMembersLoadAlike) {
  const Installation camel = load_text(
      R"({"userUninstaller": {"executable": "u"}, "renamedItems": ["a"],
          "processControlEx": {"processIdentifiers": [{"processName": "p", "type": "DONT_KILL"}]}})");
  const Installation schema = load_text(
      R"({"futureField": {"x": 1}, "process_control_ex": {"process_identifiers": [{"type": 3, "process_name": "p"}]},
          "renamed_items": ["a"], "user_uninstaller": {"executable": "u"}})");
  EXPECT_EQ(camel.user_uninstaller().executable(), "u");
  EXPECT_TRUE(same(camel, schema));
  EXPECT_TRUE(log_.matching("Error occured").empty());
  EXPECT_TRUE(log_.contains(spdlog::level::trace, "loading installation from '" + file() + "'\n"));
  // The loaded record is printed only when the default logger lets debug lines through, so this
  // also shows that the capture does.
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::debug, "loaded installation:\n{\n"));

  // The file still holds the text with "futureField" at this point, so its absence afterwards
  // shows that the save wrote only what the record knows.
  save_installation(schema, file());
  EXPECT_EQ(read_bytes(file()).find("futureField"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(damaged_installation_path(file())));
}

// Two ways to fail are told apart by level: text that parse_strictly refuses ends in the catch
// block as a warning, while sound JSON that does not fit the record is an error from FromJson. In
// the nesting case the outer object and 64 arrays make 65 levels, one more than the 64 allowed.
TEST_F(InstallationFile, DamagedFilesLoadEmptyAndKeepTheirBytes) {
  struct Case {
    std::string text;
    spdlog::level::level_enum level;
    std::string line;
  } cases[] = {
      {R"({"product": "x", "renamedItems": ["kept"]})", err,
       "Error occured while parsing installation! Error code: '"},
      {R"({"files": [)", warn, "Failed to read installation from '" + file() + "': "},
      {"{\"renamedItems\": [\"\xC3\"]}", warn, "Failed to read installation from '" + file() + "': "},
      {R"({"renamedItems": []} // note)", warn, "Failed to read installation from '" + file() + "': "},
      // Nesting beyond any record (one level over the limit, and deep enough to break the stack of
      // a recursive copy or print), a number beyond a double, and an array where the record's
      // object belongs.
      {R"({"futureField": )" + std::string(64, '[') + std::string(64, ']') + "}", warn,
       "Failed to read installation from '" + file() + "': nesting deeper than 64 levels"},
      {std::string(100000, '[') + std::string(100000, ']'), warn,
       "Failed to read installation from '" + file() + "': nesting deeper than 64 levels"},
      {R"({"renamedItems": ["a"], "futureField": 1e999})", warn,
       "Failed to read installation from '" + file() + "': "},
      {R"([{"renamedItems": ["a"]}])", err, "Error occured while parsing installation! Error code: '"},
  };
  for (const auto& c : cases) {
    const std::string what = c.text.substr(0, 60);
    // A capture for each case, so that a line logged for an earlier one cannot satisfy the check.
    testing_support::LogCapture log;
    const Installation loaded = load_text(c.text);
    // Two of the texts hold a usable "renamedItems" beside or inside the part that does not fit;
    // none of it may reach the returned record.
    EXPECT_TRUE(same(loaded, Installation())) << what;
    EXPECT_TRUE(log.contains_prefix(c.level, c.line)) << what;
    EXPECT_EQ(read_bytes(damaged_installation_path(file())), c.text) << what;
    // The load copies the damaged bytes and does not move them, so the file itself stays until the
    // next save.
    EXPECT_EQ(read_bytes(file()), c.text) << what;
    // Counts the entries of the record's folder. It stays at 2 from case to case because each copy
    // replaces the one before, and a temporary file left by the writer would make it 3.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file()).parent_path()), fs::directory_iterator()),
              2)
        << what << ": the file and its copy, nothing else";

    save_installation(loaded, file());  // the installer goes on with the empty record
    EXPECT_EQ(read_bytes(damaged_installation_path(file())), c.text) << "the next save keeps the copy";
  }
}

// Only ENOENT counts as a missing file. Any other error is thrown by read_record_file before the
// try block of load_installation begins, so no copy is made and the caller gets no empty record
// that it could save over a whole file.
TEST_F(InstallationFile, AFileThatCannotBeReadFailsTheLoadAndStaysAsItIs) {
  Installation record;
  record.add_renamed_items("kept");
  save_installation(record, file());
  const std::string bytes = read_bytes(file());
  const struct {
    const char* what;
    std::optional<std::uint32_t> error;  // the read fault's error; none: its usual EIO
    const char* reason;
  } cases[] = {
      {"an I/O error", std::nullopt, "Input/output error"},
      {"no descriptor left", 24u, "Too many open files"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    // The pattern matches the record file by its name, and the fault is held by this object until
    // the end of the round. Without an error of its own the case expects EIO's message.
    const auto unreadable =
        standins::faults::arm(standins::faults::fs_read, {.match = "*/installation.json", .error = c.error});
    EXPECT_THROW(load_installation(file()), std::runtime_error) << c.what;
    EXPECT_TRUE(
        log.contains(err, "Failed to read the installation file '" + file() + "': " + c.reason + "\n"))
        << c.what;
    EXPECT_EQ(read_bytes(file()), bytes) << c.what;
    EXPECT_FALSE(fs::exists(damaged_installation_path(file())))
        << c.what << ": nothing to keep, nothing read";
  }

  // A folder of the same name exists but has no bytes to read. The error is then EISDIR, not
  // ENOENT, so it must not pass for a first install.
  fs::remove(file());
  fs::create_directory(file());
  testing_support::LogCapture log;
  EXPECT_THROW(load_installation(file()), std::runtime_error) << "a folder in the file's place";
  EXPECT_TRUE(log.contains(err, "Failed to read the installation file '" + file() + "': Is a directory\n"));
  EXPECT_TRUE(fs::is_directory(file()));
}

// No file has been written before the first load, and the second finds one of zero bytes. Both
// reach load_installation as an empty text, which returns before the parse; parsed, it would be a
// syntax error and leave a copy.
TEST_F(InstallationFile, MissingOrEmptyFileIsAnEmptyRecordWithoutCopy) {
  EXPECT_TRUE(same(load_installation(file()), Installation()));
  EXPECT_TRUE(same(load_text(""), Installation()));
  EXPECT_FALSE(std::filesystem::exists(damaged_installation_path(file())));
  // The text with the exclamation mark occurs only in the parse error, so the trace line of a
  // normal load does not match.
  EXPECT_TRUE(log_.matching("installation!").empty());
}

// The two failures reach the caller differently: a failed write is only logged and
// save_installation returns, while a text that is not UTF-8 throws.
TEST_F(InstallationFile, FailedSaveKeepsTheOldBytes) {
  Installation record;
  record.add_renamed_items("old");
  save_installation(record, file());
  const std::string old_bytes = read_bytes(file());

  record.set_renamed_items(0, "new");
  {
    // The block ends the fault's lifetime before the file is read back.
    auto full = standins::faults::arm(standins::faults::fs_write, {});
    save_installation(record, file());
  }
  EXPECT_TRUE(log_.contains(err, "Failed to write installation to '" + file() + "'\n"));
  EXPECT_EQ(read_bytes(file()), old_bytes);

  // The bytes FF and FE occur nowhere in valid UTF-8. The check runs before the record is turned
  // into JSON and before the writer is created, so the file is not touched.
  record.set_renamed_items(0, "\xFF\xFE");
  EXPECT_ANY_THROW(save_installation(record, file()));
  EXPECT_EQ(read_bytes(file()), old_bytes);
}

}  // namespace
}  // namespace norv::installer

/*
 * Runs the logger end to end: a test writes registry values, logs, and then compares captured
 * standard output or the lines of the real log file with what the settings should let through.
 * Settings are read only at the first log call, so values must be set before it, and a test that
 * changes them midway resets xlog again. The fixture's helpers strip the header block from the
 * console text and split file lines into tab-separated columns.
 */
#include "logging/xlog/xlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/xlog/log_buffer.h"
#include "logging/xlog/log_file.h"
#include "logging/xlog/process_info.h"
#include "logging/xlog/settings.h"
#include "standins/current_account.h"
#include "testing/temp_system_root.h"
#include "win/known_folders.h"
#include "win/registry.h"

namespace xlog {
namespace {

namespace fs = std::filesystem;

// Each test starts xlog afresh in its own system root. The process-wide log buffer is shut
// down, so that file messages are written (and flushed) at once by the logging thread.
class XlogTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    LogBuffer::shutdown();
    testing::reset();
  }
  void TearDown() override { testing::reset(); }

  // Must run before the first log call of the test, or after another testing::reset(). A failed
  // ASSERT leaves only this helper, not the test that called it.
  static void set_dword(const wchar_t* name, win::DWORD value) {
    ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_CURRENT_USER, settings_key().c_str(), name, win::REG_DWORD,
                                   &value, sizeof value),
              win::ERROR_SUCCESS);
  }
  static void set_text(const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(win::RegSetKeyValueW(win::HKEY_CURRENT_USER, settings_key().c_str(), name, win::REG_SZ,
                                   value.c_str(), standins::reg_sz_bytes(value)),
              win::ERROR_SUCCESS);
  }

  static fs::path log_folder_path() {
    return standins::temp_folder(standins::current_account_name()) / "xlog_norrvale";
  }

  // What a block of log calls writes to standard output, without the header block that the
  // first call shows.
  template <typename Calls>
  static std::string stdout_of(Calls calls) {
    ::testing::internal::CaptureStdout();
    calls();
    // Text still in the stdio buffer would miss the capture, as xlog itself flushes stdout only in
    // some states.
    std::fflush(stdout);
    std::stringstream all(::testing::internal::GetCapturedStdout());
    std::string shown;
    // getline removes the newline and the loop puts it back, so an empty line stays visible as
    // "\n" in the result.
    for (std::string line; std::getline(all, line);)
      if (line.rfind("INFO - xlog_info ", 0) != 0) shown += line + "\n";
    return shown;
  }

  static std::vector<std::string> file_lines() {
    // With no log file the path is empty, the open fails and the result is an empty list.
    std::ifstream in(logfile_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Index 1 holds the time, 2 the process id, 3 the thread and program, 4 the level, 5 the padded
  // tag and 6 the text.
  static std::vector<std::string> columns(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
  }

  // The columns of the file lines that end with `text`.
  static std::vector<std::vector<std::string>> lines_with(const std::string& text) {
    std::vector<std::vector<std::string>> found;
    // The size test comes first because the subtraction would wrap around for a line shorter than
    // `text`.
    for (const auto& line : file_lines())
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
        found.push_back(columns(line));
    return found;
  }
};

// Output value 8 selects neither standard output nor the file, so nothing is shown and no folder
// appears. The level 4 message still passes the default fileLevel of 4, and both calls report
// success.
TEST_F(XlogTest, WithoutRegistrySettingsMessagesOnlyReachTheMemoryBuffer) {
  const std::string shown = stdout_of([] {
    EXPECT_TRUE(xlog_printf("net", 0, "ns::Cls::run", "error text"));
    EXPECT_TRUE(xlog_printf("", 4, "ns::Cls::run", "verbose text"));
  });
  EXPECT_EQ(shown, "");
  const Settings& current = settings();
  EXPECT_EQ(current.logging.load(), 1u);
  EXPECT_EQ(current.loggingoutput.load(), 8u);
  EXPECT_EQ(current.logginglevel.load(), 1u);
  EXPECT_EQ(current.logTagLevel.load(), 3u);
  EXPECT_EQ(current.fileLevel.load(), 4u);
  EXPECT_EQ(logfile_path(), "");
  EXPECT_FALSE(fs::exists(log_folder_path()));
}

TEST_F(XlogTest, ATaggedDebugMessageNeedsItsTagInThePlusSetToReachStandardOutput) {
  // 5 is 1 (standard output) plus 4 (file). Level 3 passes the default logTagLevel of 3, but the
  // tag filter then rejects "net" for the console; the file applies no such filter here and gets
  // the line.
  set_dword(L"loggingoutput", 5);
  const std::string hidden =
      stdout_of([] { xlog_printf("net", 3, "void ns::Net::send(int)", "sent %d bytes", 7); });
  EXPECT_EQ(hidden, "");
  EXPECT_EQ(lines_with("send sent 7 bytes").size(), 1u);

  // The registry values outlive this reset, so the output value has to be overwritten, not just
  // left out.
  testing::reset();
  set_dword(L"loggingoutput", 1);  // a second file of the same second could not be created
  set_text(L"LogTags", L"+net");
  const std::string shown =
      stdout_of([] { xlog_printf("net", 3, "void ns::Net::send(int)", "sent %d bytes", 8); });
  EXPECT_EQ(shown, "DEBUG - ns::Net::send sent 8 bytes\n");
}

// Levels 0 and 1 pass through the default logginglevel of 1 whatever the tag. Levels 2 and 3 are
// within logTagLevel 3 but depend on the tag, which "-*" excludes.
TEST_F(XlogTest, ExcludingAllTagsHidesTaggedMessagesAboveTheLoggingLevel) {
  set_dword(L"loggingoutput", 1);
  set_text(L"LogTags", L"-*");
  const std::string shown = stdout_of([] {
    for (int level = 0; level <= 3; ++level) xlog_printf("db", level, "f", "level %d", level);
  });
  EXPECT_EQ(shown, "ERROR - f level 0\nWARNING - f level 1\n");
}

TEST_F(XlogTest, AFormatTagPrefixTagsTheMessageAndHighLevelsShowAsVerbose) {
  set_dword(L"loggingoutput", 1);
  // Both limits are raised because the level 7 message has to pass each of them; level_name then
  // shows any number above 3 as VERBOSE.
  set_dword(L"logTagLevel", 9);
  set_dword(L"logginglevel", 9);
  const std::string shown = stdout_of([] {
    xlog_printf("", 2, "int ns::Store::open(const char*)", "-DB- open %s", "main.db");
    xlog_printf("", 7, "ns::f", "deep detail");
  });
  EXPECT_EQ(shown, "INFO - ns::Store::open -DB- open main.db\nVERBOSE - ns::f deep detail\n");
}

TEST_F(XlogTest, OverlongMessagesEndInTheTruncationMark) {
  set_dword(L"loggingoutput", 1);
  // 1500 characters cannot fit the 1024-byte message buffer, so the text has to be cut and the
  // mark must still be followed by a newline.
  const std::string long_text(1500, 'x');
  const std::string shown = stdout_of([&] { xlog_printf("", 0, "f", "%s\n", long_text.c_str()); });
  EXPECT_NE(shown.find(" (truncated)\n"), std::string::npos) << shown.substr(shown.size() - 40);
}

TEST_F(XlogTest, FileLinesCarryTheRecordColumnsAndOneLinePerMessageLine) {
  set_dword(L"loggingoutput", 4);
  ASSERT_TRUE(xlog_printf("net", 1, "void Net::send(int)", "send first\nsecond\nthird\n"));
  ASSERT_TRUE(xlog_printf("", 2, "ns::f", "-DB- tagged in the text"));

  // The tab in front ties the match to the start of the text column.
  const auto first = lines_with("\tNet::send first");  // the leading method name is dropped
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(file_lines());
  // The time changes from run to run, so only its length is compared: 23 characters down to the
  // milliseconds.
  EXPECT_EQ(first[0][1].size(), std::string("2026/12/13 15:04:48.123").size());
  EXPECT_EQ(first[0][2], std::to_string(::getpid()));
  // The part before ">" depends on the thread and is left out of the comparison.
  EXPECT_EQ(first[0][3].substr(first[0][3].find('>')), ">.xlog." + process_short_name(executable_path()));
  EXPECT_EQ(first[0][4], "1");
  // The tag column is padded to 20 characters: "-net-" is 5 plus 15 spaces, "-DB-" is 4 plus 16.
  EXPECT_EQ(first[0][5], "-net-" + std::string(15, ' '));
  EXPECT_EQ(lines_with("> second").size(), 1u);
  EXPECT_EQ(lines_with("> third").size(), 1u);
  // The call passes an empty tag; the prefix in the text moves to the tag column and is gone from
  // the message.
  const auto tagged = lines_with("ns::f tagged in the text");
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0][5], "-DB-" + std::string(16, ' '));
}

TEST_F(XlogTest, TheLogFileIsANewOwnerOnlyFileInAnOwnerOnlyFolderWithTheUserNameHidden) {
  set_dword(L"loggingoutput", 4);
  xlog_printf("", 2, "f", "hello");
  const fs::path file = logfile_path();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path(), log_folder_path());
  const std::string name = file.filename();
  EXPECT_EQ(name.rfind("xlog_", 0), 0u);
  // The part of the name between "xlog_" and the process id is not checked.
  EXPECT_NE(name.find("_" + std::to_string(::getpid()) + "_" + process_short_name(executable_path()) +
                      "_xlog.dblog"),
            std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(log_folder_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The header must name the file with the user's name replaced, so the expected text goes through
  // the same hide_user_name call.
  const auto header = lines_with("logfile=" + hide_user_name(file.string()));
  ASSERT_EQ(header.size(), 1u);
  EXPECT_NE(header[0][6].find("<user>"), std::string::npos);
  EXPECT_EQ(lines_with("procname=" + process_short_name(executable_path()) +
                       " namespace=xlog logginglevel=1 loggingoutput=4 fileLevel=4")
                .size(),
            1u);
  // Without a LogTags value the header shows the tag set as "-*", which fits the tagged debug
  // message being hidden in the test above.
  EXPECT_EQ(lines_with("tags= -*").size(), 1u);
}

TEST_F(XlogTest, AFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Only the parent is created, leaving the folder's own name free for the link.
  fs::create_directories(log_folder_path().parent_path());
  fs::create_directory_symlink(elsewhere, log_folder_path());
  // Standard output is on as well, since the error has no log file to go to.
  set_dword(L"loggingoutput", 5);
  const std::string shown = stdout_of([] { xlog_printf("", 0, "f", "message"); });
  EXPECT_NE(shown.find("ERROR - open_logfile Could not get path for log files"), std::string::npos) << shown;
  EXPECT_EQ(logfile_path(), "");
  // An empty target shows that the link was not followed even for a moment that left a file
  // behind.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(XlogTest, AnExistingFileOrLinkIsNeverOpenedAsTheLogFile) {
  const fs::path target = root_ / "target.txt";
  root_.write_file("target.txt", "keep me");
  const fs::path link = root_ / "planted.dblog";
  fs::create_symlink(target, link);
  // No file bit, so the first call opens no log file of its own and the given path is the only one
  // tried.
  set_dword(L"loggingoutput", 1);
  const std::string shown = stdout_of([&] { open_logfile(link.c_str()); });
  EXPECT_NE(shown.find("Could not create log file"), std::string::npos) << shown;
  EXPECT_EQ(root_.read_file("target.txt"), "keep me");
}

TEST_F(XlogTest, ThePurgeDeletesOnlyOwnRegularFilesAWeekOlderThanTheNewest) {
  fs::create_directories(log_folder_path());
  ::chmod(log_folder_path().c_str(), 0700);
  const std::string suffix = "_purgetest_xlog.dblog";
  // The newest file is itself 30 days old, which proves that age counts from the newest file and
  // not from the clock: the file 6 days older is 36 days old today and stays, the one 8 days older
  // goes.
  const auto newest_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  const auto make = [&](const std::string& name, int days_older) {
    const fs::path path = log_folder_path() / name;
    std::ofstream(path) << name;
    fs::last_write_time(path, newest_time - std::chrono::hours(24 * days_older));
    return path;
  };
  const fs::path newest = make("xlog_a" + suffix, 0);
  const fs::path six = make("xlog_b" + suffix, 6);
  const fs::path eight = make("xlog_c" + suffix, 8);
  // Old enough to purge, but its name carries another program's suffix.
  const fs::path other_program = make("xlog_d_other_xlog.dblog", 20);
  const fs::path outside = root_ / "outside.dblog";
  std::ofstream(outside) << "not ours to delete";
  fs::last_write_time(outside, newest_time - std::chrono::hours(24 * 40));
  // The link's name matches the purged program while its target is 40 days older than the newest
  // file, so only the file type keeps the target out of the purge.
  fs::create_symlink(outside, log_folder_path() / ("xlog_link" + suffix));

  // Without the file bit, the first call does not purge by itself; the raised levels let the
  // purge's own messages reach standard output.
  set_dword(L"loggingoutput", 1);
  set_dword(L"logTagLevel", 4);
  set_dword(L"logginglevel", 4);
  const std::string shown = stdout_of([] { XLogPlatformSpecific::purgeOldLogFiles("purgetest", "xlog"); });
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::exists(six));
  EXPECT_FALSE(fs::exists(eight));
  EXPECT_TRUE(fs::exists(other_program));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_NE(shown.find("Keeping 6 day old log file "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Purging 8 day old log file " + hide_user_name(eight.string())), std::string::npos)
      << shown;
}

TEST_F(XlogTest, AFailedAssertionIsLoggedAndReported) {
  set_dword(L"loggingoutput", 1);
  bool failed = true;
  const std::string shown = stdout_of([&] {
    EXPECT_FALSE(xAssert(true, "x == 1", "file.cpp", 12));
    failed = xAssert(false, "x == 1", "file.cpp", 12);
  });
  EXPECT_TRUE(failed);
  // Two newlines: one from the assertion's format, one that every console line gets. The function
  // is logged as "xlog::xAssert" but shown without its namespace.
  EXPECT_EQ(shown, "ERROR - xAssert file.cpp(12): ASSERT FAILURE! Expression: x == 1\n\n");
}

TEST_F(XlogTest, LoggingOffIgnoresEverything) {
  // The output value asks for a file too, yet initialisation stops before opening one, and the
  // call counts as handled.
  set_dword(L"logging", 0);
  set_dword(L"loggingoutput", 5);
  EXPECT_TRUE(xlog_printf("", 0, "f", "nothing"));
  EXPECT_FALSE(isLoggingEnabled());
  EXPECT_EQ(logfile_path(), "");
}

}  // namespace
}  // namespace xlog

/*
 * Runs the logging controller against real files below a temporary root and compares what arrives
 * there. Most tests build a ControllerImpl from a Configuration, call Initialize, log through the
 * NORV_LOG macros and then look at the sinks, the ring buffer's dump or the log files. The macros
 * reach the implementation through spdlog's default logger, which is process-wide, so a set-up
 * replaces what an earlier one installed. The last test covers the Controller singleton that owns
 * the whole.
 */
#include "logging/controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "logging/controller_impl.h"
#include "logging/log.h"
#include "logging/sinks/debugger_output_sink.h"
#include "logging/sinks/record_ring_sink.h"
#include "logging/sinks/rotating_log_file_sink.h"
#include "logging/test_recording_logger.h"
#include "logging/zip/zip_reader.h"
#include "standins/current_account.h"
#include "testing/folder_modes.h"
#include "testing/temp_system_root.h"
#include "win/known_folders.h"

namespace norv::logging {
namespace {

namespace stdfs = std::filesystem;

class ControllerTest : public testing_support::SystemRootTest {
 protected:
  // spdlog's registry outlives a test. Dropping its loggers here keeps the sinks, and the files
  // they hold open below this test's root, from reaching the next test.
  void TearDown() override { spdlog::shutdown(); }

  // The short default pattern has no time, thread or source position, so that tests can compare
  // whole lines exactly.
  Configuration Config(std::uint32_t options, const std::string& pattern = "[%l] %v") const {
    return Configuration("plugin_installer", "corvidaplus", options, LogFile(), "", {}, 2, pattern);
  }
  std::string LogFile() const { return (root_ / "logs/app.log").string(); }

  // The ring buffer's lines, through SaveInMemoryLogs into a fresh file.
  std::string Dump(ControllerImplInterface& impl) {
    // SaveInMemoryLogs refuses a file that exists, so each dump of a test gets its own name:
    // dump0.log, then dump1.log.
    const std::string file = (root_ / ("dump" + std::to_string(dumps_++) + ".log")).string();
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns void.
    EXPECT_TRUE(impl.SaveInMemoryLogs(file));
    return root_.read_file(file);
  }
  int dumps_ = 0;
};

// LogToConsole has no effect here because LoggingEnabled is not set, which leaves the ring buffer
// as the one sink. The ring's own level is debug, so the trace record is dropped although the
// logger passes it on.
TEST_F(ControllerTest, DefaultOptionsKeepDebugAndAboveInTheRingBufferOnly) {
  ControllerImpl impl(Config(LogToConsole | InMemoryLogs, DefaultLogPattern), 2);
  impl.Initialize();
  EXPECT_FALSE(impl.IsLoggingEnabled());
  EXPECT_TRUE(impl.IsInMemoryLoggingEnabled());
  EXPECT_EQ(spdlog::default_logger()->name(), "ControllerImplLogger");
  EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);

  NORV_LOG_TRACE("not kept");
  NORV_LOG_DEBUG("debug %d", 1);
  NORV_LOG_ERROR("error %s", "two");
  const std::string dump = Dump(impl);
  // Groups 1 and 4 are the level and the text, the two parts that are compared; 2 and 3 are the
  // source file and line. The pattern ends in \r because lines end in "\r\n" and getline takes
  // only the \n.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d\] \[\d\d:\d\d:\d\d\.\d{3}\] \[ControllerImplLogger:\d+\] \[(\w+)\] \[(\w+\.cpp):(\d+)\] \[\d+ ms\] (.*)\r)");
  std::vector<std::string> texts;
  std::istringstream lines(dump);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    texts.push_back(match[1].str() + " " + match[4].str());
  }
  // The first record comes from the set-up itself. It names the log file path even when no file is
  // written.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"info Logging to: " + LogFile(), "debug debug 1", "error error two"}));
  EXPECT_FALSE(stdfs::exists(root_ / "logs"));  // no file output

  // An existing file is never replaced.
  root_.write_file("existing.log", "keep me");
  EXPECT_FALSE(impl.SaveInMemoryLogs((root_ / "existing.log").string()));
  EXPECT_EQ(root_.read_file("existing.log"), "keep me");
  EXPECT_FALSE(impl.SaveInMemoryLogs(""));
}

// A short description of a logger's sinks and levels, e.g. "stderr:debug debugger:debug".
std::string DescribeSinks(const std::shared_ptr<spdlog::logger>& logger) {
  // A file sink wrapped in a FilteredLogSink would come out as "other", since the casts look at
  // the outer sink. The configurations described with this helper have no filters, so the rotating
  // sink is added bare.
  std::string text;
  for (const auto& sink : logger->sinks()) {
    const char* kind = "other";
    if (std::dynamic_pointer_cast<spdlog::sinks::stderr_color_sink_mt>(sink)) kind = "stderr";
    if (std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sink)) kind = "stdout";
    if (std::dynamic_pointer_cast<DebuggerOutputSink>(sink)) kind = "debugger";
    if (std::dynamic_pointer_cast<RecordRingSink>(sink)) kind = "ring";
    if (std::dynamic_pointer_cast<RotatingLogFileSink>(sink)) kind = "file";
    // spdlog spells warn as "warning" and err as "error". The view need not end in a null
    // character, hence the string built from data and size.
    const auto level = spdlog::level::to_string_view(sink->level());
    text += std::string(text.empty() ? "" : " ") + kind + ":" + std::string(level.data(), level.size());
  }
  return text;
}

TEST_F(ControllerTest, SinksFollowTheOptions) {
  // The expected texts follow the order in which the sinks are added: file before ring, standard
  // error before debugger. The shared loggers get standard output instead of standard error and no
  // ring. The last two cases show that LoggingEnabled without an output, or outputs without
  // LoggingEnabled, give no sink.
  struct Case {
    std::uint32_t options;
    const char* main_logger;
    const char* shared_logger;
  } cases[] = {
      {LogToConsole | InMemoryLogs, "ring:debug", ""},
      {LoggingEnabled | LogToConsole, "stderr:debug debugger:debug", "stdout:warning debugger:debug"},
      {LoggingEnabled | LogToFile | InMemoryLogs, "file:trace ring:debug", "file:trace"},
      {LoggingEnabled, "", ""},
      {LogToFile | LogToConsole, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ControllerImpl impl(Config(c.options), 2);
    impl.Initialize();
    EXPECT_EQ(DescribeSinks(spdlog::default_logger()), c.main_logger);
    // The shared loggers live on between cases, so an exact match also proves that the previous
    // set-up's sinks were taken off: the fourth case expects none right after the third left
    // "file:trace".
    for (const auto& name : SharedLoggerNames)
      EXPECT_EQ(DescribeSinks(spdlog::get(name)), c.shared_logger) << name;
    // Having no sink is not enough to turn the logger off. LoggingEnabled alone has none and stays
    // at trace, while LogToFile with LogToConsole, lacking LoggingEnabled, goes to off.
    const bool silent = std::string(c.main_logger).empty() && (c.options & LoggingEnabled) == 0;
    EXPECT_EQ(spdlog::default_logger()->level(), silent ? spdlog::level::off : spdlog::level::trace);
  }

  // Without LoggingEnabled, user logging brings the console with standard error at error level.
  ControllerImpl impl(Config(LogToConsole), 2);
  impl.Initialize();
  impl.EnableUserLogging();
  // The file sink appears although LogToFile is not set. Without LoggingEnabled the standard error
  // level comes from stderr_level_selector_ in _CreateConsoleSinks, where 2 gives err.
  EXPECT_EQ(DescribeSinks(spdlog::default_logger()), "file:trace stderr:error debugger:debug");
}

TEST_F(ControllerTest, FlushLevels) {
  // An empty optional leaves SetFlushLevel uncalled and so tests the default, err. A value outside
  // the known ones, such as 7, falls back to info, the same as 0.
  const std::pair<std::optional<std::int32_t>, spdlog::level::level_enum> cases[] = {
      {std::nullopt, spdlog::level::err},
      {0, spdlog::level::info},
      {1, spdlog::level::warn},
      {7, spdlog::level::info}};
  for (const auto& [configured, expected] : cases) {
    Configuration config = Config(PeriodicFlush | InMemoryLogs);
    if (configured) config.SetFlushLevel(*configured);
    ControllerImpl impl(config, 2);
    impl.Initialize();
    EXPECT_EQ(spdlog::default_logger()->flush_level(), expected);
  }
  // Without PeriodicFlush the flush level stays off, so no record causes a flush by its level.
  ControllerImpl plain(Config(InMemoryLogs), 2);
  plain.Initialize();
  EXPECT_EQ(spdlog::default_logger()->flush_level(), spdlog::level::off);
}

TEST_F(ControllerTest, InMemorySwitchKeepsTheHistoryAcrossRebuilds) {
  {
    ControllerImpl impl(Config(InMemoryLogs), 2);
    impl.Initialize();
    NORV_LOG_INFO("before");
    // The ring is already on, yet the call rebuilds the sinks. The old records must survive that,
    // and the rebuild adds a second "Logging to:" line after them.
    impl.EnableInMemoryLogging();
    EXPECT_EQ(Dump(impl),
              "[info] Logging to: " + LogFile() +
                  "\r\n[info] before\r\n[info] In-memory logging has been turned on\r\n[info] Logging to: " +
                  LogFile() + "\r\n");
    // InMemoryLogs in the configuration outranks the switch: the ring stays and a record says why.
    impl.DisableInMemoryLogging();
    EXPECT_TRUE(impl.IsInMemoryLoggingEnabled());
    EXPECT_NE(Dump(impl).find("In-memory logging remains on due to configuration setting"),
              std::string::npos);
  }
  {
    ControllerImpl impl(Config(0), 2);
    impl.Initialize();
    EXPECT_TRUE(spdlog::default_logger()->sinks().empty());
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::off);
    EXPECT_FALSE(impl.SaveInMemoryLogs((root_ / "none.log").string()));
    impl.EnableInMemoryLogging();
    // The "has been turned on" record is missing here. In the block above it stands before the
    // rebuild's "Logging to:" line, and at that moment this logger has no ring to keep it.
    EXPECT_EQ(Dump(impl), "[info] Logging to: " + LogFile() + "\r\n");
    impl.DisableInMemoryLogging();
    EXPECT_FALSE(impl.IsInMemoryLoggingEnabled());
  }
}

TEST_F(ControllerTest, FiltersApplyToTheFileOnly) {
  Configuration config = Config(LoggingEnabled | LogToFile | InMemoryLogs);
  // The first filter strips one trailing newline, so "Function()\n" becomes a single line without
  // a blank one after it. The second empties the text, and a record left empty is not written to
  // the file at all.
  config.AddFilters({[](std::string& text) {
                       if (!text.empty() && text.back() == '\n') text.pop_back();
                     },
                     [](std::string& text) {
                       if (text.find("password") != std::string::npos) text.clear();
                     }});
  {
    // The inner scope ends the implementation before the file is read, so no explicit flush is
    // needed. The second set-up below is still alive when its file is read and therefore flushes
    // first.
    ControllerImpl impl(config, 2);
    impl.Initialize();
    NORV_LOG_INFO("Function()\n");
    NORV_LOG_WARN("the password is here");
    EXPECT_NE(Dump(impl).find("[warning] the password is here"), std::string::npos);
  }
  EXPECT_EQ(root_.read_file("logs/app.log"), "[info] Logging to: " + LogFile() + "\r\n[info] Function()\r\n");

  // A second set-up appends to the same file.
  ControllerImpl again(config, 2);
  again.Initialize();
  spdlog::default_logger()->flush();
  EXPECT_EQ(root_.read_file("logs/app.log"), "[info] Logging to: " + LogFile() +
                                                 "\r\n[info] Function()\r\n[info] Logging to: " + LogFile() +
                                                 "\r\n");
}

TEST_F(ControllerTest, LinksInPlaceOfTheLogFolderOrFileAreReplaced) {
  // The target holds a file of the same name, so a set-up that followed the link would append to
  // it and change its content.
  root_.write_file("elsewhere/app.log", "target content");
  stdfs::create_directory_symlink(root_ / "elsewhere", root_ / "logs");
  {
    ControllerImpl impl(Config(LoggingEnabled | LogToFile), 2);
    impl.Initialize();
  }
  EXPECT_FALSE(stdfs::is_symlink(root_ / "logs"));
  EXPECT_TRUE(stdfs::is_directory(root_ / "logs"));
  EXPECT_EQ(root_.read_file("elsewhere/app.log"), "target content");

  // The folder is a real one by now, so this round tests the other link: the one at the file's
  // name, which is removed inside the opened folder just before the sink is made.
  stdfs::remove(root_ / "logs/app.log");
  stdfs::create_symlink(root_ / "elsewhere/app.log", root_ / "logs/app.log");
  {
    ControllerImpl impl(Config(LoggingEnabled | LogToFile), 2);
    impl.Initialize();
  }
  EXPECT_FALSE(stdfs::is_symlink(root_ / "logs/app.log"));
  EXPECT_NE(root_.read_file("logs/app.log").find("Logging to:"), std::string::npos);
  EXPECT_EQ(root_.read_file("elsewhere/app.log"), "target content");
}

// The default log folder lies in the account's temporary folder of the root, never in a shared
// /tmp. It is owner-only (an own folder with wider access is narrowed) and a folder that another
// user owns, planted there in advance, is not written to.
TEST_F(ControllerTest, DefaultLogFolderIsPrivate) {
  const Configuration config("plugin_installer", "corvidaplus", LoggingEnabled | LogToFile, "", "", {}, 2,
                             "[%l] %v");
  const stdfs::path log_file(config.GetLogFilePath());
  const stdfs::path folder = log_file.parent_path();
  // Both sides are resolved because the temporary folder may itself be reached through a link.
  EXPECT_EQ(stdfs::weakly_canonical(folder.parent_path()),
            stdfs::weakly_canonical(standins::temp_folder(standins::current_account_name())));
  // lstat reports a link's own mode instead of its target's. A missing path gives 0, which matches
  // none of the expected modes.
  auto mode = [](const stdfs::path& p) {
    struct stat info {};
    return ::lstat(p.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  // Builds a new implementation for each call, so the folder is checked again from the start every
  // time.
  auto log_once = [&](const char* text) {
    ControllerImpl impl(config, 2);
    impl.Initialize();
    NORV_LOG_INFO("%s", text);
    spdlog::default_logger()->flush();
  };

  log_once("first");
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(log_file), 0600u);
  EXPECT_NE(root_.read_file(log_file).find("[info] first"), std::string::npos);

  stdfs::remove_all(folder);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask; chmod is not, so the folder really has 0777 before the
  // set-up narrows it.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  log_once("second");
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_NE(root_.read_file(log_file).find("[info] second"), std::string::npos);

  if (::geteuid() == 0) {  // only root can hand a folder to another user
    stdfs::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    log_once("third");
    // make_private_folder fails for a folder with a foreign owner, and _CreateLogFileSinks returns
    // before it opens anything.
    EXPECT_TRUE(stdfs::is_empty(folder));
  }
}

// The folders made above the log folder are writable by their owner alone and the log folder is
// the owner's alone, whatever the umask: no other account may move the log folder aside.
TEST_F(ControllerTest, FoldersMadeForTheLogFileHaveTheirModesWhateverTheUmask) {
  const stdfs::path log_file = root_ / "var/log/norv/app.log";
  const Configuration config("plugin_installer", "corvidaplus", LoggingEnabled | LogToFile, log_file.string(),
                             "", {}, 2, "[%l] %v");
  // The two masks err in opposite directions: with 0000 a plain mkdir of 0777 would stay open to
  // all, and with 0077 a requested 0755 would shrink to 0700.
  for (const mode_t mask : {0000, 0077}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    // Folders left from the first mask would be found and not made again, and the second round
    // would test nothing.
    stdfs::remove_all(root_ / "var");
    {
      const testing_support::ScopedUmask umask(mask);
      ControllerImpl impl(config, 2);
      impl.Initialize();
    }
    EXPECT_EQ(testing_support::mode_bits(root_ / "var"), 0755);
    EXPECT_EQ(testing_support::mode_bits(root_ / "var/log"), 0755);
    EXPECT_EQ(testing_support::mode_bits(root_ / "var/log/norv"), 0700);
  }
}

// The log folder is judged whole, from "/" down, before a log file is opened in it: below a folder
// that others may write (not sticky), another account could move it aside and read or redirect
// the log. No file sink is made and nothing is written there.
TEST_F(ControllerTest, ALogFolderBelowAFolderOthersMayWriteGetsNoLogFile) {
  const stdfs::path open = root_ / "open";
  stdfs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const stdfs::path log_file = open / "logs/app.log";
  const Configuration config("plugin_installer", "corvidaplus", LoggingEnabled | LogToFile, log_file.string(),
                             "", {}, 2, "[%l] %v");
  ControllerImpl impl(config, 2);
  impl.Initialize();
  NORV_LOG_INFO("not written");
  spdlog::default_logger()->flush();
  // The refusal comes from the walk in OpenJudgedLogFolder, which also judges the folders above
  // the log folder. Its descriptor is then invalid and _CreateLogFileSinks returns before adding a
  // sink to any logger.
  EXPECT_EQ(DescribeSinks(spdlog::default_logger()), "");
  EXPECT_FALSE(stdfs::exists(log_file));
}

// Records of 64 KiB: 10 MiB holds 159 of them with their line decoration.
TEST_F(ControllerTest, LogFilesRotateAtTenMebibytesKeepingThreeWithoutLosingRecords) {
  ControllerImpl impl(Config(LoggingEnabled | LogToFile, "%v"), 2);
  impl.Initialize();
  const std::string padding(64 * 1024, 'x');
  // With "%v" a line is 6 digits, a space, 65536 letters and "\r\n", 65545 bytes. 10485760 / 65545
  // gives 159 whole lines per file, so three full files take 477 records and the current one holds
  // the other 123.
  constexpr int kRecords = 600;  // about 37.5 MiB: three rotations
  for (int i = 0; i < kRecords; ++i) NORV_LOG_INFO("%06d %s", i, padding.c_str());
  spdlog::default_logger()->flush();

  // The record numbers in the four files, oldest file first; all files within the size limit.
  auto records = [&] {
    std::vector<int> numbers;
    // A rotation moves app.log to app.1.log and raises the older numbers by one, so the highest
    // number is the oldest file.
    for (const char* name : {"logs/app.3.log", "logs/app.2.log", "logs/app.1.log", "logs/app.log"}) {
      EXPECT_TRUE(stdfs::exists(root_ / name)) << name;
      if (!stdfs::exists(root_ / name)) continue;
      EXPECT_LE(stdfs::file_size(root_ / name), kLogFileMaxSize) << name;
      std::istringstream lines(root_.read_file(name));
      // The set-up's own line carries no record number and would make std::stoi throw. In the
      // others "%06d" puts the number in the first six characters.
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("Logging to:", 0) != 0) numbers.push_back(std::stoi(line.substr(0, 6)));
    }
    EXPECT_FALSE(stdfs::exists(root_ / "logs/app.4.log"));
    return numbers;
  };
  std::vector<int> all(kRecords);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(records(), all);

  // One more rotation: the oldest content is gone, the rest is whole and in order.
  for (int i = 0; i < 200; ++i) NORV_LOG_INFO("%06d %s", kRecords + i, padding.c_str());
  spdlog::default_logger()->flush();
  const auto after = records();
  ASSERT_FALSE(after.empty());
  // The first number is only asked to be above 0, so the check does not depend on how many old
  // records went. The loop below then finds any gap or swap, also across file borders.
  EXPECT_GT(after.front(), 0);
  EXPECT_EQ(after.back(), kRecords + 199);
  for (std::size_t i = 1; i < after.size(); ++i) ASSERT_EQ(after[i], after[i - 1] + 1);
}

TEST_F(ControllerTest, UserLoggingSwitchesFileOutputAndArchives) {
  ControllerImpl impl(Config(InMemoryLogs), 2);
  impl.Initialize();
  EXPECT_FALSE(stdfs::exists(root_ / "logs/app.log"));
  impl.EnableUserLogging();
  // The second call is deliberate: it must be harmless and still leave its own record, which is
  // why two "Logging enabled by user" lines are expected below.
  impl.EnableUserLogging();
  EXPECT_TRUE(impl.IsUserLoggingEnabled());
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::trace);
  NORV_LOG_TRACE("trace reaches the file");
  EXPECT_FALSE(impl.SaveUserLogs((root_ / "user.zip").string(), {}));  // not while user logging is on
  EXPECT_FALSE(stdfs::exists(root_ / "user.zip"));

  impl.DisableUserLogging();
  EXPECT_FALSE(impl.IsUserLoggingEnabled());
  // The ring is read after both switches, so finding the early records also shows that it was
  // carried over each rebuild.
  const std::string dump = Dump(impl);
  std::size_t enabled_lines = 0;
  for (std::size_t at = 0; (at = dump.find("Logging enabled by user", at)) != std::string::npos; ++at)
    ++enabled_lines;
  EXPECT_EQ(enabled_lines, 2u);

  root_.write_file("extra/extra.log", "extra");
  // Saving is allowed now that user logging is off. Files are archived under their names relative
  // to their folder, so "extra/extra.log" is found as "extra.log".
  ASSERT_TRUE(impl.SaveUserLogs((root_ / "user.zip").string(), {(root_ / "extra").string()}));
  zip::ZipReader reader(root_.read_file("user.zip"));
  const std::string archived = reader.ExtractFile("app.log").Value();
  EXPECT_NE(archived.find("[trace] trace reaches the file"), std::string::npos);
  EXPECT_NE(archived.find("[info] Logging disabled by user"), std::string::npos);
  EXPECT_EQ(reader.ExtractFile("extra.log").Value(), "extra");
  // Without RemainLogFiles the archived folders are emptied, the folders stay.
  EXPECT_TRUE(stdfs::is_empty(root_ / "logs"));
  EXPECT_TRUE(stdfs::is_empty(root_ / "extra"));
}

// With file output on, saving the user logs archives every record written so far and keeps the
// file that the sink goes on writing, so no record is lost; the rest of the log folder goes.
TEST_F(ControllerTest, SavingUserLogsKeepsEveryRecordOfTheOpenLogFile) {
  ControllerImpl impl(Config(LoggingEnabled | LogToFile), 2);
  impl.Initialize();
  NORV_LOG_INFO("before the archive");
  root_.write_file("logs/older.log", "older");
  // File output comes from the configuration and not from the user's switch, so the save is not
  // refused as in the test above. Nothing was flushed here, so the save itself must bring the
  // record into the archive.
  ASSERT_TRUE(impl.SaveUserLogs((root_ / "user.zip").string(), {}));

  zip::ZipReader reader(root_.read_file("user.zip"));
  const auto archived = reader.ExtractFile("app.log");
  ASSERT_TRUE(archived) << archived.GetError().message;
  EXPECT_NE(archived.Value().find("[info] before the archive"), std::string::npos);
  EXPECT_EQ(reader.ExtractFile("older.log").Value(), "older");
  EXPECT_FALSE(stdfs::exists(root_ / "logs/older.log"));

  NORV_LOG_INFO("after the archive");
  spdlog::default_logger()->flush();
  // Were the open file removed, the sink would go on writing to a file without a name and this
  // record would be lost.
  ASSERT_TRUE(stdfs::exists(LogFile()));
  EXPECT_NE(root_.read_file("logs/app.log").find("[info] after the archive"), std::string::npos);
}

TEST_F(ControllerTest, SingletonLifecycle) {
  // An unsupported first argument throws, and the failed construction must not block the
  // CreateInstance that follows.
  EXPECT_THROW(Controller(7, Config(InMemoryLogs)), std::runtime_error);

  auto controller = Controller::CreateInstance(1u, Config(InMemoryLogs));
  EXPECT_THROW(Controller::CreateInstance(1u, Config(0)), std::runtime_error);
  EXPECT_EQ(Controller::GetInstance().lock(), controller);
  NORV_LOG_INFO("still working");
  // Drops the test's own reference. The instance lives on in the singleton, so the lock below
  // still succeeds.
  controller.reset();

  // Another holder keeps the controller past the release; the release does not wait for it
  // beyond its limit, and logging stops once the holder lets go.
  auto holder = Controller::GetInstance().lock();
  std::thread release([] { Controller::DestroyInstance(); });
  release.join();
  EXPECT_TRUE(Controller::GetInstance().expired());
  EXPECT_TRUE(holder->SaveInMemoryLogs((root_ / "held.log").string()));
  EXPECT_NE(root_.read_file("held.log").find("still working"), std::string::npos);
  holder.reset();
  EXPECT_EQ(spdlog::default_logger(), nullptr);
  int evaluated = 0;
  // With no default logger the macro skips its arguments altogether, so an argument must not have
  // side effects that the program relies on.
  NORV_LOG_INFO("%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace norv::logging

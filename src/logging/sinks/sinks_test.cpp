#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging/sinks/debugger_output_sink.h"
#include "logging/sinks/filtered_log_sink.h"
#include "logging/sinks/record_ring_sink.h"
#include "logging/sinks/rotating_log_file_sink.h"
#include "standins/faults.h"

namespace norv::logging {
namespace {

// A logger whose only sink is a FilteredLogSink around an in-memory stream.
struct FilteredOutput {
  explicit FilteredOutput(const LogFilters& filters, const std::string& pattern = "%l %v") {
    wrapped = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
    sink = std::make_shared<FilteredLogSink>(wrapped, filters, pattern);
    logger = std::make_shared<spdlog::logger>("filtered", sink);
    logger->set_level(spdlog::level::trace);
  }
  std::ostringstream stream;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> wrapped;
  std::shared_ptr<FilteredLogSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

TEST(FilteredLogSinkTest, FiltersEditAndDropInOrder) {
  std::vector<std::string> seen;
  FilteredOutput out({
      [&](std::string& text) { seen.push_back(text); },
      [](std::string& text) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
      },
      [](std::string& text) {
        if (text.find("secret") != std::string::npos) text.clear();
      },
      [&](std::string& text) {
        seen.push_back("last:" + text);
        text += "!";
      },
  });
  out.logger->info("first\n");
  out.logger->warn("the secret word");
  out.logger->info("");
  out.logger->error("third");
  out.logger->flush();

  EXPECT_EQ(out.stream.str(), "info first!\r\nerror third!\r\n");
  // The first filter sees every record, the empty one too; a dropped record stops the chain.
  EXPECT_EQ(seen, (std::vector<std::string>{"first\n", "last:first", "the secret word", "", "third",
                                            "last:third"}));
}

TEST(FilteredLogSinkTest, FormatterOfTheSinkDoesNotReachTheWrappedSink) {
  FilteredOutput out({}, "[%l] %v");
  out.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("IGNORED %v"));
  out.logger->info("no filters");
  EXPECT_EQ(out.stream.str(), "[info] no filters\r\n");
}

class ThrowingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool library_error = true;

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    if (library_error) throw spdlog::spdlog_ex("disk full");
    throw std::logic_error("not ours to swallow");
  }
  void flush_() override {}
};

TEST(FilteredLogSinkTest, LibraryErrorsOfTheWrappedSinkAreSwallowed) {
  auto throwing = std::make_shared<ThrowingSink>();
  FilteredLogSink sink(throwing, {[](std::string&) {}}, "%v");
  spdlog::details::log_msg msg("logger", spdlog::level::info, "text");
  EXPECT_NO_THROW(sink.log(msg));
  throwing->library_error = false;
  EXPECT_THROW(sink.log(msg), std::logic_error);

  FilteredLogSink empty(nullptr, {}, "%v");
  EXPECT_NO_THROW(empty.log(msg));
}

// Records kept by the in-memory ring: the newest `capacity`, oldest first, before and after it
// wraps, and as many of the newest as a limit asks for.
TEST(RecordRingSinkTest, KeepsTheNewestRecordsInOrder) {
  struct Case {
    std::size_t capacity;
    int logged;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, 5, 0, {}},
      {3, 0, 0, {}},
      {3, 2, 0, {"r1", "r2"}},
      {3, 3, 0, {"r1", "r2", "r3"}},
      {3, 7, 0, {"r5", "r6", "r7"}},
      {3, 7, 2, {"r6", "r7"}},
      {3, 7, 5, {"r5", "r6", "r7"}},
      {100, 150, 1, {"r150"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "capacity " << c.capacity << ", " << c.logged << " logged, limit " << c.limit);
    auto ring = std::make_shared<RecordRingSink>(c.capacity);
    ring->set_pattern("%v");
    spdlog::logger logger("ring", ring);
    for (int i = 1; i <= c.logged; ++i) logger.info("r{}", i);

    std::vector<std::string> formatted;
    for (auto& line : ring->last_formatted(c.limit))
      formatted.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
    EXPECT_EQ(formatted, c.expected);
    std::vector<std::string> raw;
    for (const auto& record : ring->last_raw(c.limit))
      raw.emplace_back(record.payload.data(), record.payload.size());
    EXPECT_EQ(raw, c.expected);
  }
}

TEST(DebuggerOutputSinkTest, WritesNothingWithoutADebugger) {
  auto sink = std::make_shared<DebuggerOutputSink>();
  spdlog::logger logger("debugger", sink);
  ::testing::internal::CaptureStderr();
  logger.error("not shown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A logger writing lines of 41 bytes ("NN" and padding) through a RotatingLogFileSink of 100
// bytes and two kept files: two records fit in a file, the third starts a rotation.
class RotatingLogFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/norv-rotation-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    norv::filesystem::unique_fd folder(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    sink_ = std::make_shared<RotatingLogFileSink>(std::move(folder), (folder_ / "app.log").string(), 100, 2);
    sink_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    logger_ = std::make_shared<spdlog::logger>("rotating", sink_);
    logger_->set_error_handler([this](const std::string& message) { errors_.push_back(message); });
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void Log(int first, int last) {
    for (int i = first; i <= last; ++i) logger_->info("{:02d}{}", i, std::string(38, '.'));
  }
  // The record numbers in `name`, in order.
  std::vector<int> Records(const std::string& name) const {
    std::ifstream file(folder_ / name);
    std::vector<int> numbers;
    for (std::string line; std::getline(file, line);) numbers.push_back(std::stoi(line.substr(0, 2)));
    return numbers;
  }

  std::filesystem::path folder_;
  std::shared_ptr<RotatingLogFileSink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<std::string> errors_;
};

TEST_F(RotatingLogFileSinkTest, MovesFilesUpAndDropsTheOldest) {
  Log(0, 6);
  logger_->flush();
  EXPECT_EQ(Records("app.2.log"), (std::vector<int>{2, 3}));
  EXPECT_EQ(Records("app.1.log"), (std::vector<int>{4, 5}));
  EXPECT_EQ(Records("app.log"), (std::vector<int>{6}));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "app.3.log"));
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(RotatingLogFileSink::KeptFileName("/x/app.log", 2), "/x/app.2.log");
}

// The files are written and rotated in the folder the sink was given, whatever its path names
// later: here the folder is moved away and a link to another folder put in its place.
TEST_F(RotatingLogFileSinkTest, WritesAndRotatesInItsOwnFolderWhateverThePathNamesLater) {
  Log(0, 1);
  const std::filesystem::path moved = folder_.string() + "-moved";
  const std::filesystem::path other = folder_.string() + "-other";
  std::filesystem::rename(folder_, moved);
  std::filesystem::create_directory(other);
  std::filesystem::create_directory_symlink(other, folder_);
  Log(2, 4);
  logger_->flush();
  EXPECT_TRUE(std::filesystem::is_empty(other));
  std::filesystem::remove(folder_);
  std::filesystem::rename(moved, folder_);
  EXPECT_EQ(Records("app.1.log"), (std::vector<int>{2, 3}));
  EXPECT_EQ(Records("app.2.log"), (std::vector<int>{0, 1}));
  EXPECT_EQ(Records("app.log"), (std::vector<int>{4}));
  EXPECT_TRUE(errors_.empty());
  std::filesystem::remove_all(other);
}

TEST_F(RotatingLogFileSinkTest, ARefusedRenameKeepsEveryRecordAndRetriesAfterAnotherLimit) {
  Log(0, 1);
  {
    const auto in_use =
        standins::faults::arm(standins::faults::file_rename, {.match = "*/app.log", .times = 1});
    Log(2, 2);
  }
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("log rotation failed renaming"), std::string::npos) << errors_[0];
  Log(3, 4);  // 3 still fits after the failed attempt; 4 rotates
  logger_->flush();
  EXPECT_EQ(Records("app.1.log"), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Records("app.log"), (std::vector<int>{4}));
  EXPECT_EQ(errors_.size(), 1u);
}

// A sink makes its file new. A file that stands at the name is opened again only when a sink of
// this process made it (the same log set up anew appends to it): any other file there, which
// may be another account's, planted for the log to be written into and read, is never opened,
// nor a link there.
TEST_F(RotatingLogFileSinkTest, OnlyAFileASinkOfThisProcessMadeIsOpenedAgain) {
  const auto open_sink = [this](const std::string& name) {
    norv::filesystem::unique_fd folder(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return std::make_shared<RotatingLogFileSink>(std::move(folder), (folder_ / name).string(), 100, 2);
  };
  std::ofstream(folder_ / "planted.log") << "planted\n";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((folder_ / "planted.log").c_str(), 65534, 65534), 0);
  }
  std::filesystem::create_symlink(folder_ / "planted.log", folder_ / "link.log");
  for (const char* name : {"planted.log", "link.log"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(open_sink(name), spdlog::spdlog_ex);
  }
  std::ifstream planted(folder_ / "planted.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), std::istreambuf_iterator<char>()),
            "planted\n");

  Log(0, 0);
  logger_->flush();
  const auto again = open_sink("app.log");
  again->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  logger_->sinks().assign({again});
  Log(1, 1);
  logger_->flush();
  EXPECT_EQ(Records("app.log"), (std::vector<int>{0, 1}));
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace norv::logging

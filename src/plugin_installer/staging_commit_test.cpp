// The commit of a staging folder step by step (staging_commit.h): each case lays the folders out as
// a commit, killed at one stage, leaves them (what stands at each name, what "copy" and "replaced"
// hold, the record with or without the incoming entries' identities), settles it with Place, some
// steps failing, and looks at where it ended: the whole new set, or the whole old set with nothing
// set aside.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/filesystem/path.h"
#include "foundation/filesystem/unique_fd.h"
#include "plugin_installer/staging_commit.h"
#include "standins/faults.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace copy_into_place::staging {
namespace {

namespace fs = std::filesystem;
namespace faults = standins::faults;
namespace payload = testing_support::plugin_payload;
using norv::filesystem::unique_fd;

// Where a killed commit left an entry.
enum class At {
  kWaiting,    // the incoming entry in "copy", what it replaces at its name
  kSetAside,   // the incoming entry in "copy", what it replaces in "replaced" (no exchange)
  kExchanged,  // the incoming entry at its name, what it replaces in "copy"
  kPlaced,     // the incoming entry at its name, what it replaces in "replaced"
};

struct Laid {
  const char* name;
  bool replaces;  // an older entry of that name stands in the host folder before the commit
  At at;
};

struct Fault {
  std::string_view point;
  const char* match;
  std::optional<std::uint32_t> error = std::nullopt;
};

struct Case {
  const char* why;
  bool identities;  // the record names the incoming entries' identities (else an earlier version's)
  std::vector<Laid> entries;
  std::vector<Fault> failing;  // steps that fail during the settle
  Outcome outcome;
  bool set_aside_failed;
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.why; }
};

// A file system that has the exchange but answers as a busy one: an exchange tried fails.
constexpr Fault kNoExchangeTried{faults::file_exchange, "*", EBUSY};
// A file system without the exchange.
constexpr Fault kCannotExchange{faults::file_exchange, "*"};

class StagingCommitTest : public testing_support::SystemRootTest, public ::testing::WithParamInterface<Case> {
 protected:
  fs::path host() const { return root_ / "host"; }
  fs::path staging() const { return root_ / "host/.plugin-copy-0123456789abcdef"; }
  fs::path copy() const { return staging() / kCopyName; }
  fs::path replaced() const { return staging() / kReplacedName; }

  static unique_fd Open(const fs::path& folder) {
    return unique_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  static norv::filesystem::path Shown(const fs::path& folder) {
    return norv::filesystem::path(folder.string());
  }

  // Each entry is a folder holding one file: "new <name>" in the incoming one, "old <name>" in
  // what it replaces.
  void Write(const fs::path& folder, const std::string& content) const {
    root_.write_file(fs::relative(folder / "file", root_.path()), content);
  }

  // The old set, the new copy and the record, then each entry moved to where the kill left it.
  void Lay(const Case& c) const {
    for (const fs::path& folder : {copy(), replaced()}) fs::create_directories(folder);
    for (const fs::path& folder : {staging(), copy(), replaced()}) fs::permissions(folder, fs::perms(0700));
    std::vector<Entry> entries;
    for (const Laid& e : c.entries) {
      Write(copy() / e.name, std::string("new ") + e.name);
      if (e.replaces) Write(host() / e.name, std::string("old ") + e.name);
      entries.push_back({e.name, c.identities ? std::optional<ino_t>(Inode(copy() / e.name)) : std::nullopt});
    }
    const unique_fd staging_fd = Open(staging());
    ASSERT_FALSE(WriteRecord(staging_fd.get(), Shown(staging()), entries));
    for (const Laid& e : c.entries) {
      const fs::path incoming = copy() / e.name, at_name = host() / e.name, set_aside = replaced() / e.name;
      switch (e.at) {
        case At::kWaiting:
          break;
        case At::kSetAside:
          fs::rename(at_name, set_aside);
          break;
        case At::kExchanged:
          ASSERT_EQ(::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, at_name.c_str(), RENAME_EXCHANGE), 0);
          break;
        case At::kPlaced:
          if (e.replaces) fs::rename(at_name, set_aside);
          fs::rename(incoming, at_name);
          break;
      }
    }
  }

  static ino_t Inode(const fs::path& entry) {
    struct stat info {};
    return ::lstat(entry.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  // The whole new set, or the whole old set, as a snapshot of the folder that holds it.
  static std::map<std::string, std::string> Set(const Case& c, bool incoming) {
    std::map<std::string, std::string> set;
    for (const Laid& e : c.entries) {
      if (!incoming && !e.replaces) continue;
      set[e.name] = "folder";
      set[std::string(e.name) + "/file"] = std::string(incoming ? "new " : "old ") + e.name;
    }
    return set;
  }
};

TEST_P(StagingCommitTest, SettlesEveryStageForwardOrBack) {
  const Case& c = GetParam();
  Lay(c);
  if (HasFatalFailure()) return;
  const unique_fd host_fd = Open(host()), copy_fd = Open(copy()), replaced_fd = Open(replaced()),
                  staging_fd = Open(staging());
  const Folders folders{host_fd.get(), copy_fd.get(), replaced_fd.get(),
                        Shown(host()), Shown(copy()), Shown(replaced())};
  std::error_code error;
  const std::optional<std::vector<Entry>> entries = ReadRecord(staging_fd.get(), Shown(staging()), error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(entries);

  Outcome outcome = Outcome::kStuck;
  bool set_aside_failed = false;
  {
    std::vector<faults::armed> armed;
    for (const Fault& f : c.failing)
      armed.push_back(faults::arm(f.point, {.match = f.match, .error = f.error}));
    error = Place(folders, *entries, outcome, &set_aside_failed);
  }
  EXPECT_EQ(outcome, c.outcome) << error.message();
  EXPECT_EQ(set_aside_failed, c.set_aside_failed);
  std::map<std::string, std::string> held = payload::snapshot(host());
  std::erase_if(held, [](const auto& entry) { return entry.first.rfind(".plugin-copy-", 0) == 0; });
  if (c.outcome == Outcome::kPlaced) {
    EXPECT_EQ(held, Set(c, true)) << "the whole new set";
  } else {
    EXPECT_EQ(held, Set(c, false)) << "the whole old set";
    EXPECT_EQ(payload::snapshot(replaced()), (std::map<std::string, std::string>{})) << "nothing set aside";
    EXPECT_EQ(payload::snapshot(copy()), Set(c, true)) << "every incoming entry waits again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StagingCommitTest,
    ::testing::Values(
        Case{"WaitingItsNameHeld", true, {{"a", true, At::kWaiting}}, {}, Outcome::kPlaced, false},
        Case{"ExchangedBeforeTheOldOneMovedOn",
             true,
             {{"a", true, At::kExchanged}},
             {},
             Outcome::kPlaced,
             false},
        Case{"ExchangedThenALaterEntryCannotMoveIn",
             true,
             {{"a", true, At::kExchanged}, {"b", false, At::kWaiting}},
             {{faults::file_rename, "*/copy/b"}},
             Outcome::kRolledBack,
             false},
        Case{"PlacedThenALaterEntryCannotMoveIn",
             true,
             {{"a", true, At::kPlaced}, {"b", false, At::kWaiting}},
             {{faults::file_rename, "*/copy/b"}},
             Outcome::kRolledBack,
             false},
        Case{"TheOldOneCannotMoveOnAfterTheExchange",
             true,
             {{"a", true, At::kWaiting}},
             {{faults::file_rename, "*/replaced/a"}},
             Outcome::kRolledBack,
             false},
        Case{"TheOldOneWouldNotGiveUpItsName",
             true,
             {{"a", true, At::kWaiting}},
             {{faults::file_rename, "*/host/a"}},
             Outcome::kRolledBack,
             true},
        Case{"SetAsideWhereTheFileSystemCouldNotExchange",
             true,
             {{"a", true, At::kSetAside}},
             {},
             Outcome::kPlaced,
             false},
        Case{"TheFileSystemCannotExchangeAndTheOldOneCannotBeSetAside",
             true,
             {{"a", true, At::kWaiting}},
             {kCannotExchange, {faults::file_rename, "*/replaced/a"}},
             Outcome::kRolledBack,
             true},
        Case{"TheFileSystemCannotExchange",
             true,
             {{"a", true, At::kWaiting}, {"b", true, At::kWaiting}},
             {kCannotExchange},
             Outcome::kPlaced,
             false},
        Case{"PlacedWithoutTheExchangeThenALaterEntryCannotMoveIn",
             true,
             {{"a", true, At::kPlaced}, {"b", false, At::kWaiting}},
             {kCannotExchange, {faults::file_rename, "*/copy/b"}},
             Outcome::kRolledBack,
             false},
        Case{"AnEarlierVersionsRecordWaitingItsNameHeld",
             false,
             {{"a", true, At::kWaiting}},
             {kNoExchangeTried},
             Outcome::kPlaced,
             false},
        Case{"AnEarlierVersionsRecordSetAside",
             false,
             {{"a", true, At::kSetAside}, {"b", false, At::kWaiting}},
             {kNoExchangeTried},
             Outcome::kPlaced,
             false},
        Case{"AnEarlierVersionsRecordThenALaterEntryCannotMoveIn",
             false,
             {{"a", true, At::kPlaced}, {"b", true, At::kSetAside}, {"c", false, At::kWaiting}},
             {kNoExchangeTried, {faults::file_rename, "*/copy/c"}},
             Outcome::kRolledBack,
             false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.why); });

// The record holds each entry's name with its identity, or (an earlier version's) without; a
// record holding anything else is refused whole, so that no settle acts on a misread one.
TEST(StagingRecordTest, ReadsBothFormsAndRefusesAnythingElse) {
  const testing_support::TempSystemRoot root;
  struct Row {
    std::string_view bytes;
    std::optional<std::vector<Entry>> entries;  // nothing: refused
  };
  const Row rows[] = {
      {std::string_view("a/12\0b/345\0", 11), std::vector<Entry>{{"a", 12}, {"b", 345}}},
      {std::string_view("a\0b\0", 4), std::vector<Entry>{{"a", std::nullopt}, {"b", std::nullopt}}},
      {std::string_view("a/\0", 3), std::nullopt},
      {std::string_view("a/1x\0", 5), std::nullopt},
      {std::string_view("a/-1\0", 5), std::nullopt},
      {std::string_view("a/1/2\0", 6), std::nullopt},
      {std::string_view("/12\0", 4), std::nullopt},
      {std::string_view("../12\0", 6), std::nullopt},
      {std::string_view("a/99999999999999999999999\0", 26), std::nullopt},
      {std::string_view("a/12", 4), std::nullopt},
  };
  const fs::path folder = root / "staging";
  fs::create_directories(folder);
  const unique_fd staging(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.bytes));
    fs::remove(folder / kRecordName);
    const unique_fd record(
        ::openat(staging.get(), kRecordName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(record.get(), row.bytes.data(), row.bytes.size()),
              static_cast<ssize_t>(row.bytes.size()));
    std::error_code error;
    const auto entries = ReadRecord(staging.get(), norv::filesystem::path(folder.string()), error);
    EXPECT_EQ(entries, row.entries);
    EXPECT_EQ(static_cast<bool>(error), !row.entries);
  }

  // What is written reads back the same.
  const std::vector<Entry> written{{"NorvCorvidaPlusAdobe", 4711}, {"Shared", std::nullopt}};
  fs::remove(folder / kRecordName);
  ASSERT_FALSE(WriteRecord(staging.get(), norv::filesystem::path(folder.string()), written));
  std::error_code error;
  EXPECT_EQ(ReadRecord(staging.get(), norv::filesystem::path(folder.string()), error), written);
  EXPECT_FALSE(error);
}

}  // namespace
}  // namespace copy_into_place::staging

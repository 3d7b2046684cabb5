// Dump archives: which origins are served, what enters the archive, what is deleted after it,
// the hour-old clean-up, and a failed archive that keeps its sources.

#include "platform/diagnostics/dump_archive.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths/paths.h"
#include "platform/platform_utils.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::util::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own system root and the helpers to plant files, backdate them and read an
// archive back. Archives are inspected with the external `unzip` command rather than the project's
// own ZIP code, so the tests need that tool and a shell.
class DumpArchiveTest : public testing_support::SystemRootTest {
 protected:
  static fs::path staging() { return paths::log_staging_dir(); }
  static std::string pid() { return std::to_string(current_process_id()); }

  // What a command prints, and whether it ended with 0.
  static std::pair<std::string, bool> run(const std::string& command) {
    std::string output;
    // Standard error is merged into the output, so a failing command's message shows up in the
    // assertion text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {"", false};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose waits for the command and yields its exit status; the loop above has read to the end
    // of the output by then.
    return {output, pclose(pipe) == 0};
  }
  // The entry names of an archive; the archive must pass `unzip -t`.
  static std::set<std::string> entries(const fs::path& archive) {
    const auto [tested, ok] = run("unzip -t '" + archive.string() + "'");
    EXPECT_TRUE(ok) << tested;
    std::set<std::string> names;
    const auto [listing, listed] = run("unzip -Z1 '" + archive.string() + "'");
    EXPECT_TRUE(listed) << listing;
    // Cuts the listing at its newlines: in "a.dmp\nb.txt\n" the first is at 5, giving "a.dmp", and
    // the search resumes at 6. Text without a closing newline would be dropped.
    std::size_t start = 0;
    for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1)
      names.insert(listing.substr(start, end - start));
    return names;
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step looks at it.
    std::ofstream(path) << text;
  }
  static void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }
};

// "Backend" and "UPDATER" differ from served origins only in case, and "agent" is the word used
// for the backend's files, not an origin. All are refused although clean-up was requested, which
// shows that the origin is checked first.
TEST_F(DumpArchiveTest, OnlyTheThreeOriginsSpelledExactlyAreServed) {
  for (const std::string origin : {"Backend", "agent", "UPDATER"}) {
    testing_support::LogCapture log;
    EXPECT_FALSE(create_sentry_dump(origin, "npi_helper", true));
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Unsupported origin has been provided: " + origin + "\n"));
  }
  testing_support::LogCapture log;
  EXPECT_FALSE(create_sentry_dump("", "npi_helper", true));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "An empty origin string has been provided\n"));
  // A refused request does not even create the staging folder.
  EXPECT_FALSE(fs::exists(staging()));  // nothing touched
}

// Only the metadata is planted; the dump in the archive is the one the request writes itself.
TEST_F(DumpArchiveTest, TheArchiveHoldsBareNamesInAPrivateFolderAndItsSourcesGo) {
  write(paths::updater_sample_meta_path("npi_helper"), "{\"sample\": 1}");
  ASSERT_TRUE(create_sentry_dump("updater", "npi_helper", true));

  const fs::path archive = paths::process_log_archive_path("npi_helper");
  EXPECT_EQ(entries(archive), (std::set<std::string>{"norvcorvidaplus_" + pid() + "_updater_npi_helper_sample.dmp",
                                                     "norvcorvidaplus_" + pid() + "_updater_npi_helper_sample_meta.txt"}));
  EXPECT_EQ(fs::status(staging()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(archive).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(paths::updater_dump_path("npi_helper")));
  EXPECT_FALSE(fs::exists(paths::updater_sample_meta_path("npi_helper")));

  // A second request replaces the archive.
  ASSERT_TRUE(create_sentry_dump("updater", "npi_helper", false));
  // One entry, not two: the first request deleted the metadata, so the second finds only its own
  // fresh dump. It also shows that old entries are not carried over.
  EXPECT_EQ(entries(archive).size(), 1u);
}

// The archive is planted twice because the first request deletes it. The second request, for
// another component, leaves it out of its own archive and deletes it all the same.
TEST_F(DumpArchiveTest, TheHighCpuArchiveEntersOnlyForItsComponentButIsDeletedEitherWay) {
  const fs::path high_cpu = paths::logs_archive_path("high_cpu");
  ASSERT_EQ(high_cpu.filename(), "NorvCorvidaPlus_high_cpu-logs.zip");

  write(high_cpu, "high cpu logs");
  ASSERT_TRUE(create_sentry_dump("backend", "high_cpu", false));
  EXPECT_TRUE(entries(paths::process_log_archive_path("high_cpu")).count("NorvCorvidaPlus_high_cpu-logs.zip"));
  EXPECT_FALSE(fs::exists(high_cpu));

  write(high_cpu, "high cpu logs");
  ASSERT_TRUE(create_sentry_dump("voice", "npi_helper", false));
  EXPECT_FALSE(entries(paths::process_log_archive_path("npi_helper")).count("NorvCorvidaPlus_high_cpu-logs.zip"));
  EXPECT_FALSE(fs::exists(high_cpu));
}

// The ages sit on both sides of the limit: 59 minutes stays, 60 goes. The nested file is five
// hours old, so only its place in a subfolder can save it.
TEST_F(DumpArchiveTest, CleaningDeletesFilesAnHourOldAndNeverASubfolder) {
  const fs::path young = staging() / "young.log";
  const fs::path old = staging() / "old.log";
  const fs::path nested = staging() / "keep" / "older.log";
  for (const auto& file : {young, old, nested}) write(file, "x");
  age(young, std::chrono::minutes(59));
  age(old, std::chrono::minutes(60));
  age(nested, std::chrono::hours(5));

  delete_sentry_dump(true);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(nested));

  // Without `keep_recent` age no longer counts, so the young file goes too, while the subfolder is
  // still left alone.
  delete_sentry_dump(false);
  EXPECT_FALSE(fs::exists(young));
  EXPECT_TRUE(fs::exists(nested));
}

// The fault makes the process dump fail and no other source is planted, so the list of files ends
// up empty. That counts as success, with two warnings.
TEST_F(DumpArchiveTest, WithoutAnythingToArchiveNothingIsWritten) {
  const auto missing = standins::faults::arm(standins::faults::dbghelp_missing, {});
  testing_support::LogCapture log;
  EXPECT_TRUE(create_sentry_dump("updater", "npi_helper", false));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to write current process dumps\n"));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Nothing to add to the dump archive\n"));
  // The folder itself exists by now, because it is prepared before the sources are gathered.
  EXPECT_TRUE(fs::is_empty(staging()));
}

TEST_F(DumpArchiveTest, AnArchiveThatCannotBeWrittenKeepsItsSourcesAndAnswersFalse) {
  // The pattern matches the archive's name but not the dump's, so the dump is written and only the
  // last step fails.
  const auto full = standins::faults::arm(standins::faults::fs_write, {.match = "*_log.zip"});
  testing_support::LogCapture log;
  EXPECT_FALSE(create_sentry_dump("updater", "npi_helper", false));
  EXPECT_TRUE(log.contains_prefix(spdlog::level::err, "Failed to write the dump archive "));
  // The dump is still there because the sources are removed only after a successful archive.
  EXPECT_TRUE(fs::exists(paths::updater_dump_path("npi_helper")));
  EXPECT_FALSE(fs::exists(paths::process_log_archive_path("npi_helper")));
}

// The link points to an existing, usable folder, so the refusal comes from the link itself. The
// target staying empty shows that nothing was written through it.
TEST_F(DumpArchiveTest, AStagingFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(staging().parent_path());
  fs::create_directory_symlink(elsewhere, staging());
  EXPECT_FALSE(create_sentry_dump("updater", "npi_helper", false));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace norv::util::platform

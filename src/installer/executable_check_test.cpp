/*
 * Runs the check on real files with different signers, and on things that are no program, in both
 * the trusted and the internal mode. The first test compares answers and log lines through
 * installer::validate_executable. The second keeps the result of open_checked_executable and
 * replaces the file at its path, to show that the descriptor still refers to the file that was
 * checked.
 */
#include "installer/executable_check.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/installer.h"
#include "installer/installer_test_support.h"

namespace norv::installer::test {
namespace {

class ExecutableCheckTest : public LaunchTest {};

TEST_F(ExecutableCheckTest, TrustedSignaturesPassAndOnlyTheProgramsOwnSignerPassesInternally) {
  const auto own = tool("bin/own.exe", signer::product);
  const auto other = tool("bin/other.exe", signer::other_publisher);
  const auto unsigned_tool = tool("bin/plain.exe", signer::none);
  const auto untrusted = tool("bin/untrusted.exe", signer::untrusted);
  const auto expired = tool("bin/expired.exe", signer::expired);
  const auto changed = tool("bin/changed.exe", signer::product);
  // Signed first and extended afterwards, so the signature no longer fits the contents.
  std::ofstream(changed, std::ios::app) << "appended after signing";
  const auto folder = root_ / "bin/folder.exe";
  std::filesystem::create_directories(folder);
  // With a signature file beside it, the folder cannot be refused merely because that file is
  // absent.
  std::filesystem::copy_file(own.string() + ".p7s", folder.string() + ".p7s");  // a folder is never a program
  const auto fifo = root_ / "bin/fifo.exe";
  // Nothing ever writes to this FIFO, so a blocking open for reading would wait here forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // must not hold the check

  struct Case {
    std::filesystem::path file;
    bool trusted;   // internal = false
    bool internal;  // internal = true
  };
  // The other publisher's file is the one row where the two modes differ: validly signed, but not
  // by the program's own signer.
  const std::vector<Case> cases = {
      {own, true, true},         {other, true, false},    {unsigned_tool, false, false},
      {untrusted, false, false}, {expired, false, false}, {changed, false, false},
      {folder, false, false},    {fifo, false, false},    {root_ / "bin/missing.exe", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(installer::validate_executable(c.file.string(), false), c.trusted);
    EXPECT_EQ(installer::validate_executable(c.file.string(), true), c.internal);
    if (!c.trusted) {
      EXPECT_TRUE(log_.contains(spdlog::level::err, "[Launchable validation] Command has an executable '" +
                                                        c.file.string() + "' with untrusted certificate!\n"));
    }
    if (!c.internal) {
      EXPECT_TRUE(log_.contains(spdlog::level::err, "[Launchable validation] Command has an executable '" +
                                                        c.file.string() +
                                                        "' with invalid or not internal certificate!\n"));
    }
  }
  // An empty text is refused before the mode matters, so both calls log the same line and the
  // count below is 2.
  for (const bool internal : {false, true}) EXPECT_FALSE(installer::validate_executable("", internal));
  EXPECT_EQ(
      log_.matching("[Launchable validation] There's no command or executable. Launchable is invalid!\n")
          .size(),
      2u);
}

TEST_F(ExecutableCheckTest, ThePassedFileStaysOpenAtTheCheckedBytes) {
  const auto own = tool("bin/own.exe", signer::product);
  const auto checked = open_checked_executable(own.string(), true);
  ASSERT_TRUE(checked.has_value());
  struct stat held {
  }, now{};
  ASSERT_EQ(::fstat(checked->descriptor(), &held), 0);
  // Removes only the name. The open descriptor keeps the old inode in use, so the new file cannot
  // be given the same number and the comparison below is reliable.
  std::filesystem::remove(own);
  root_.write_file("bin/own.exe", "another file");
  ASSERT_EQ(::stat(own.c_str(), &now), 0);
  EXPECT_NE(held.st_ino, now.st_ino);
  EXPECT_EQ(checked->path(), own.string());
}

}  // namespace
}  // namespace norv::installer::test

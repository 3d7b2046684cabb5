#pragma once
// A fresh system root for each test.
//
// The fixture makes /tmp/nr-XXXXXX (short, so socket paths below it stay within their limit),
// writes the default machine description (standins/default_machine.h: SYSTEM; alice, an
// administrator at console session 1 and the default identity; bob, a standard user), creates the
// folders of the layout and points the process at it: the in-process override for our own code
// and NORV_SYSTEM_ROOT for children. The root is removed after the test unless NORV_KEEP_ROOT=1.
//
// Helpers for tests that start tools: run_as sets the identity this process (and the children it
// starts) runs as; install_tool copies standin-tool to where a tool is expected; script writes
// what a tool does; journal reads back what the tools did.
//
// Create it on the test's main thread before the test starts other threads: setenv is not
// thread-safe. The same holds for run_as.
//
// A test ends what it started from the root before the root goes. The destructor waits (bounded)
// for any process still running a program below the root, then kills those left and fails the
// test (testing/process_ends.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace testing_support {

class TempSystemRoot {
 public:
  TempSystemRoot();
  ~TempSystemRoot();
  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return root_ / relative;
  }

  // Writes a file below the root (folders are created), returning its full path.
  std::filesystem::path write_file(const std::filesystem::path& relative,
                                   const std::string& content) const;
  std::string read_file(const std::filesystem::path& relative) const;

  // Makes this process (and the children it starts) run as `account` (NORV_IDENTITY) until the
  // fixture ends or run_as is called again; the calling thread's impersonation is dropped.
  void run_as(const std::string& account);

  // Copies standin-tool to `relative` below the root (mode 0755, folders made) and returns the
  // copy's full path. Its file name, lower-cased, is its personality and its journal name.
  std::filesystem::path install_tool(const std::filesystem::path& relative) const;

  // Writes .system/scripts/<tool>.json (`tool`: the lower-cased file name).
  void script(const std::string& tool, const nlohmann::json& script) const;

  // The lines of .system/journal/tools.jsonl, in order; with `tool`, only that tool's.
  std::vector<nlohmann::json> journal(const std::string& tool = {}) const;
  // Waits, bounded, until the tool started as process `pid` has written its journal line, that is
  // until it runs; false when it never does.
  bool wait_for_tool_start(std::uint32_t pid) const;

 private:
  std::filesystem::path root_;
  std::string previous_env_;
  bool had_env_ = false;
  std::optional<std::string> previous_identity_;
  bool identity_changed_ = false;
};

// GoogleTest fixture form: derive a test fixture from it, or use it with TEST_F directly.
class SystemRootTest : public ::testing::Test {
 protected:
  TempSystemRoot root_;
};

}  // namespace testing_support

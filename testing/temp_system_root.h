#pragma once
// A fresh system root for each test.
//
// The fixture makes /tmp/nr-XXXXXX (short, so socket paths below it stay within their limit),
// writes the default machine description (standins/default_machine.h), creates the folders of the layout and points the
// process at it: the in-process override for our own code and NORV_SYSTEM_ROOT for children.
// The root is removed after the test unless NORV_KEEP_ROOT=1.
//
// Create it on the test's main thread before the test starts other threads: setenv is not
// thread-safe.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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

 private:
  std::filesystem::path root_;
  std::string previous_env_;
  bool had_env_ = false;
};

// GoogleTest fixture form: derive a test fixture from it, or use it with TEST_F directly.
class SystemRootTest : public ::testing::Test {
 protected:
  TempSystemRoot root_;
};

}  // namespace testing_support

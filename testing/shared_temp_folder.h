#pragma once
// A fresh folder of this account's, with mode 0755, in the machine's own temporary folder (/tmp:
// sticky, every account may write it) and outside the test's system root: a folder that only its
// sticky parent shelters, and only while it exists. Removed with everything in it at the end.
//
// Create and use it on the test's thread.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace testing_support {

class SharedTempFolder {
 public:
  SharedTempFolder() {
    std::string name = "/tmp/nr-shared-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr || ::chmod(name.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot make a folder in /tmp";
      return;
    }
    path_ = name;
  }
  ~SharedTempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  SharedTempFolder(const SharedTempFolder&) = delete;
  SharedTempFolder& operator=(const SharedTempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support

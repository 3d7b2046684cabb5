#pragma once
// The exception of the throwing file-system operations, and translated_call, which turns the
// standard library's file-system error into it.
//
// what() is the message unchanged; code() is the error (errno values in the generic or system
// category, Windows numbers in standins::windows_category()); path2 is empty for operations that
// name one path.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/filesystem/path.h"

namespace norv::filesystem {

// errno as an error code, for the error of a POSIX call that just failed.
inline std::error_code last_errno() { return {errno, std::generic_category()}; }

class filesystem_error : public std::runtime_error {
 public:
  filesystem_error(const std::string& message, const path& path1, const path& path2, std::error_code code)
      : std::runtime_error(message), code_(code), path1_(path1), path2_(path2) {}
  filesystem_error(const std::string& message, const path& path1, std::error_code code)
      : filesystem_error(message, path1, path(), code) {}

  const std::error_code& code() const noexcept { return code_; }
  const path& path1() const noexcept { return path1_; }
  const path& path2() const noexcept { return path2_; }

 private:
  std::error_code code_;
  path path1_;
  path path2_;
};

// Runs `operation` and returns its result; a std::filesystem::filesystem_error it throws leaves
// as norv::filesystem::filesystem_error with the same text, paths and code. Other exceptions pass.
template <typename Operation>
auto translated_call(Operation&& operation) -> decltype(operation()) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const std::filesystem::filesystem_error& error) {
    throw filesystem_error(error.what(), path(error.path1()), path(error.path2()), error.code());
  }
}

}  // namespace norv::filesystem

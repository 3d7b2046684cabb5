#pragma once
// The error of the code-signature checks: a message with a Windows error value (or 0), and
// where it was raised (source file, function, line) with the build time of that file.
// Thrown by value; safe to copy between threads.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace norv::api {

class kit_error : public std::runtime_error {
 public:
  kit_error(std::string message, std::uint32_t value, const char* file, const char* function, int line,
            const char* build_time)
      : std::runtime_error(message),
        message_(std::move(message)),
        value_(value),
        file_(file),
        function_(function),
        line_(line),
        build_time_(build_time) {}

  const std::string& message() const { return message_; }
  std::uint32_t value() const { return value_; }
  const char* file() const { return file_; }
  const char* function() const { return function_; }
  int line() const { return line_; }
  const char* build_time() const { return build_time_; }

 private:
  std::string message_;
  std::uint32_t value_;
  const char* file_;
  const char* function_;
  int line_;
  const char* build_time_;
};

}  // namespace norv::api

#define NORV_KIT_ERROR(message, value) \
  ::norv::api::kit_error((message), (value), __FILE__, __func__, __LINE__, __DATE__ " " __TIME__)

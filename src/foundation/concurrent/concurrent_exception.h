#pragma once
// The exception of every misuse of a job queue (wrong state, limits). Constructing one logs
// "ConcurrentException: <message>" at DEBUG level through the module's log sink.

#include <exception>
#include <string>

namespace norv::concurrent {

class ConcurrentException : public std::exception {
 public:
  explicit ConcurrentException(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace norv::concurrent

#pragma once
// Initialises COM on the calling thread for one scope and balances it: a successful
// CoInitialize (S_OK, or S_FALSE when the thread already had COM) is undone by the destructor.
// A failed initialisation is logged and does not stop the caller. Lives on one thread's stack.

#include <string>

namespace norv::util::platform {

class co_guard {
 public:
  explicit co_guard(const std::string& name);
  ~co_guard();
  co_guard(const co_guard&) = delete;
  co_guard& operator=(const co_guard&) = delete;

  bool initialized() const { return initialized_; }

 private:
  bool initialized_ = false;
  std::string name_;
};

}  // namespace norv::util::platform

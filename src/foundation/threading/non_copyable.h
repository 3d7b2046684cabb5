#pragma once
// Empty bases that take copy construction and copy assignment away from their heirs.
// The two names serve the two families of primitives (utils:: and norv::util::).

namespace utils::object_oriented {

class NonCopyable {
 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;

 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

}  // namespace utils::object_oriented

namespace norv::util {

class non_copyable {
 protected:
  non_copyable() = default;
  ~non_copyable() = default;

 public:
  non_copyable(const non_copyable&) = delete;
  non_copyable& operator=(const non_copyable&) = delete;
};

}  // namespace norv::util

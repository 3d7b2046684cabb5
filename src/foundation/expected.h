#pragma once
// Expected<T>: the result of an operation that fails without throwing. It holds either a value of
// type T or an Error (a UTF-8 message and an unsigned 32-bit code). Operations that succeed with
// nothing further to say return Expected<bool> holding true.
//
// Reading the value of an error result throws std::runtime_error "Expected: Has no value.";
// reading the error of a value result throws "Expected: Has no error.". A result is a plain value:
// one thread at a time per object.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace utils {

struct Error {
  std::string message;
  std::uint32_t code = 0;
};

// Shorthand for returning an error from a function whose result is some Expected<T>.
inline Error Unexpected(std::string message, std::uint32_t code = 0) {
  return Error{std::move(message), code};
}

template <typename T>
class Expected {
 public:
  Expected(T value) : content_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : content_(std::in_place_index<1>, std::move(error)) {}

  bool HasValue() const { return content_.index() == 0; }
  explicit operator bool() const { return HasValue(); }

  const T& Value() const& {
    if (!HasValue()) throw std::runtime_error("Expected: Has no value.");
    return std::get<0>(content_);
  }
  T Value() && {
    if (!HasValue()) throw std::runtime_error("Expected: Has no value.");
    return std::move(std::get<0>(content_));
  }
  const Error& GetError() const {
    if (HasValue()) throw std::runtime_error("Expected: Has no error.");
    return std::get<1>(content_);
  }

 private:
  std::variant<T, Error> content_;
};

}  // namespace utils

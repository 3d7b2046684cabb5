/*
 * Builds the log text for an exception from its dynamic type, demangled through the C++ ABI, and
 * its message.
 */
#include "router/exception_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace norv::router {

std::string exception_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // The ABI call allocates with malloc, so std::free must release the buffer.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return (status == 0 && demangled) ? demangled.get() : mangled;
}

std::string exception_text(const std::exception& e) { return exception_type_name(e) + ", " + e.what(); }

}  // namespace norv::router

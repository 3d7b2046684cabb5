#pragma once
// The text by which the router reports an exception that escaped a handler: the exception's
// run-time type name (demangled, e.g. "std::runtime_error"), a comma, a blank and its message.

#include <exception>
#include <string>

namespace norv::router {

// The run-time type name alone ("std::runtime_error").
std::string exception_type_name(const std::exception& e);
std::string exception_text(const std::exception& e);

}  // namespace norv::router

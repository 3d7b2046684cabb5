#pragma once
// The text by which the router reports an exception that escaped a handler: the exception's
// run-time type name (demangled, e.g. "std::runtime_error"), a comma, a blank and its message.

#include <exception>
#include <string>

namespace norv::router {

std::string exception_text(const std::exception& e);

}  // namespace norv::router

#include <asio/error.hpp>

#include "standins/named_pipe.h"
#include "win/last_error.h"

namespace standins::pipe {

win::DWORD windows_error(const std::error_code& error) noexcept {
  if (!error) return win::ERROR_SUCCESS;
  if (error == asio::error::eof || error == asio::error::broken_pipe ||
      error == asio::error::connection_reset) {
    return win::ERROR_BROKEN_PIPE;
  }
  if (error == asio::error::operation_aborted) return win::ERROR_OPERATION_ABORTED;
  if (error == asio::error::bad_descriptor) return win::ERROR_INVALID_HANDLE;
  // Any category: asio's own small numbers (already open, not found) must not pass for the pipe
  // package's codes either.
  const int value = error.value();
  if (value >= 1 && value <= 3) {
    return static_cast<win::DWORD>(value) + 10000;
  }
  return static_cast<win::DWORD>(value);
}

}  // namespace standins::pipe

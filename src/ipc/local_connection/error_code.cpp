/*
 * Turns a system error into the callbacks' status; the enum's fixed 32-bit underlying type lets it
 * carry Windows numbers that no enumerator names.
 */
#include "ipc/local_connection/error_code.h"

#include "standins/named_pipe.h"
#include "win/last_error.h"

namespace norv::local_connection {

ErrorCode ToErrorCode(const std::error_code& error) noexcept {
  const win::DWORD number = standins::pipe::windows_error(error);
  if (number == win::ERROR_SUCCESS) return ErrorCode::Success;
  if (number == win::ERROR_BROKEN_PIPE) return ErrorCode::BrokenPipe;
  return static_cast<ErrorCode>(number);
}

}  // namespace norv::local_connection

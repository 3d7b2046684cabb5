#pragma once
// The status that read and write callbacks of a pipe connection receive. Values other than the
// named ones are Windows error numbers of the failed operation.

#include <cstdint>
#include <system_error>

namespace norv::local_connection {

enum class ErrorCode : std::uint32_t {
  Success = 0,
  IncompleteTransfer = 1,
  MessageTooLarge = 2,
  BrokenPipe = 3,
};

// No error gives Success; a broken pipe (the peer closed or reset the connection) BrokenPipe;
// anything else its Windows error number (standins::pipe::windows_error), which keeps clear of
// the values above.
ErrorCode ToErrorCode(const std::error_code& error) noexcept;

}  // namespace norv::local_connection

#pragma once
// The Linux side of the named-pipe stand-in (win/named_pipes.h): where pipes live, how a pipe
// handle gives its socket to an I/O library, how socket errors read as Windows numbers, and the
// server end that tests and the updater stand-in listen with.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "standins/unique_fd.h"
#include "win/types.h"

namespace standins::pipe {

// The socket path of pipe `name`: $NORV_PIPE_DIR/name, else <root>/.system/pipe/name.
std::filesystem::path socket_path(const std::string& name);

// Whether a path text starts with "\\.\pipe\" (CreateFileA opens anything else as a file).
bool is_pipe_path(const std::string& path);

// The pipe name of a "\\.\pipe\NAME" path text; empty when the text is not a pipe path or the
// name is unusable as a file name (empty, ".", "..", or holding '/' or a backslash).
std::string name_from_path(const std::string& pipe_path);

// Hands the socket of a pipe handle over to the caller, who closes it from now on; the handle
// stays valid for peer queries and must still be closed with CloseHandle (which then leaves the
// descriptor alone). -1 with ERROR_INVALID_HANDLE for a handle that is not a pipe, or whose
// descriptor was already released.
int release_descriptor(win::HANDLE pipe) noexcept;

// The user id of the process at the other end of a pipe handle, as the kernel reported it when
// the connection was made (for a client: the user that made the server listen); nullopt for a
// handle that is not a pipe.
std::optional<std::uint32_t> peer_uid(win::HANDLE pipe) noexcept;

// The socket of a pipe handle, still owned by the handle; -1 when there is none.
int descriptor(win::HANDLE pipe) noexcept;

// The Windows error number that a failed socket operation stands for: end of stream, EPIPE and
// ECONNRESET are 109 (broken pipe); a cancelled operation 995; a closed descriptor 6; numbers 1
// to 3 (errno or asio's own) become 10001 to 10003, so that they cannot pass for the pipe
// package's own codes; anything else keeps its number. 0 for no error.
win::DWORD windows_error(const std::error_code& error) noexcept;

// The listening end of a pipe. The folder is created with mode 0700 and opened without following
// a link at its name; a link or another account's folder there is refused (ERROR_ACCESS_DENIED).
// The socket is bound, and a stale one removed, through that folder's descriptor
// (/proc/self/fd/<n>/<name>), so a name of at most about 88 bytes fits. A socket file left by a
// server that is gone (it refuses a connect) is replaced, a live one is not (bind then fails
// with ERROR_PIPE_BUSY). Never binds in the abstract namespace, where anyone could take a name
// first. One thread at a time per listener.
class listener {
 public:
  // Binds and listens; throws std::system_error (its code a Windows number in
  // standins::windows_category()) on failure. `backlog` is passed to listen(): 0 lets exactly
  // one connection wait to be accepted.
  explicit listener(const std::string& name, int backlog = 16);
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  // Waits for the next client and returns its pipe handle (peer: the client), or
  // INVALID_HANDLE_VALUE with the last error set once the listener was shut down or failed.
  win::HANDLE accept() noexcept;

  // Wakes a blocked accept and refuses further ones; any thread. Clients that connected but were
  // not accepted yet see their pipe end (end of file). The socket file is removed.
  void shutdown() noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  standins::unique_fd folder_;  // the pipe folder, judged and bound in (listener.cpp)
  int fd_ = -1;
  std::atomic<bool> shut_down_{false};
};

}  // namespace standins::pipe

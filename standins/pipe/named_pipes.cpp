/*
 * Provides the client side of Windows named pipes over Unix stream sockets, plus the naming and
 * handle helpers that the listener shares. CreateFileA checks the pipe name, turns it into a
 * socket path, connects and wraps the descriptor in a pipe_end behind a handle. WaitNamedPipeA
 * takes the same route but closes the connection once it succeeds. A pipe_end owns its descriptor
 * until release() hands it over.
 */
#include "win/named_pipes.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "pipe_end.h"
#include "socket_address.h"
#include "standins/faults.h"
#include "standins/named_pipe.h"
#include "standins/system_root.h"
#include "standins/windows_error.h"
#include "win/files.h"
#include "win/last_error.h"

namespace standins::pipe {
namespace {

// Unescaped this is \\.\pipe\, nine characters, so \\.\pipe\abc names the pipe "abc".
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// How long WaitNamedPipeA probes, and how often.
constexpr auto kWaitBudget = std::chrono::milliseconds(50);
// With a 50 ms budget this allows about ten probes.
constexpr auto kProbeInterval = std::chrono::milliseconds(5);

// What a failed connect means for the client: a socket file without a listener is no pipe.
win::DWORD connect_error(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return win::ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return win::ERROR_ACCESS_DENIED;
    // A non-blocking connect to a Unix socket gives EAGAIN when the listener's queue is full, so
    // the pipe exists but is busy.
    case EAGAIN:
      return win::ERROR_PIPE_BUSY;
    case ENAMETOOLONG:
      return win::ERROR_FILENAME_EXCED_RANGE;
    default:
      return win::ERROR_INVALID_FUNCTION;
  }
}

// Connects to the pipe at `path` without blocking; the new socket, or -1 with `error` set.
int connect_to(const std::filesystem::path& path, win::DWORD& error) {
  // The address reports failure only through `error`, so callers must pass it in as ERROR_SUCCESS.
  const socket_address address(path, error);
  if (error != win::ERROR_SUCCESS) return -1;
  // Non-blocking, so a full queue fails at once instead of stalling the caller. The socket is
  // returned still in that mode.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = windows_error_from_errno(errno);
    return -1;
  }
  if (::connect(fd, address.get(), address.size()) != 0) {
    // Translated before close(), which may change errno.
    error = connect_error(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

pipe_end* find_pipe(win::HANDLE handle) { return handles::find_as<pipe_end>(handle); }

// Gives the process at the other end of the socket. The server and client queries both use it, so
// the answer depends on which end the handle holds.
win::BOOL peer_pid(win::HANDLE handle, win::DWORD* pid) {
  const pipe_end* end = find_pipe(handle);
  if (!end) return win::FALSE;
  if (!pid) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return win::FALSE;
  }
  *pid = static_cast<win::DWORD>(end->peer_pid());
  return win::TRUE;
}

}  // namespace

pipe_end::pipe_end(int fd) : fd_(fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // The kernel recorded these credentials when the connection was set up. If they cannot be read,
  // peer_pid_ keeps its initial value.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) peer_pid_ = credentials.pid;
}

pipe_end::~pipe_end() {
  // After release_descriptor() the descriptor belongs to whoever took it, and the negative value
  // found here prevents a second close.
  const int fd = release();
  if (fd >= 0) ::close(fd);
}

win::HANDLE make_handle(int fd) { return handles::insert(std::make_unique<pipe_end>(fd)); }

std::filesystem::path socket_path(const std::string& name) {
  // A variable that is set but empty counts as unset. With /tmp/p the pipe "abc" is /tmp/p/abc.
  // The listener builds its path here too, so both ends meet at the same file.
  if (const char* folder = std::getenv("NORV_PIPE_DIR"); folder && *folder) {
    return std::filesystem::path(folder) / name;
  }
  return root::system_folder() / "pipe" / name;
}

std::string name_from_path(const std::string& pipe_path) {
  // A bare prefix is refused as well, so an empty result can stand for "not a pipe name".
  if (pipe_path.size() <= kPipePrefix.size() || pipe_path.compare(0, kPipePrefix.size(), kPipePrefix) != 0) {
    return {};
  }
  std::string name = pipe_path.substr(kPipePrefix.size());
  // The name becomes a single file name in the pipe folder. A separator or a dot name would lead
  // elsewhere, and a zero byte would cut the path short in system calls.
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return {};
  }
  return name;
}

int release_descriptor(win::HANDLE pipe) noexcept {
  pipe_end* end = find_pipe(pipe);
  if (!end) return -1;
  // The handle stays in the table without a descriptor, so releasing it again gives -1 and
  // ERROR_INVALID_HANDLE.
  const int fd = end->release();
  if (fd < 0) win::SetLastError(win::ERROR_INVALID_HANDLE);
  return fd;
}

int descriptor(win::HANDLE pipe) noexcept {
  const pipe_end* end = find_pipe(pipe);
  // Only lent: the pipe_end still owns the descriptor and closes it.
  return end ? end->descriptor() : -1;
}

}  // namespace standins::pipe

namespace win {

HANDLE CreateFileA(const char* file_name, DWORD /*desired_access*/, DWORD /*share_mode*/,
                   void* /*security_attributes*/, DWORD creation_disposition, DWORD /*flags_and_attributes*/,
                   HANDLE /*template_file*/) noexcept {
  try {
    // A client can only open a pipe that a server has made, so other dispositions are refused.
    if (creation_disposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    // A null name is treated as empty and ends as ERROR_BAD_PATHNAME.
    const std::string name = standins::pipe::name_from_path(file_name ? file_name : "");
    if (name.empty()) {
      SetLastError(ERROR_BAD_PATHNAME);
      return INVALID_HANDLE_VALUE;
    }
    // An injected fault comes before the real connect, so it works with no server running; without
    // an error of its own it reports a busy pipe.
    if (const auto fault = standins::faults::hit(standins::faults::pipe_connect, name)) {
      SetLastError(fault->error_or(ERROR_PIPE_BUSY));
      return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    const int fd = standins::pipe::connect_to(standins::pipe::socket_path(name), error);
    if (fd < 0) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    return standins::pipe::make_handle(fd);
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL WaitNamedPipeA(const char* name, DWORD /*timeout*/) noexcept {
  try {
    const std::string pipe_name = standins::pipe::name_from_path(name ? name : "");
    if (pipe_name.empty()) {
      SetLastError(ERROR_BAD_PATHNAME);
      return FALSE;
    }
    const auto path = standins::pipe::socket_path(pipe_name);
    const auto deadline = std::chrono::steady_clock::now() + standins::pipe::kWaitBudget;
    for (;;) {
      DWORD error = ERROR_SUCCESS;
      const int fd = standins::pipe::connect_to(path, error);
      // The probe is a real connection, so the server may accept a client that leaves at once.
      if (fd >= 0) {
        ::close(fd);
        return TRUE;
      }
      // A missing pipe ends the wait immediately; other errors are retried until the deadline and
      // then reported as a timeout.
      if (error == ERROR_FILE_NOT_FOUND) {
        SetLastError(error);
        return FALSE;
      }
      // Tested after the attempt, so at least one probe is made.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(standins::pipe::kProbeInterval);
    }
    SetLastError(ERROR_SEM_TIMEOUT);
    return FALSE;
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL GetNamedPipeServerProcessId(HANDLE pipe, DWORD* server_process_id) noexcept {
  return standins::pipe::peer_pid(pipe, server_process_id);
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, DWORD* client_process_id) noexcept {
  return standins::pipe::peer_pid(pipe, client_process_id);
}

}  // namespace win

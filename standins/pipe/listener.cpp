#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <system_error>

#include "pipe_end.h"
#include "socket_address.h"
#include "standins/layout_files.h"
#include "standins/named_pipe.h"
#include "standins/system_root.h"
#include "standins/windows_error.h"
#include "win/last_error.h"

namespace standins::pipe {
namespace {

// The socket of a pipe is its server's account's alone, as is the folder that holds it.
constexpr mode_t kSocketMode = 0600;
constexpr mode_t kFolderMode = 0700;

[[noreturn]] void fail(win::DWORD error, const char* what) {
  throw std::system_error(make_windows_error(error), what);
}

// Whether something listens at `address`: a refused connect means the file is stale.
bool is_live(const socket_address& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: leave the file alone
  const bool refused = ::connect(probe, address.get(), address.size()) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return !refused;
}

// The pipe folder, the server account's alone (0700), open for reading: made when missing (the
// folders above it with the layout's mode), and given its mode through the descriptor of what
// stands at its name, never through a link there. A link, or a folder of another account, in its
// place is refused (ERROR_ACCESS_DENIED): whoever owns it could put their own socket there.
unique_fd open_private_folder(const std::filesystem::path& folder) {
  try {
    if (folder.has_parent_path()) layout::create_folders(folder.parent_path());
  } catch (const std::filesystem::filesystem_error& error) {
    fail(windows_error_from_errno(error.code().value()), "pipe folder");
  }
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
    fail(windows_error_from_errno(errno), "pipe folder");
  unique_fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!opened.valid() || ::fstat(opened.get(), &info) != 0) {
    fail(errno == ELOOP || errno == ENOTDIR ? win::ERROR_ACCESS_DENIED : windows_error_from_errno(errno),
         "pipe folder");
  }
  if (info.st_uid != ::geteuid()) fail(win::ERROR_ACCESS_DENIED, "pipe folder");
  if ((info.st_mode & 07777) != kFolderMode && ::fchmod(opened.get(), kFolderMode) != 0)
    fail(windows_error_from_errno(errno), "pipe folder");
  return opened;
}

}  // namespace

listener::listener(const std::string& name, int backlog) {
  if (name_from_path("\\\\.\\pipe\\" + name) != name) fail(win::ERROR_BAD_PATHNAME, "pipe name");
  path_ = socket_path(name);
  // The pipe folder lies in the system root unless NORV_PIPE_DIR moves it: a missing root is made
  // where every root is made, judged as it is made.
  if (path_.parent_path().parent_path() == root::system_folder()) root::ensure_made();
  folder_ = open_private_folder(path_.parent_path());
  const std::string socket_name = path_.filename().string();
  win::DWORD error = win::ERROR_SUCCESS;
  // Bound in the folder just judged, whatever its path names by now.
  const socket_address address(folder_.get(), socket_name, error);
  if (error != win::ERROR_SUCCESS) fail(error, "pipe address");
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail(windows_error_from_errno(errno), "socket");
  // bind() gives the socket's file the mode of the socket's own inode less the umask: set that
  // mode first, so the file is the owner's alone from the moment it appears, whatever the umask.
  if (::fchmod(fd_, kSocketMode) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    fail(windows_error_from_errno(err), "socket mode");
  }
  int result = ::bind(fd_, address.get(), address.size());
  if (result != 0 && errno == EADDRINUSE && !is_live(address)) {
    ::unlinkat(folder_.get(), socket_name.c_str(), 0);
    result = ::bind(fd_, address.get(), address.size());
  }
  if (result != 0 || ::listen(fd_, backlog) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    fail(err == EADDRINUSE ? win::ERROR_PIPE_BUSY : windows_error_from_errno(err), "listen");
  }
}

listener::~listener() {
  shutdown();
  if (fd_ >= 0) ::close(fd_);
}

win::HANDLE listener::accept() noexcept {
  // After shutdown the socket answers EINVAL to a blocking accept; shutdown leaves it
  // non-blocking, so give that answer here.
  if (shut_down_) {
    set_last_error_from_errno(EINVAL);
    return win::INVALID_HANDLE_VALUE;
  }
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return win::INVALID_HANDLE_VALUE;
  }
  if (shut_down_) {
    ::close(fd);  // a waiting client taken while the server went away: its pipe ends too
    set_last_error_from_errno(EINVAL);
    return win::INVALID_HANDLE_VALUE;
  }
  try {
    return make_handle(fd);
  } catch (const std::exception&) {
    ::close(fd);
    win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
    return win::INVALID_HANDLE_VALUE;
  }
}

void listener::shutdown() noexcept {
  if (fd_ < 0 || shut_down_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  // Clients whose connect went through but that were never accepted would otherwise wait on a
  // silent pipe until the socket is closed; end each of them now, as a server that goes away ends
  // its pipes. Shutdown leaves them queued, so accept them (without blocking) and close them.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  for (int pending; (pending = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(pending);
  // The file goes once: a later server of the same name may own a new one by then. Removed
  // through the folder it was bound in.
  ::unlinkat(folder_.get(), path_.filename().c_str(), 0);
}

}  // namespace standins::pipe

/*
 * Offers anonymous pipes through the Windows calls on top of pipe2, read and write. CreatePipe
 * wraps each descriptor in a pipe_end and hands out a handle for it; the other calls look the
 * pipe_end up again by that handle. Failures return FALSE, and errno values are translated into
 * Windows error codes.
 */
#include "win/pipes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "anonymous_pipe.h"
#include "standins/windows_error.h"
#include "win/last_error.h"

namespace win {
namespace {

using standins::pipes::pipe_end;

// Writing into a pipe whose reader is gone raises SIGPIPE, which would end the whole process.
// While it lives, this keeps the signal blocked on the calling thread and swallows one that the
// write raised, so the write fails with EPIPE instead.
class sigpipe_shield {
 public:
  sigpipe_shield() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Looked at before blocking: a SIGPIPE already pending came from elsewhere and must still be
    // delivered, so the destructor then leaves it alone.
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  ~sigpipe_shield() {
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec no_wait{0, 0};
      // Draining has to come before the old mask is restored, since a signal still pending would
      // be delivered at the moment it is unblocked. The zero timeout makes this a poll that never
      // waits.
      while (sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  sigpipe_shield(const sigpipe_shield&) = delete;
  sigpipe_shield& operator=(const sigpipe_shield&) = delete;

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace

BOOL CreatePipe(HANDLE* read_end, HANDLE* write_end, const SECURITY_ATTRIBUTES* attributes, DWORD /*size*/) {
  if (read_end == nullptr || write_end == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  // Both descriptors start close-on-exec whatever the caller asked; the wish to inherit is kept in
  // the pipe_end instead.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(standins::windows_error_from_errno(errno));
    return FALSE;
  }
  const bool inheritable = attributes != nullptr && attributes->bInheritHandle;
  try {
    *read_end = standins::handles::insert(std::make_shared<pipe_end>(fds[0], inheritable));
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  try {
    *write_end = standins::handles::insert(std::make_shared<pipe_end>(fds[1], inheritable));
  } catch (...) {
    CloseHandle(*read_end);
    ::close(fds[1]);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  const auto end = standins::handles::find_shared_as<pipe_end>(handle);
  if (!end) return FALSE;
  // The mask selects what to change and flags gives the new value: mask HANDLE_FLAG_INHERIT with
  // flags 0 turns inheritance off. Other bits are ignored and still succeed.
  if (mask & HANDLE_FLAG_INHERIT) end->set_inheritable((flags & HANDLE_FLAG_INHERIT) != 0);
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* /*overlapped*/) {
  const auto end = standins::handles::find_shared_as<pipe_end>(file);
  if (!end) return FALSE;
  if (read) *read = 0;
  while (true) {
    // One successful read is enough, so the count may be below the size asked for.
    const ssize_t got = ::read(end->descriptor(), buffer, size);
    if (got > 0) {
      if (read) *read = static_cast<DWORD>(got);
      return TRUE;
    }
    // With the write side closed, read(2) succeeds with zero bytes, whereas Windows callers expect
    // a failure with ERROR_BROKEN_PIPE.
    if (got == 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    if (errno == EINTR) continue;
    SetLastError(standins::windows_error_from_errno(errno));
    return FALSE;
  }
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* /*overlapped*/) {
  const auto end = standins::handles::find_shared_as<pipe_end>(file);
  if (!end) return FALSE;
  const auto* bytes = static_cast<const char*>(buffer);
  DWORD done = 0;
  const sigpipe_shield shield;
  // Partial writes are continued. If 4 of 10 bytes go through and the next write fails, the caller
  // gets FALSE with a count of 4.
  while (done < size) {
    const ssize_t put = ::write(end->descriptor(), bytes + done, size - done);
    if (put > 0) {
      done += static_cast<DWORD>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (written) *written = done;
    SetLastError(put < 0 && errno == EPIPE ? ERROR_NO_DATA : standins::windows_error_from_errno(errno));
    return FALSE;
  }
  if (written) *written = done;
  return TRUE;
}

}  // namespace win

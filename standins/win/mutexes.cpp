// Mutexes: thread-owned, recursive, abandoned when the owner thread or process ends.
//
// Across processes the owner holds the write lock on the object file's ownership byte and the
// record says "held <pid> <tid>" ("free" after a release). A taker that gets the lock while the
// record still says held knows the last owner ended without releasing: WAIT_ABANDONED. Inside a
// process a table keyed by the object file (device and inode) keeps the owner thread and its
// count, so threads of one process take turns there and only one of them polls the file.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "object_file.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "win/synch.h"
#include "win/waits.h"

namespace standins::objects {
namespace {

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The in-process state of one mutex, shared by every handle of this process to it.
struct ownership {
  std::mutex guard;
  std::condition_variable changed;
  pid_t owner = 0;            // thread id, 0 when no thread of this process owns it
  unsigned count = 0;         // acquisitions by the owner not yet released
  bool acquiring = false;     // a thread of this process is polling the file
  bool abandoned = false;     // an unnamed mutex whose owner thread ended
  int held_fd = -1;           // a duplicate of the descriptor that holds the ownership lock
};

// Process-wide table of named mutexes by file identity. Never destroyed: threads may end (and
// abandon their mutexes) during exit.
std::shared_ptr<ownership> ownership_of(int fd) {
  static auto* table = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<ownership>>;
  static auto* table_guard = new std::mutex;
  struct stat info {};
  fstat(fd, &info);
  std::lock_guard lock(*table_guard);
  auto& slot = (*table)[{info.st_dev, info.st_ino}];
  auto found = slot.lock();
  if (!found) slot = found = std::make_shared<ownership>();
  return found;
}

// Called with the ownership's guard held: gives the mutex up without a release, so the next
// taker sees it abandoned.
void abandon(ownership& state) {
  if (state.held_fd >= 0) {
    object_file::unlock(state.held_fd, kOwnershipByte);
    close(state.held_fd);
    state.held_fd = -1;
  } else {
    state.abandoned = true;
  }
  state.owner = 0;
  state.count = 0;
  state.changed.notify_all();
}

// The mutexes the calling thread owns; those still owned when the thread ends are abandoned.
struct owned_by_thread {
  std::vector<std::shared_ptr<ownership>> mutexes;
  ~owned_by_thread() {
    const pid_t me = this_thread_id();
    for (const auto& state : mutexes) {
      std::lock_guard lock(state->guard);
      if (state->owner == me) abandon(*state);
    }
  }
  void remove(const ownership* state) {
    std::erase_if(mutexes, [&](const auto& entry) { return entry.get() == state; });
  }
};
thread_local owned_by_thread owned;

class mutex_object : public handles::object, public handles::waitable {
 public:
  explicit mutex_object(std::unique_ptr<object_file> file)
      : file_(std::move(file)), state_(file_ ? ownership_of(file_->fd()) : std::make_shared<ownership>()) {}

  win::DWORD wait_for(win::DWORD milliseconds) override {
    const auto deadline = deadline_after(milliseconds);
    const pid_t me = this_thread_id();
    std::unique_lock lock(state_->guard);
    if (state_->owner == me) {
      ++state_->count;
      return win::WAIT_OBJECT_0;
    }
    const auto free_here = [&] { return state_->owner == 0 && !state_->acquiring; };
    if (deadline) {
      if (!state_->changed.wait_until(lock, *deadline, free_here)) return win::WAIT_TIMEOUT;
    } else {
      state_->changed.wait(lock, free_here);
    }
    if (!file_) {
      const bool abandoned = std::exchange(state_->abandoned, false);
      take(me);
      return abandoned ? win::WAIT_ABANDONED : win::WAIT_OBJECT_0;
    }

    state_->acquiring = true;
    lock.unlock();
    const bool got = poll_until(deadline, [&] { return file_->try_lock(kOwnershipByte, true); });
    bool abandoned = false;
    int held_fd = -1;
    if (got) {
      abandoned = file_->read_record().rfind("held", 0) == 0;
      file_->write_record("held " + std::to_string(getpid()) + " " + std::to_string(me));
      held_fd = fcntl(file_->fd(), F_DUPFD_CLOEXEC, 0);  // keeps the lock if this handle closes
    }
    lock.lock();
    state_->acquiring = false;
    if (got) {
      state_->held_fd = held_fd;
      take(me);
    }
    state_->changed.notify_all();
    if (!got) return win::WAIT_TIMEOUT;
    return abandoned ? win::WAIT_ABANDONED : win::WAIT_OBJECT_0;
  }

  win::BOOL release() {
    std::lock_guard lock(state_->guard);
    if (state_->owner != this_thread_id()) {
      win::SetLastError(win::ERROR_NOT_OWNER);
      return win::FALSE;
    }
    if (--state_->count > 0) return win::TRUE;
    if (state_->held_fd >= 0) {
      object_file::write_record(state_->held_fd, "free");
      object_file::unlock(state_->held_fd, kOwnershipByte);
      close(state_->held_fd);
      state_->held_fd = -1;
    }
    state_->owner = 0;
    owned.remove(state_.get());
    state_->changed.notify_all();
    return win::TRUE;
  }

 private:
  // With the guard held: the calling thread becomes the owner.
  void take(pid_t me) {
    state_->owner = me;
    state_->count = 1;
    owned.mutexes.push_back(state_);
  }

  std::unique_ptr<object_file> file_;  // null for a mutex without a name
  std::shared_ptr<ownership> state_;
};

win::HANDLE create_mutex(win::BOOL initial_owner, const char* name) {
  std::unique_ptr<object_file> file;
  bool existed = false;
  if (name != nullptr) {
    auto opened = create_or_open(kind::mutex, name, false, "free");
    if (!opened) return nullptr;
    file = std::move(opened->file);
    existed = opened->existed;
  }
  auto object = std::make_shared<mutex_object>(std::move(file));
  if (initial_owner && !existed) object->wait_for(win::INFINITE);
  const win::HANDLE handle = handles::insert(object);
  win::SetLastError(existed ? win::ERROR_ALREADY_EXISTS : win::ERROR_SUCCESS);
  return handle;
}

}  // namespace
}  // namespace standins::objects

namespace win {

HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* /*attributes*/, BOOL initial_owner, const char* name) noexcept {
  return standins::objects::create_mutex(initial_owner, name);
}

HANDLE CreateMutexExW(const SECURITY_ATTRIBUTES* /*attributes*/, LPCWSTR name, DWORD flags, DWORD /*access*/) noexcept {
  const BOOL initial_owner = (flags & CREATE_MUTEX_INITIAL_OWNER) ? TRUE : FALSE;
  if (name == nullptr) return standins::objects::create_mutex(initial_owner, nullptr);
  const auto utf8 = standins::utf::to_utf8(name);
  if (!utf8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return standins::objects::create_mutex(initial_owner, utf8->c_str());
}

BOOL ReleaseMutex(HANDLE mutex) noexcept {
  const auto object = standins::handles::find_shared_as<standins::objects::mutex_object>(mutex);
  return object ? object->release() : FALSE;
}

}  // namespace win

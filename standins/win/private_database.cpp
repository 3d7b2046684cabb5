#include "private_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "standins/coordination_lock.h"
#include "standins/private_system_folder.h"
#include "standins/system_root.h"
#include "standins/unique_fd.h"

namespace standins::databases {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = "databases";
constexpr mode_t kFileMode = 0600;
// The files SQLite keeps beside a database: its write-ahead log, its shared-memory index and the
// rollback journal of a database not in WAL mode.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};
constexpr std::chrono::seconds kCarryOverWait{30};

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

// Whether `name` in `folder` is a regular file (never through a link).
bool holds_file(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// Makes `name` in `folder` a file of this account's that no other account can open: made (0600,
// whatever the umask) when missing and `create` asks for it, narrowed when an older run left it
// open to others. Through the folder's descriptor, never through a link at the name.
void make_private_file(int folder, const std::string& name, bool create) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  const unique_fd file(::openat(folder, name.c_str(), flags, kFileMode));
  if (!file.valid()) {
    if (!create && errno == ENOENT) return;
    fail("cannot open the database file " + name, errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail("cannot look at the database file " + name, errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    throw std::runtime_error("the database file " + name + " is not a file of this account's");
  if ((info.st_mode & 07777) != kFileMode && ::fchmod(file.get(), kFileMode) != 0)
    fail("cannot make the database file " + name + " private", errno);
}

// Copies the file `from` of `source` into the file `to` of `target`, made new (0600), whole and
// on the disk. False, with nothing made, when `from` is not there.
bool copy_file(int source, const std::string& from, int target, const std::string& to) {
  const unique_fd in(::openat(source, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) return false;
    fail("cannot open " + from, errno);
  }
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    throw std::runtime_error(from + " is not a file of this account's");
  if (::unlinkat(target, to.c_str(), 0) != 0 && errno != ENOENT) fail("cannot remove " + to, errno);
  const unique_fd out(
      ::openat(target, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!out.valid() || ::fchmod(out.get(), kFileMode) != 0) fail("cannot make " + to, errno);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read " + from, errno);
    if (got == 0) break;
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out.get(), buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("cannot write " + to, errno);
      written += put;
    }
  }
  if (::fsync(out.get()) != 0) fail("cannot write " + to + " to the disk", errno);
  return true;
}

// Copies the database `name` of `system`, with its write-ahead log and rollback journal, into
// `folder`. The files are copied as they lie, not read through SQLite, which would wait for the
// byte-range locks that another account may hold on them; no process of ours writes them
// meanwhile (the carry-over's lock). SQLite takes up the log and the journal as it opens the new
// database. They come first, under their own names, because the database only names them once
// it is renamed into place.
void copy_into(int system, int folder, const std::string& name) {
  for (const char* companion : {"-wal", "-journal"}) {
    const std::string file = name + companion;
    if (!copy_file(system, file, folder, file) && ::unlinkat(folder, file.c_str(), 0) != 0 && errno != ENOENT)
      fail("cannot remove " + file, errno);
  }
  const std::string temporary = name + ".carrying";
  if (!copy_file(system, name, folder, temporary)) fail("cannot copy " + name, ENOENT);
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
    fail("cannot rename " + temporary, errno);
  if (::fsync(folder) != 0) fail("cannot write the databases folder to the disk", errno);
}

// The files of the database `name` in `system` (the database and its companions) that are there,
// as device and inode.
std::vector<std::pair<dev_t, ino_t>> database_files(int system, const std::string& name) {
  std::vector<std::pair<dev_t, ino_t>> files;
  for (const std::string& file :
       {name, name + kCompanions[0], name + kCompanions[1], name + kCompanions[2]}) {
    struct stat info {};
    if (::fstatat(system, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
      files.emplace_back(info.st_dev, info.st_ino);
  }
  return files;
}

// A process of this account, other than this one, that has one of `files` open, or 0. Each open
// descriptor in /proc/<pid>/fd is looked at as the object it stands for. Another account's
// processes are not looked at: what they opened before the files were closed to them reaches only
// the old files, which nothing of ours reads once the carry-over is done.
pid_t process_of_ours_holding(const std::vector<std::pair<dev_t, ino_t>>& files) {
  const std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
  if (!processes) fail("cannot list the processes", errno);
  while (const dirent* entry = ::readdir(processes.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const unique_fd process(
        ::openat(::dirfd(processes.get()), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat owner {};
    if (!process.valid() || ::fstat(process.get(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
    const int descriptors_fd = ::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors_fd < 0) continue;  // ended meanwhile
    const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::fdopendir(descriptors_fd), ::closedir);
    if (!descriptors) {
      ::close(descriptors_fd);
      continue;
    }
    while (const dirent* descriptor = ::readdir(descriptors.get())) {
      struct stat info {};
      if (descriptor->d_name[0] == '.' ||
          ::fstatat(::dirfd(descriptors.get()), descriptor->d_name, &info, 0) != 0)
        continue;
      for (const auto& [device, inode] : files)
        if (info.st_dev == device && info.st_ino == inode) return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

// Carries the database `name` over from .system (open at `system`) to the databases folder (open
// at `folder`), then removes the old files, unless another process did either first.
void carry_over(int system, int folder, const std::string& name) {
  const coordination::lock alone("database-" + name, coordination::mode::exclusive, kCarryOverWait);
  if (!alone.held())
    throw std::runtime_error("cannot carry the database " + name + " over to .system/" + kFolder + ": " +
                             alone.error().message());
  // Closed to others before they are read: what they open from now on is nothing of ours.
  make_private_file(system, name, false);
  for (const char* companion : kCompanions) make_private_file(system, name + companion, false);
  // A program of an earlier build that still has the old files open would go on writing into
  // them once they are removed (copied first or not), and lose every change it makes from then
  // on. Said on stderr as well: the callers (the registry, the security records) answer an error
  // code only, and whoever runs the program has to end the other one. A look at this moment: a
  // program that opens them by name after it is not seen.
  if (const pid_t holder = process_of_ours_holding(database_files(system, name))) {
    const std::string why = "the database .system/" + name +
                            " of an earlier layout is still open in process " + std::to_string(holder) +
                            ": end that program, then try again";
    std::fprintf(stderr, "%s\n", why.c_str());
    throw std::runtime_error(why);
  }
  if (!holds_file(folder, name) && holds_file(system, name)) copy_into(system, folder, name);
  for (const std::string& old : {name, name + kCompanions[0], name + kCompanions[1], name + kCompanions[2]})
    if (::unlinkat(system, old.c_str(), 0) != 0 && errno != ENOENT) fail("cannot remove " + old, errno);
}

}  // namespace

fs::path prepare(const char* file_name) {
  const std::string name = file_name;
  std::error_code error;
  const unique_fd folder = root::open_private_system_folder(kFolder, error);
  if (!folder.valid())
    throw std::runtime_error(std::string("cannot use the folder .system/") + kFolder + ": " +
                             error.message());
  const unique_fd system = root::open_below(".system", O_RDONLY | O_DIRECTORY);
  if (!system.valid()) fail("cannot open .system", errno);
  // The old companions alone are what a carry-over killed while it removed the old files left.
  if (!database_files(system.get(), name).empty()) carry_over(system.get(), folder.get(), name);
  make_private_file(folder.get(), name, true);
  return root::system_folder() / kFolder / name;
}

}  // namespace standins::databases

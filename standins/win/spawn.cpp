// standins::spawn: starts a program with an argument list through posix_spawn, or, to start an
// open program file or to run as another Unix user, through fork and exec. Both hand the child
// exactly the standard streams it was given and close every other descriptor in it.

#include "standins/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "anonymous_pipe.h"
#include "pidfd.h"
#include "process_state.h"
#include "standins/current_account.h"
#include "standins/faults.h"
#include "standins/identity.h"
#include "standins/layout_files.h"
#include "standins/path_text.h"
#include "standins/system_root.h"
#include "standins/windows_error.h"
#include "win/last_error.h"
#include "win/user_tokens.h"

extern char** environ;

namespace standins {
namespace {

// What a failed start means in Windows terms.
win::DWORD start_error(int err) {
  switch (err) {
    case ENOENT:
      return win::ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return win::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return win::ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case ELIBBAD:
      return win::ERROR_BAD_EXE_FORMAT;
    case E2BIG:
      return win::ERROR_INVALID_PARAMETER;
    default:
      return windows_error_from_errno(err);
  }
}

bool fail(win::DWORD error) {
  win::SetLastError(error);
  return false;
}

bool ends_with_exe(const std::filesystem::path& p) {
  const auto name = p.filename().string();
  return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

bool is_program_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The first of `p` and `p.exe` that is a file, with the letter case of the root resolved.
std::optional<std::filesystem::path> first_file(const std::filesystem::path& p) {
  const auto exact = path::resolve_case(p);
  if (is_program_file(exact)) return exact;
  if (!ends_with_exe(p)) {
    const auto with_exe = path::resolve_case(std::filesystem::path(p.native() + ".exe"));
    if (is_program_file(with_exe)) return with_exe;
  }
  return std::nullopt;
}

// The environment a child gets: `base` without the entries we set, then ours.
std::vector<std::string> child_environment(const std::vector<std::string>& base,
                                           const std::vector<std::pair<std::string, std::string>>& ours) {
  std::vector<std::string> out;
  out.reserve(base.size() + ours.size());
  for (const auto& entry : base) {
    bool replaced = false;
    for (const auto& [name, value] : ours)
      if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
        replaced = true;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : ours) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
  return out;
}

// A fresh exit-code file name below <root>/.system/exit/ (the file itself is the child's to
// write), or empty when there is no usable root.
std::filesystem::path new_exit_file() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint32_t salt = std::random_device{}();
  try {
    const auto folder = root::system_folder() / "exit";
    root::ensure_made();  // a missing root is made there alone, judged as it is made
    layout::create_folders(folder);  // 0755 whatever the umask: only root may put a code there
    char name[64];
    std::snprintf(name, sizeof name, "%d-%08x-%llu", static_cast<int>(::getpid()), salt,
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return folder / name;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The descriptors a child gets as its standard streams: a pipe end, or -1 (the caller's stream,
// or /dev/null when detached).
struct standard_streams {
  int fds[3] = {-1, -1, -1};
  std::shared_ptr<pipes::pipe_end> ends[3];  // kept alive until the child started
};

struct start_request {
  std::string program;  // the path exec opens, unless the program descriptor is given
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::filesystem::path working_directory;
  standard_streams streams;
  bool detached = false;
  int program_fd = -1;  // the program file, open: started as it is, without a path
  bool program_is_script = false;  // it starts with "#!": its interpreter reads it as /dev/fd/3
};

// posix_spawn: the fast path, for a program started by its path as the caller's own account.
// Returns the child's id, or -1 with `error` set.
pid_t start_with_posix_spawn(start_request& request, int& error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  for (int stream = 0; stream < 3; ++stream) {
    if (request.streams.fds[stream] >= 0)
      posix_spawn_file_actions_adddup2(&actions, request.streams.fds[stream], stream);
    else if (request.detached)
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!request.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());

  auto argv = pointers_to(request.argv);
  auto envp = pointers_to(request.environment);
  pid_t pid = -1;
  error = ::posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

// The account a forked child switches to before it starts its program.
struct unix_account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

unix_account account_of_uid(uid_t uid) {
  unix_account account{uid, static_cast<gid_t>(uid), {}};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    account.gid = found->pw_gid;
    int count = 64;
    account.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, account.gid, account.groups.data(), &count) < 0) {
      account.groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(found->pw_name, account.gid, account.groups.data(), &count);
    }
    account.groups.resize(static_cast<std::size_t>(count));
  }
  if (account.groups.empty()) account.groups.push_back(account.gid);
  return account;
}

// The descriptor a program started from a descriptor holds in the child: a script's interpreter
// is handed "/dev/fd/3" as the script to read.
constexpr int kProgramDescriptor = 3;
// Where the child first moves the descriptors it passes on, so that none is overwritten by
// another's move to its place.
constexpr int kFirstSpareDescriptor = 10;

// Whether the file open at `fd` starts with "#!", so that the kernel hands it to an interpreter by
// a path; false when that cannot be read (a descriptor open for exec only, say).
bool is_script(int fd) {
  char start[2] = {};
  return ::pread(fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) && start[0] == '#' &&
         start[1] == '!';
}

// Whether /dev/fd/<fd> leads to the file open at `fd`: it does only where /proc is mounted.
bool descriptor_reachable_by_path(int fd) {
  struct stat opened {};
  struct stat by_path {};
  const std::string name = "/dev/fd/" + std::to_string(fd);
  return ::fstat(fd, &opened) == 0 && ::stat(name.c_str(), &by_path) == 0 &&
         opened.st_dev == by_path.st_dev && opened.st_ino == by_path.st_ino;
}

// fork and exec, for what posix_spawn cannot do: start the file open at the request's program
// descriptor (execveat with AT_EMPTY_PATH, which needs no path to it), or switch to `account` (only
// root may) before the program starts. Everything the child needs is prepared before fork, since
// only async-signal-safe calls may follow it in a process with threads; all signals stay blocked
// from before fork until the child has set every signal back to its default action.
pid_t start_with_fork(start_request& request, const unix_account* account, int& error) {
  auto argv = pointers_to(request.argv);
  auto envp = pointers_to(request.environment);
  const char* program = request.program.c_str();
  const char* folder = request.working_directory.empty() ? nullptr : request.working_directory.c_str();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal == SIGKILL || signal == SIGSTOP) continue;
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      ::sigaction(signal, &action, nullptr);  // fails harmlessly for the C library's own signals
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (request.detached) ::setsid();
    // Each descriptor passed on is first copied above the low numbers, then moved to its place, so
    // that none is overwritten by another's move.
    const int report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, kFirstSpareDescriptor);
    if (report_fd < 0) ::_exit(127);
    int failure = 0;
    int spare[3] = {-1, -1, -1};
    for (int stream = 0; stream < 3; ++stream)
      if (request.streams.fds[stream] >= 0 &&
          (spare[stream] = ::fcntl(request.streams.fds[stream], F_DUPFD_CLOEXEC, kFirstSpareDescriptor)) < 0)
        failure = errno;
    int program_fd = -1;
    if (request.program_fd >= 0 &&
        (program_fd = ::fcntl(request.program_fd, F_DUPFD_CLOEXEC, kFirstSpareDescriptor)) < 0)
      failure = errno;
    for (int stream = 0; stream < 3 && !failure; ++stream) {
      if (spare[stream] >= 0) {
        ::dup2(spare[stream], stream);
      } else if (request.detached) {
        const int null_fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != stream) {
          ::dup2(null_fd, stream);
          ::close(null_fd);
        }
      }
    }
    // Close-on-exec, so that neither the program nor anything it starts holds the file open;
    // except for a script, whose interpreter opens it again as /dev/fd/3.
    if (program_fd >= 0 && !failure &&
        ::dup3(program_fd, kProgramDescriptor, request.program_is_script ? 0 : O_CLOEXEC) < 0)
      failure = errno;
    const int first_closed = program_fd >= 0 ? kProgramDescriptor + 1 : 3;
    ::syscall(SYS_close_range, first_closed, report_fd - 1, 0);
    ::syscall(SYS_close_range, report_fd + 1, ~0U, 0);
    if (!failure && folder && ::chdir(folder) != 0) failure = errno;
    if (!failure && account) {
      if (::setgroups(account->groups.size(), account->groups.data()) != 0) failure = errno;
      if (!failure && ::setgid(account->gid) != 0) failure = errno;
      if (!failure && ::setuid(account->uid) != 0) failure = errno;
    }
    if (!failure) {
      if (program_fd >= 0)
        ::syscall(SYS_execveat, kProgramDescriptor, "", argv.data(), envp.data(), AT_EMPTY_PATH);
      else
        ::execve(program, argv.data(), envp.data());
      failure = errno;
    }
    (void)!::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    error = fork_error;
    return -1;
  }
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = failure;
    return -1;
  }
  error = 0;
  return pid;
}

}  // namespace

std::optional<std::filesystem::path> resolve_program(const std::filesystem::path& program,
                                                     const std::filesystem::path& working_directory) {
  std::error_code ec;
  std::filesystem::path base = working_directory;
  if (base.empty()) base = std::filesystem::current_path(ec);
  std::optional<std::filesystem::path> found;
  if (program.empty()) {
    // nothing to look up
  } else if (program.has_parent_path() || program.is_absolute()) {
    found = first_file(program.is_absolute() ? program : base / program);
  } else {
    found = first_file(base / program);
    if (!found) {
      try {
        found = first_file(root::path() / "Windows" / "System32" / program);
      } catch (const std::exception&) {
      }
    }
  }
  if (!found) win::SetLastError(win::ERROR_FILE_NOT_FOUND);
  return found;
}

bool spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
           const spawn_options& options, win::PROCESS_INFORMATION* info) {
  if (info == nullptr) return fail(win::ERROR_INVALID_PARAMETER);
  if (const auto fault = faults::hit(faults::process_create, program.native()))
    return fail(fault->error_or(win::ERROR_FILE_NOT_FOUND));
  try {
    start_request request;
    request.detached = options.detached;
    request.program_fd = options.program_fd;

    const win::HANDLE given[3] = {options.std_input, options.std_output, options.std_error};
    for (int stream = 0; stream < 3; ++stream) {
      if (given[stream] == nullptr) continue;
      request.streams.ends[stream] = handles::find_shared_as<pipes::pipe_end>(given[stream]);
      if (!request.streams.ends[stream]) return false;  // ERROR_INVALID_HANDLE
      request.streams.fds[stream] = request.streams.ends[stream]->descriptor();
    }

    std::optional<token_identity> as_user;
    std::optional<unix_account> unix_user;
    if (options.token != nullptr) {
      as_user = identity_of_token(options.token);
      if (!as_user) return false;  // ERROR_INVALID_HANDLE
      if (as_user->type != win::TokenPrimary) return fail(win::ERROR_BAD_TOKEN_TYPE);
      if ((as_user->access & win::TOKEN_ASSIGN_PRIMARY) == 0) return fail(win::ERROR_ACCESS_DENIED);
      // The right to start a process under another token belongs to the caller's process; a
      // SYSTEM service keeps it while one of its threads impersonates the user it starts for.
      if (!account_or_unknown(current_account_name()).is_system()) return fail(win::ERROR_PRIVILEGE_NOT_HELD);
      if (::geteuid() == 0)
        if (const auto account = find_account(as_user->account))
          if (account->uid) unix_user = account_of_uid(*account->uid);
    }

    if (!options.working_directory.empty()) {
      std::error_code ec;
      if (!std::filesystem::is_directory(options.working_directory, ec)) return fail(win::ERROR_DIRECTORY);
      request.working_directory = std::filesystem::absolute(options.working_directory, ec);
    }

    std::filesystem::path resolved = program;
    if (options.program_fd >= 0) {
      // The kernel hands a script to its interpreter as /dev/fd/3, a path that leads nowhere
      // without /proc: refused here, rather than an interpreter failing to read its script.
      request.program_is_script = is_script(options.program_fd);
      if (request.program_is_script && !descriptor_reachable_by_path(options.program_fd))
        return fail(win::ERROR_NOT_SUPPORTED);
    } else {
      const auto found = resolve_program(program, request.working_directory);
      if (!found) return false;  // ERROR_FILE_NOT_FOUND
      resolved = *found;
      request.program = resolved.native();
    }

    request.argv.push_back(resolved.native());
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());

    const auto exit_file = new_exit_file();
    std::vector<std::pair<std::string, std::string>> ours;
    try {
      ours.emplace_back("NORV_SYSTEM_ROOT", root::path().native());
    } catch (const std::exception&) {
    }
    if (!exit_file.empty()) ours.emplace_back("NORV_EXIT_CODE_FILE", exit_file.native());
    if (as_user) {
      ours.emplace_back("NORV_IDENTITY", as_user->account);
      ours.emplace_back("NORV_SESSION", std::to_string(as_user->session));
    }
    request.environment =
        child_environment(options.environment ? *options.environment : current_environment(), ours);
    // Without an exit file, an inherited one must not reach the child either.
    if (exit_file.empty())
      request.environment = child_environment(request.environment, {{"NORV_EXIT_CODE_FILE", ""}});

    int error = 0;
    const pid_t pid = unix_user || request.program_fd >= 0
                          ? start_with_fork(request, unix_user ? &*unix_user : nullptr, error)
                          : start_with_posix_spawn(request, error);
    if (pid < 0) return fail(start_error(error));

    const int pidfd = processes::pidfd_open(pid);
    if (pidfd < 0) {
      const int err = errno;
      ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(windows_error_from_errno(err));
    }
    auto state = std::make_shared<processes::process_state>(
        pid, pidfd, exit_file, processes::identity_from_environment(request.environment));
    processes::register_child(state, &info->hProcess, &info->hThread);
    info->dwProcessId = static_cast<win::DWORD>(pid);
    info->dwThreadId = static_cast<win::DWORD>(pid);
    return true;
  } catch (const std::bad_alloc&) {
    return fail(win::ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::exception&) {
    return fail(win::ERROR_INVALID_PARAMETER);
  }
}

}  // namespace standins

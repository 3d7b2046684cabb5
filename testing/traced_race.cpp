/*
 * Runs a program under ptrace from system call to system call until it is about to make a folder
 * of the given name. At that stop `meanwhile` makes the other side's move; then the tracer
 * detaches and the mkdir goes on. A watchdog thread kills the program at the limit, which makes
 * the blocking waitpid calls return. The program's errors go to a file that is read back after its
 * end.
 */
#include "testing/traced_race.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

namespace testing_support {
namespace {

// Kills the program once `limit` passes without done(): every wait below is bounded by it.
class watchdog {
 public:
  watchdog(pid_t program, std::chrono::seconds limit)
      : thread_([this, program, limit] {
          std::unique_lock lock(mutex_);
          // The predicate is checked before sleeping and after each wake, so a done_ set early is
          // seen and a spurious wake does not kill the program.
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) ::kill(program, SIGKILL);
        }) {}
  ~watchdog() {
    {
      // Without the lock, the notice could fall between the thread's check of done_ and its sleep,
      // and the join would last the whole limit.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  // Declared last, so that the mutex, the condition and done_ exist before the thread starts to
  // use them.
  std::thread thread_;
};

// The NUL-ended text at `address` in the stopped program's memory (at most a path's length).
std::string text_at(pid_t program, std::uint64_t address) {
  const int memory = ::open(("/proc/" + std::to_string(program) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return {};
  std::string text;
  char buffer[256];
  while (text.size() < 4096) {
    // Goes on where the text so far ends: a path of 300 characters takes 256 from the first read
    // and the rest, up to the NUL, from a second one at address + 256.
    const ssize_t n = ::pread(memory, buffer, sizeof buffer, static_cast<off_t>(address + text.size()));
    if (n <= 0) break;
    const std::string_view read(buffer, static_cast<std::size_t>(n));
    const std::size_t end = read.find('\0');
    text.append(read.substr(0, end));
    if (end != std::string_view::npos) break;
  }
  ::close(memory);
  return text;
}

// The folder a syscall-entry stop is about to make, or empty when it makes none.
std::string folder_being_made(pid_t program) {
  __ptrace_syscall_info info{};
  if (::ptrace(PTRACE_GET_SYSCALL_INFO, program, sizeof info, &info) <= 0 ||
      info.op != PTRACE_SYSCALL_INFO_ENTRY)
    return {};
  // mkdirat takes the folder's descriptor first and the path second; mkdir, which some
  // architectures lack, starts with the path.
  if (info.entry.nr == SYS_mkdirat) return text_at(program, info.entry.args[1]);
#ifdef SYS_mkdir
  if (info.entry.nr == SYS_mkdir) return text_at(program, info.entry.args[0]);
#endif
  return {};
}

// Matches whole path components at the end: for "a/b", "/x/a/b" matches and "/x/ca/b" does not.
bool names(const std::string& made, const std::string& name) {
  return made == name ||
         (made.size() > name.size() && made.compare(made.size() - name.size(), name.size(), name) == 0 &&
          made[made.size() - name.size() - 1] == '/');
}

}  // namespace

traced_program race_at_mkdir(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment, const std::filesystem::path& errors,
                             const std::string& name, const std::function<void()>& meanwhile,
                             std::chrono::seconds limit) {
  traced_program run;
  std::vector<std::string> words = arguments, entries = environment;
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int error_file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (error_file < 0 || nothing < 0) return run;

  const pid_t program = ::fork();
  if (program == 0) {
    ::dup2(nothing, 0);
    ::dup2(nothing, 1);
    ::dup2(error_file, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);  // the test sets the tracing options before the program runs
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(error_file);
  ::close(nothing);
  if (program < 0) return run;

  int status = 0;
  {
    const watchdog bounded(program, limit);
    // The first stop is the child's own SIGSTOP; the options must be set there, before the program
    // runs and makes its first calls.
    bool traced = ::waitpid(program, &status, 0) == program && WIFSTOPPED(status) &&
                  ::ptrace(PTRACE_SETOPTIONS, program, nullptr,
                           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) == 0 &&
                  ::ptrace(PTRACE_SYSCALL, program, nullptr, nullptr) == 0;
    while (traced && ::waitpid(program, &status, 0) == program && WIFSTOPPED(status)) {
      int signal_to_pass = 0;
      // PTRACE_O_TRACESYSGOOD adds 0x80 to the signal of a system call stop, which tells it from a
      // SIGTRAP of the program's own.
      if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
        // At entry the kernel has not made the folder yet, so `meanwhile` can still get in first.
        // The stop at a call's exit gives an empty path here and is passed over.
        if (names(folder_being_made(program), name)) {
          run.stopped = true;
          meanwhile();
          ::ptrace(PTRACE_DETACH, program, nullptr, nullptr);  // the mkdir goes on, untraced
          traced = false;
          break;
        }
      } else if ((status >> 16) == 0) {
        // Bits above 16 mark a trace event such as the exec. Its SIGTRAP is not passed on, since
        // it would end a program that does not handle it.
        signal_to_pass = WSTOPSIG(status);  // a signal for the program, not a stop of the trace
      }
      traced = ::ptrace(PTRACE_SYSCALL, program, nullptr, signal_to_pass) == 0;
    }
    // After a detach, or a ptrace call that failed, status still holds the last stop and the
    // program is yet to be reaped. The watchdog is still in scope and bounds this wait too.
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) ::waitpid(program, &status, 0);
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  std::ifstream in(errors);
  run.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

}  // namespace testing_support

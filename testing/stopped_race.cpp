/*
 * Forks a child that arms a stopping fault and runs the step, while the parent follows it with
 * waitpid. `meanwhile` runs between the report of the stop and the SIGCONT, and the child's answer
 * comes back through a pipe once its end has been awaited.
 */
#include "testing/stopped_race.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

#include "standins/faults.h"
#include "testing/forked_child.h"
#include "testing/waits.h"

namespace testing_support {

raced_step race_at_fault_point(std::string_view point, const std::string& match,
                               const std::function<std::string()>& step,
                               const std::function<void()>& meanwhile) {
  raced_step run;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return run;
  const pid_t test = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Stopped, it would stand still for good if the test died meanwhile.
    if (!dies_with(test)) ::_exit(1);
    ::close(report[0]);
    std::string said;
    try {
      const auto armed = standins::faults::arm(point, {.match = match, .times = 1, .stop = true});
      said = step();
    } catch (const std::exception& error) {
      said = error.what();
    }
    // The parent reads only after the child's end, so the text has to fit in the pipe's buffer; a
    // longer one would block here until the child is killed.
    const ssize_t written = ::write(report[1], said.data(), said.size());
    ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(report[1]);
  int status = 0;
  // WUNTRACED makes waitpid report a stop as well as an end. Without it a stopped child would look
  // like a running one until the wait ran out.
  const bool changed = WaitUntil([&] { return ::waitpid(child, &status, WNOHANG | WUNTRACED) == child; });
  run.stopped = changed && WIFSTOPPED(status);
  if (run.stopped) {
    meanwhile();
    ::kill(child, SIGCONT);
  }
  // A child that never stopped may have ended already, and been reaped above.
  run.ended =
      (changed && !run.stopped) || WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!run.ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    run.said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  return run;
}

}  // namespace testing_support

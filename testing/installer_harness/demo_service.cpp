/*
 * Turns the calling process into the demo's updater service, keeping its pid, so success never
 * returns. It first ties its life to the parent, then judges the program file and executes the
 * very file judged. Every failure prints its reason and returns 1.
 */
#include "testing/installer_harness/demo_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "standins/root_only_objects.h"
#include "standins/root_only_walk.h"

namespace testing_support::installer {

int run_demo_service_in_place(const std::filesystem::path& root, std::optional<pid_t> parent) {
  // Read before prctl, so that a parent ending in between shows as a changed getppid. A pid from
  // the caller also covers a parent that ended earlier.
  const pid_t parent_before = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::fprintf(stderr, "demo-machine: the service cannot be tied to its parent: %s\n",
                 std::strerror(errno));
    return 1;
  }
  // Asked after the signal is set: a parent that ended before would never send it.
  if (::getppid() != parent.value_or(parent_before)) {
    std::fprintf(stderr, "demo-machine: the process that started the service has ended\n");
    return 1;
  }

  const std::filesystem::path program = root / kDemoServiceProgram;
  const standins::root_only::walked_path walked =
      standins::root_only::walk_from_top(program, standins::root_only::when_missing::refuse);
  // Either the walk refused a step on the way, or the file it reached is itself objected to; a
  // null reason means both passed.
  const std::filesystem::path& at_fault = walked.passed() ? walked.reached : walked.refused;
  const char* reason =
      walked.passed() ? standins::root_only::objection(walked.info, standins::root_only::object_kind::file)
                      : walked.reason;
  if (reason != nullptr) {
    std::fprintf(stderr, "demo-machine: the updater service \"%s\" is not started: \"%s\" is %s\n",
                 program.c_str(), at_fault.c_str(), reason);
    return 1;
  }
  std::string program_text = program.string();
  std::string script_text = (root / kDemoServiceScript).string();
  char* argv[] = {program_text.data(), script_text.data(), nullptr};
  // The file judged, through its descriptor: whatever its path names by now is not run.
  ::syscall(SYS_execveat, walked.object.get(), "", argv, environ, AT_EMPTY_PATH);
  // Reached only when the exec failed, with errno still set by it.
  std::fprintf(stderr, "demo-machine: the updater service \"%s\" cannot be started: %s\n", program.c_str(),
               std::strerror(errno));
  return 1;
}

}  // namespace testing_support::installer

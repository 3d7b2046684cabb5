#pragma once
// A race played in a fixed order, for tests of what a step does when another process acts between
// its look and its move. The step runs in a child process that stops at a fault point (a spec with
// `stop`, standins/faults.h); while it stands still, the test makes the other process's move; then
// the child goes on and reports what came of the step.
//
// Call it from the test's main thread with no other thread running (it forks).

#include <functional>
#include <string>
#include <string_view>

namespace testing_support {

struct raced_step {
  bool stopped = false;  // the child reached the point (else `meanwhile` did not run)
  bool ended = false;    // and ended afterwards within the wait (else it was killed)
  std::string said;      // what `step` returned, or the what() of what it threw
};

// Runs `step` in a child that stops at the first hit of `point` whose name matches `match`; runs
// `meanwhile` here while it is stopped; lets it go on and waits for its end.
raced_step race_at_fault_point(std::string_view point, const std::string& match,
                               const std::function<std::string()>& step,
                               const std::function<void()>& meanwhile);

}  // namespace testing_support

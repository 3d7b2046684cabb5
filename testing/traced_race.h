#pragma once
// A race played in a fixed order against a program the test starts, at a step where no fault point
// can stand for it: before a program's system root exists, no fault file can be read from it (the
// file form is read only from a root that was judged), so a program making its missing root cannot
// be stopped by one. The program runs traced (ptrace) until it is about to make the folder `name`
// (the entry of its mkdir or mkdirat of that name); while it stands still there, the test makes the
// other process's move; then the program is let go, untraced, and runs to its end.
//
// Call it from the test's main thread (it forks); the program is the test process's child.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct traced_program {
  bool stopped = false;  // the program went to make `name` (else `meanwhile` did not run)
  int exit_status = -1;  // its exit status; -1 when killed by a signal or at the limit
  std::string errors;    // its standard error
};

// Runs `arguments` (the program's path first) with `environment` ("NAME=value" entries), its
// standard error to the file `errors`; stops it at its first mkdir or mkdirat of the name `name`
// (a single folder name, or the path as the program spells it), runs `meanwhile`, lets it go on and
// waits for its end within `limit`, else kills it.
traced_program race_at_mkdir(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment, const std::filesystem::path& errors,
                             const std::string& name, const std::function<void()>& meanwhile,
                             std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testing_support

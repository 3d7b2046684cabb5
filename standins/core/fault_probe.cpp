// Test helper: asks fault points from a process of its own, as the programs a test starts do.
// Arguments are pairs "point name"; for each it prints one line, "point name: none" or
// "point name: error=<n or ->, value=<n or ->". The root is the environment's NORV_SYSTEM_ROOT.

#include <cstdio>
#include <string>

#include "standins/faults.h"

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto fault = standins::faults::hit(argv[i], argv[i + 1]);
    std::string answer = "none";
    if (fault) {
      answer = "error=" + (fault->error ? std::to_string(*fault->error) : std::string("-"));
      answer += ", value=" + (fault->value ? std::to_string(*fault->value) : std::string("-"));
    }
    std::printf("%s %s: %s\n", argv[i], argv[i + 1], answer.c_str());
    std::fflush(stdout);  // line by line: a test reads what came before a hit that stops
  }
  return 0;
}

#pragma once
// FUZZ_CHECK: what a fuzz target asserts about a parser's result. A failed check prints the
// condition and aborts, which libFuzzer and the corpus replay both report as a finding (with the
// input kept by libFuzzer as crash-*). Active in every build type: a target is only worth its
// run time when its checks are.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);       \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)

/*
 * Checks bypasses_proxy with one table of lists and requests, each row giving the expected
 * decision.
 */
#include "proxy_bypass.h"

#include <gtest/gtest.h>

namespace {

using win::winhttp::bypasses_proxy;

// Rows often come in pairs that differ in one input, such as port 8443 against 443 for the same
// entry, so a failure points at the rule concerned. "*.example" must not match the bare "example",
// because the dot is part of the pattern.
TEST(ProxyBypass, EntriesMatchHostsByGlobPortAndScheme) {
  struct Case {
    const wchar_t* list;
    const char* host;
    unsigned port;
    bool secure;
    bool bypassed;
  } cases[] = {
      {L"", "cdn.example", 443, true, false},
      {L"<local>", "intranet", 443, true, true},
      {L"<local>", "cdn.example", 443, true, false},
      {L"*.example", "cdn.EXAMPLE", 443, true, true},
      {L"*.example", "example", 443, true, false},
      {L"10.*; 127.0.0.1", "127.0.0.1", 8443, true, true},
      {L"a.example\tb.example", "b.example", 80, false, true},
      {L"cdn.example:8443", "cdn.example", 8443, true, true},
      {L"cdn.example:8443", "cdn.example", 443, true, false},
      {L"https://cdn.example", "cdn.example", 443, true, true},
      {L"https://cdn.example", "cdn.example", 80, false, false},
      {L"HTTP://cdn.example", "cdn.example", 80, false, true},
      {L";;  ;", "cdn.example", 443, true, false},
      {L"cdn.example.evil", "cdn.example", 443, true, false},
  };
  // The row's index is printed on failure, counted from 0.
  for (const auto& c : cases)
    EXPECT_EQ(bypasses_proxy(c.list, c.host, c.port, c.secure), c.bypassed)
        << "case " << (&c - cases) << ": " << c.host << ":" << c.port;
}

}  // namespace

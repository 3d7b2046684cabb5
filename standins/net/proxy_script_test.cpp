/*
 * Feeds whole scripts to evaluate_proxy_script and compares the decision, or its absence, with a
 * table. The first rows have the supported shape; the later ones need real evaluation or hold
 * malformed answers.
 */
#include "proxy_script.h"

#include <gtest/gtest.h>

namespace win::winhttp {
namespace {

// The accepted rows vary quotes, keyword case, line breaks and a missing semicolon. The helper row
// has a return of its own before FindProxyForURL, which must not count towards the single one
// allowed.
TEST(ProxyScript, OneLiteralAnswerIsRead) {
  struct Case {
    const char* script;
    bool valid;
    // This and the next field are compared only in valid rows; the others just fill them in.
    bool direct;
    const char* proxies;
  };
  const Case cases[] = {
      {"function FindProxyForURL(url, host) { return \"DIRECT\"; }", true, true, ""},
      {"function FindProxyForURL(url, host) { return 'PROXY a:1; PROXY b:2'; }", true, false, "a:1;b:2"},
      {"function FindProxyForURL(url, host)\n{\n  return \"proxy a.example:8080;DIRECT\"\n}", true, false,
       "a.example:8080"},
      {"function helper() { return 1; }\nfunction FindProxyForURL(u, h) { return \"PROXY 127.0.0.1:3128\"; }",
       true, false, "127.0.0.1:3128"},
      {"function FindProxyForURL(u, h) { return \"DIRECT; DIRECT\"; }", true, true, ""},
      // Shapes that would need a script engine, and malformed answers.
      {"function FindProxyForURL(u, h) { if (h == 'x') return \"DIRECT\"; return \"PROXY a:1\"; }", false,
       false, ""},
      {"function FindProxyForURL(u, h) { return \"PROXY \" + h + \":1\"; }", false, false, ""},
      {"function FindProxyForURL(u, h) { return choose(h); }", false, false, ""},
      {"function FindProxyForURL(u, h) { return \"\"; }", false, false, ""},
      {"function FindProxyForURL(u, h) { return \"SOCKS a:1\"; }", false, false, ""},
      {"function FindProxyForURL(u, h) { return \"PROXY a\"; }", false, false, ""},
      {"function FindProxyForURL(u, h) { return \"PROXY a:99999\"; }", false, false, ""},
      {"function FindProxyForURL(u, h) { return \"PROXY a:1", false, false, ""},
      {"function FindProxyForURL(u, h) { return \"PROXY a\\u003a1\"; }", false, false, ""},
      {"function Other(u, h) { return \"DIRECT\"; }", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    const auto decision = evaluate_proxy_script(c.script);
    // Ends the test at the first mismatch, so the decision is not read when it is unexpectedly
    // absent.
    ASSERT_EQ(decision.has_value(), c.valid) << c.script;
    if (!decision) continue;
    EXPECT_EQ(decision->direct, c.direct) << c.script;
    EXPECT_EQ(decision->proxies, c.proxies) << c.script;
  }
}

}  // namespace
}  // namespace win::winhttp

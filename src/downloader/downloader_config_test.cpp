/*
 * Checks the accelerated-URL rule through a table of host pairs and URLs, covering both the
 * replacement and the cases that must give no value.
 */
#include "downloader/downloader_config.h"

#include <gtest/gtest.h>

namespace norv::downloader {
namespace {

TEST(DownloaderConfigTest, AcceleratedUrlReplacesTheFirstStandardHostOnly) {
  struct Case {
    const char* accelerated;
    const char* standard;
    const char* url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"fast.example", "cdn.example", "https://cdn.example/a/b?x=1", "https://fast.example/a/b?x=1"},
      {"fast.example", "cdn.example", "https://cdn.example/cdn.example/f", "https://fast.example/cdn.example/f"},
      {"fast.example", "cdn.example", "https://other.example/f", std::nullopt},
      {"fast.example", "cdn.example", "https://CDN.example/f", std::nullopt},  // case-sensitive
      {"", "cdn.example", "https://cdn.example/f", std::nullopt},
      {"fast.example", "", "https://cdn.example/f", std::nullopt},
      {"cdn.example", "cdn.example", "https://cdn.example/f", std::nullopt},  // no change
  };
  for (const auto& c : cases) {
    DownloaderConfig config{.backends = {0}, .acceleratedHost = c.accelerated, .standardHost = c.standard};
    // The streamed text names the failing row, since all rows share this one line.
    EXPECT_EQ(config.createAcceleratedUrl(c.url), c.expected) << c.url << " with " << c.standard;
  }
}

}  // namespace
}  // namespace norv::downloader

#pragma once
// Shared pieces of the downloader's tests: a job that records its hooks, a fixture with a system
// root that trusts the test CA and a loopback server, and a port nothing listens on.

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "downloader/download_job.h"
#include "testing/http_server/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"

namespace norv::downloader::test {

// Records every hook call. The hooks run on the worker (and onProgress on the timer thread).
class RecordingJob : public DownloadJob {
 public:
  explicit RecordingJob(const RetryPolicy& policy = {}) : DownloadJob(policy) {}

  std::vector<std::pair<std::int32_t, std::uint32_t>> countdowns() const {
    std::lock_guard lock(mutex_);
    return countdowns_;
  }
  std::vector<std::int32_t> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  int progressCalls() const { return progress_.load(); }
  // The names of the threads that reported results.
  std::vector<std::string> resultThreads() const {
    std::lock_guard lock(mutex_);
    return resultThreads_;
  }

 protected:
  void onProgress() override { ++progress_; }
  void onDownloadResult(std::int32_t code) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    results_.push_back(code);
    resultThreads_.emplace_back(name);
  }
  void onRetryCountdown(std::int32_t code, std::uint32_t ticks) override {
    std::lock_guard lock(mutex_);
    countdowns_.emplace_back(code, ticks);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> countdowns_;
  std::vector<std::int32_t> results_;
  std::vector<std::string> resultThreads_;
  std::atomic<int> progress_{0};
};

// A loopback port that nothing listens on: bound, then released.
inline std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

class DownloaderTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { testing_support::pki::SigningFixtures::shared().trust_ca(root_.path()); }

  testing_support::LogCapture log_;
  testing_support::http::LoopbackServer server_;
};

}  // namespace norv::downloader::test

// The downloader's queue: creation, start and stop, destruction, proxies, job files and a stress
// mix of aborts, stops and teardown.

#include "downloader/downloader_impl.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "downloader/curl_download_query.h"
#include "downloader/download_test_support.h"
#include "downloader/winapi_download_query.h"
#include "foundation/concurrent/end_elsewhere.h"
#include "standins/identity.h"
#include "testing/threads.h"
#include "testing/waits.h"
#include "win/registry.h"

namespace norv::downloader::test {
namespace {

using testing_support::WaitUntil;
using testing_support::http::Answer;

// Notes each URL whose download started (a started download asks for its proxy first).
class RecordingProxyManager : public ProxyManager {
 public:
  std::string getProxyUrl(const std::string& url) override {
    std::lock_guard lock(mutex_);
    started_.insert(url);
    return {};
  }
  bool started(const std::string& url) {
    std::lock_guard lock(mutex_);
    return started_.count(url) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> started_;
};

class DownloaderQueueTest : public DownloaderTest {
 protected:
  std::shared_ptr<RecordingJob> memoryJob(const std::string& path, RetryPolicy policy = {}) {
    auto job = std::make_shared<RecordingJob>(policy);
    job->setUrl(server_.https_url(path));
    return job;
  }
};

TEST_F(DownloaderQueueTest, CreateChecksTheBackEndList) {
  try {
    Downloader::create({}, true);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No download backend specified");
  }
  try {
    Downloader::create({.backends = {0, 2}}, true);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown download backend");
  }
}

TEST_F(DownloaderQueueTest, RunsJobsOnFourWorkersNamedDownloader) {
  // 100 s of body: no slow job may finish on its own before the stop, however loaded the machine.
  server_.set("/slow", Answer{.body = std::string(100000, 's'), .drip_bytes_per_second = 1000});
  server_.set("/fast", Answer{.body = "quick"});
  auto downloader = Downloader::create({.backends = {0, 1}}, true);
  std::vector<std::shared_ptr<RecordingJob>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(memoryJob("/slow", RetryPolicy{{0}, 0, 0, 500}));
    downloader->downloadToMemory(slow.back());
  }
  // Four run at once; the fifth waits for a worker.
  ASSERT_TRUE(server_.wait_for_requests(4));
  EXPECT_EQ(server_.requests_for("/slow").size(), 4u);
  downloader->stop(true);
  std::set<std::string> workers;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(slow[i]->results(), std::vector<std::int32_t>{TransferAborted}) << i;
    for (const auto& name : slow[i]->resultThreads()) workers.insert(name);
  }
  EXPECT_EQ(workers.size(), 4u);
  for (const auto& name : workers) EXPECT_EQ(name.rfind("downloader-", 0), 0u) << name;
  EXPECT_TRUE(slow[4]->results().empty());
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Downloader: Aborted all running download jobs."));

  // Start accepts again: the job left in the queue runs now.
  server_.set("/slow", Answer{.body = "no longer slow"});
  downloader->start();
  ASSERT_TRUE(WaitUntil([&] { return !slow[4]->results().empty(); }));
  EXPECT_EQ(slow[4]->results(), std::vector<std::int32_t>{Success});
  EXPECT_EQ(slow[4]->getMemoryContent(), "no longer slow");
  // The worker logs the finished download after the job's hooks have run.
  EXPECT_TRUE(WaitUntil([&] {
    return log_.contains_prefix(spdlog::level::info, "Downloader: Download finished with result code 200, url = ");
  }));
}

TEST_F(DownloaderQueueTest, StartAndStopOnAQueueInTheirStateOnlyLog) {
  auto downloader = Downloader::create({.backends = {0}}, true);
  downloader->start();
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Downloader: Exception occurred while starting queue - "));
  downloader->stop(false);
  downloader->stop(false);
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Downloader: Exception occurred while stopping queue - "));
}

TEST_F(DownloaderQueueTest, JobsDroppedOrRefusedStaySilent) {
  auto registry = std::make_shared<DownloaderRunningJobs>();
  const QueryFactories curl{std::make_shared<CurlDownloadQueryFactory>()};
  server_.set("/f", Answer{.body = "x"});
  auto job = memoryJob("/f");
  job->useMemoryOutput();
  RunJob(job, {}, curl, nullptr, registry).execute(true);  // cancelled by the queue
  registry->abortRunningJobs();
  RunJob(job, {}, curl, nullptr, registry).execute(false);  // the registry does not accept
  RunJob(job, {}, curl, nullptr, std::weak_ptr<DownloaderRunningJobs>()).execute(false);  // registry gone
  EXPECT_TRUE(job->results().empty());
  EXPECT_TRUE(server_.requests().empty());

  registry->startAccepting();
  RunJob(job, {}, curl, nullptr, registry).execute(false);
  EXPECT_EQ(job->results(), std::vector<std::int32_t>{Success});
}

TEST_F(DownloaderQueueTest, DestructionDrainsQueuedJobsWithoutHooksAndRemovesItsFolder) {
  server_.set("/f", Answer{.body = "x"});
  std::vector<std::shared_ptr<RecordingJob>> jobs;
  std::string folder;
  {
    auto downloader = Downloader::create({.backends = {0}}, false);
    folder = std::dynamic_pointer_cast<DownloaderImpl>(downloader)->jobFolder();
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (int i = 0; i < 3; ++i) {
      jobs.push_back(memoryJob("/f"));
      downloader->downloadToFile(jobs.back());
      EXPECT_EQ(std::filesystem::path(jobs.back()->getFilePath()).parent_path(), folder);
    }
  }
  for (const auto& job : jobs) {
    EXPECT_TRUE(job->results().empty());
    EXPECT_EQ(job->state(), JobState::Idle);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// A job that holds the downloader and lets go of it last from one of its hooks, as a pipeline job
// that held its pipeline a moment longer than the owner did: from its result hook (on the
// downloader's worker) or from its progress hook on the job's progress timer, which the worker
// joins once the download has ended.
class HoldingJob : public RecordingJob {
 public:
  enum class hook { result, progress_timer };

  HoldingJob(hook where, const RetryPolicy& policy) : RecordingJob(policy), where_(where) {}
  void hold(std::shared_ptr<Downloader> downloader) { held_ = std::move(downloader); }
  testing_support::EventCount owner_dropped;
  std::atomic<bool> released{false};

 protected:
  void onProgress() override {
    RecordingJob::onProgress();
    if (where_ != hook::progress_timer || testing_support::CurrentThreadName() != "(Periodic Timer") return;
    release();
  }
  void onDownloadResult(std::int32_t code) override {
    RecordingJob::onDownloadResult(code);
    if (where_ == hook::result) release();
  }

 private:
  void release() {
    if (released || !owner_dropped.WaitFor(1)) return;
    held_.reset();  // the last reference
    released = true;
  }

  const hook where_;
  std::shared_ptr<Downloader> held_;
};

// The downloader's end waits for its workers, and a worker for its job's progress timer: let go
// of last on either thread, the downloader ends on a thread of its own, and its workers and job
// folder are gone once the ends elsewhere are waited for. Every started job reports once.
TEST_F(DownloaderQueueTest, LastReferenceDroppedOnAThreadItsEndWaitsForEndsElsewhere) {
  server_.set("/f", Answer{.body = "x"});
  server_.set("/never", Answer{.silent = true});  // downloads until the downloader's end aborts it
  struct Case {
    const char* name;
    HoldingJob::hook where;
    const char* path;
    std::int32_t result;
  };
  const Case cases[] = {
      {"result hook, on the worker", HoldingJob::hook::result, "/f", Success},
      // The downloader's end aborts the download it still runs.
      {"progress hook, on the progress timer", HoldingJob::hook::progress_timer, "/never", TransferAborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto downloader = Downloader::create({.backends = {0}}, true);
    const std::string folder = std::dynamic_pointer_cast<DownloaderImpl>(downloader)->jobFolder();
    auto job = std::make_shared<HoldingJob>(c.where, RetryPolicy{.progressIntervalMs = 10});
    job->setUrl(server_.https_url(c.path));
    job->hold(downloader);
    downloader->downloadToFile(job);
    downloader.reset();
    job->owner_dropped.Add();
    ASSERT_TRUE(WaitUntil([&] { return job->released.load(); }))
        << "the downloader's end waited on a thread that it waits for";
    norv::concurrent::waitForEndsElsewhere();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(job->results(), std::vector<std::int32_t>{c.result});
  }
}

// A job whose connection failed at once waits out its back-off on a worker when the owner lets
// the downloader go. The downloader's end aborts it: the job leaves its back-off within the tick
// it is in, so the end takes no longer than aborting a transfer, not the 30 s of the back-off.
TEST_F(DownloaderQueueTest, AnEndDuringARetryBackOffDoesNotWaitItOut) {
  constexpr std::uint32_t kTicks = 30;  // of 1 s
  auto downloader = Downloader::create({.backends = {0}}, true);
  auto job = std::make_shared<RecordingJob>(RetryPolicy{{kTicks}, 1, 1000, 500});
  job->setUrl("https://127.0.0.1:" + std::to_string(closed_port()) + "/f");
  downloader->downloadToMemory(job);
  ASSERT_TRUE(WaitUntil([&] { return !job->countdowns().empty(); })) << "the back-off did not begin";

  const auto start = std::chrono::steady_clock::now();
  downloader.reset();  // the last reference: the end runs here
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(kTicks) / 3)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  using Countdown = std::pair<std::int32_t, std::uint32_t>;
  EXPECT_EQ(job->countdowns(), (std::vector<Countdown>{{ConnectFailed, kTicks}, {0, 0}}))
      << "the job did not leave its back-off within the tick it was in";
  EXPECT_EQ(job->results(), std::vector<std::int32_t>{ConnectFailed});
  EXPECT_EQ(job->state(), JobState::Aborted);
}

TEST_F(DownloaderQueueTest, JobFilesArePrivateAndGoWithTheirJob) {
  server_.set("/f", Answer{.body = "file body"});
  const auto folder = root_.path() / "pipeline-private";
  std::filesystem::create_directory(folder);
  auto downloader = Downloader::create({.backends = {0}, .jobFolder = folder.string()}, true);
  auto job = memoryJob("/f");
  downloader->downloadToFile(job);
  ASSERT_TRUE(WaitUntil([&] { return !job->results().empty(); }));
  const std::string path = job->getFilePath();
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
  std::weak_ptr<RecordingJob> weak = job;
  job.reset();
  // The queue job lets go after its run; the file goes in the job's destructor, which may still be
  // running on the worker when the last reference is already seen gone.
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(path); })) << "the job's file outlived it";
  downloader.reset();
  EXPECT_TRUE(std::filesystem::exists(folder));  // a folder given by the owner stays
}

TEST_F(DownloaderQueueTest, EveryStartedJobReportsOnceUnderAbortsStopsAndTeardown) {
  server_.set("/fast", Answer{.body = "quick"});
  server_.set("/slow", Answer{.body = std::string(3000, 's'), .drip_bytes_per_second = 3000});
  server_.set("/missing-later", Answer{.status = 500});
  auto proxies = std::make_shared<RecordingProxyManager>();
  std::vector<std::shared_ptr<RecordingJob>> jobs;
  std::mt19937 random(12345);
  {
    auto downloader = std::make_shared<DownloaderImpl>(
        QueryFactories{std::make_shared<CurlDownloadQueryFactory>(), std::make_shared<WinApiDownloadQueryFactory>()},
        proxies, DownloaderConfig{.backends = {0, 1}}, true);
    const char* paths[] = {"/fast", "/slow", "/missing-later"};
    const RetryPolicy oneQuickRetry{{0}, 1, 0, 20};
    for (int i = 0; i < 40; ++i) {
      auto job = memoryJob(paths[random() % 3] + ("?n=" + std::to_string(i)), oneQuickRetry);
      jobs.push_back(job);
      if (i % 2 == 0)
        downloader->downloadToMemory(job);
      else
        downloader->downloadToFile(job);
    }
    std::thread aborter([&] {
      for (int i = 0; i < 40; i += 3) jobs[i]->abort();
    });
    EXPECT_TRUE(server_.wait_for_requests(8));
    downloader->stop(true);
    downloader->start();
    aborter.join();
    // The workers may drop every job still queued before the stop takes effect, so the jobs
    // that show the queue running again are queued after the start.
    const std::size_t seen = server_.requests().size();
    for (int i = 0; i < 4; ++i) {
      auto job = memoryJob("/fast?after-start=" + std::to_string(i), oneQuickRetry);
      jobs.push_back(job);
      downloader->downloadToMemory(job);
    }
    EXPECT_TRUE(server_.wait_for_requests(seen + 4));
  }  // teardown with jobs still queued or running
  int started = 0;
  for (const auto& job : jobs) {
    const bool ran = proxies->started(job->getUrl());
    started += ran ? 1 : 0;
    EXPECT_EQ(job->results().size(), ran ? 1u : 0u) << job->getUrl();
  }
  EXPECT_GT(started, 0);
}

class DownloaderProxyTest : public DownloaderQueueTest {
 protected:
  static void setText(win::HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(win::RegSetKeyValueW(root, key, name, win::REG_SZ, value.c_str(), standins::reg_sz_bytes(value)), 0);
  }
  static void setDword(win::HKEY root, const wchar_t* key, const wchar_t* name, win::DWORD value) {
    ASSERT_EQ(win::RegSetKeyValueW(root, key, name, win::REG_DWORD, &value, sizeof value), 0);
  }
};

TEST_F(DownloaderProxyTest, TheSystemProxyIsUsedByBothBackEnds) {
  server_.set("/f", Answer{.body = "through the proxy"});
  const std::string address = server_.proxy_address();
  const std::wstring proxy(address.begin(), address.end());
  const wchar_t* userKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  for (const char* account : {"alice", "SYSTEM"}) {
    standins::set_thread_account(std::string(account));
    setDword(win::HKEY_CURRENT_USER, userKey, L"ProxyEnable", 1);
    setText(win::HKEY_CURRENT_USER, userKey, L"ProxyServer", proxy);
  }
  standins::set_thread_account(std::nullopt);
  const wchar_t* machineKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp";
  setDword(win::HKEY_LOCAL_MACHINE, machineKey, L"AccessType", 3);
  setText(win::HKEY_LOCAL_MACHINE, machineKey, L"Proxy", proxy);

  const std::string tunnel = "127.0.0.1:" + std::to_string(server_.https_port());
  for (const std::uint32_t backend : {0u, 1u}) {
    auto downloader = Downloader::create({.backends = {backend}}, true);
    auto job = memoryJob("/f");
    downloader->downloadToMemory(job);
    ASSERT_TRUE(WaitUntil([&] { return !job->results().empty(); }));
    EXPECT_EQ(job->results(), std::vector<std::int32_t>{Success}) << backend;
    EXPECT_EQ(job->getMemoryContent(), "through the proxy");
    int connects = 0;
    for (const auto& request : server_.requests())
      if (request.method == "CONNECT" && request.target == tunnel) ++connects;
    EXPECT_EQ(connects, static_cast<int>(backend) + 1) << backend;
  }
}

TEST_F(DownloaderProxyTest, NoProxyWhenNoneIsConfiguredWhateverTheEnvironmentSays) {
  server_.set("/f", Answer{.body = "direct"});
  const std::string bogus = "http://127.0.0.1:" + std::to_string(closed_port());
  ::setenv("https_proxy", bogus.c_str(), 1);
  ::setenv("HTTPS_PROXY", bogus.c_str(), 1);
  ::setenv("all_proxy", bogus.c_str(), 1);
  for (const std::uint32_t backend : {0u, 1u}) {
    auto downloader = Downloader::create({.backends = {backend}}, true);
    auto job = memoryJob("/f");
    downloader->downloadToMemory(job);
    ASSERT_TRUE(WaitUntil([&] { return !job->results().empty(); }));
    EXPECT_EQ(job->results(), std::vector<std::int32_t>{Success}) << backend;
  }
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  for (const auto& request : server_.requests()) EXPECT_NE(request.method, "CONNECT");
}

}  // namespace
}  // namespace norv::downloader::test

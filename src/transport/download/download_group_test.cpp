// The group's bookkeeping over the real downloader and loopback server: which slots fire, in what
// order and how often, when jobs fail, succeed and post-process, or arrive after a cancel; and the
// capsule group's ordering and progress arithmetic over a recording downloader and a given clock.

#include "transport/download/download_group.h"

#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <sstream>

#include "transport/download/capsule_download_group.h"
#include "transport/download/download_test_support.h"
#include "transport/download/pipeline_download_job.h"

namespace norv::pipeline::test {
namespace {

// Records the slots it is called on, in order.
class RecordingGroup : public download_group {
 public:
  using download_group::download_group;
  // The two overrides only note their names, so a test can compare the exact order and number of
  // calls, duplicates included.
  void on_downloads_complete() override { note("downloads complete"); }
  void on_all_jobs_complete() override { note("all complete"); }
  // Returns a copy made under the lock, because slots arrive on the downloader's threads while the
  // test thread polls this.
  std::vector<std::string> slots() const {
    std::lock_guard lock(mutex_);
    return slots_;
  }

 private:
  void note(const std::string& slot) {
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
  }
  // Mutable so that the const slots() can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> slots_;
};

// A job that notes its results and, when asked, post-processes until the test releases it.
class ProbeJob : public pipeline_download_job {
 public:
  ProbeJob(std::weak_ptr<pipeline_download_context> context, const std::string& url, bool post_process = false)
      : pipeline_download_job(std::move(context), norv::downloader::RetryPolicy{}), post_process_(post_process) {
    setUrl(url);
  }
  // True only after on_download_complete has noted a success. Asked before that, or after a
  // failure, it says no and the job stays out of post-processing.
  bool needs_post_processing() override { return post_process_ && succeeded_; }
  testing_support::EventCount results;
  // A latch opens once and stays open, so the test may release the job before or after it starts
  // to wait.
  std::latch release{1};

 protected:
  // The outcome is stored before the result is counted, so a test that has waited on results finds
  // succeeded_ already settled.
  void on_download_complete(std::int32_t result) override {
    succeeded_ = result == norv::downloader::Success;
    results.Add();
  }
  // Blocks the calling thread until the test opens the latch, then reports the end. The job thus
  // stays among the post-processing ones for as long as the test needs. Without the flag it
  // returns and reports nothing.
  void start_uncompress() override {
    if (!post_process_) return;
    release.wait();
    notify_uncompress_finished();
  }

 private:
  const bool post_process_;
  std::atomic<bool> succeeded_{false};
};

TEST_F(TransportDownloadTest, NullDownloaderIsRefused) {
  try {
    RecordingGroup group(nullptr);
    // FAIL returns from the test instead of throwing, so the handler below sees only what the
    // constructor throws.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Null downloader !");
  }
}

// No answer is set for the three paths, and the test counts on each download failing. Failed jobs
// skip post-processing, so both ends are reached together and each slot must be called once.
TEST_F(TransportDownloadTest, WhenEveryJobFailsTheGroupHearsOnceOfEachEnd) {
  auto group = std::make_shared<RecordingGroup>(downloader_);
  std::vector<std::shared_ptr<ProbeJob>> jobs;
  for (const char* path : {"/a", "/b", "/c"}) {
    jobs.push_back(std::make_shared<ProbeJob>(context_, url(path)));
    group->add_memory_job(jobs.back());
  }
  group->start();
  group->start();  // nothing new: nothing handed over twice
  // Waits for at least two slots rather than exactly two, so that a surplus call shows up in the
  // comparison below and not as a timeout.
  ASSERT_TRUE(WaitUntil([&] { return group->slots().size() >= 2; }));
  for (auto& job : jobs) ASSERT_TRUE(job->results.WaitFor(1));
  EXPECT_EQ(group->slots(), (std::vector<std::string>{"downloads complete", "all complete"}));
  // Three requests for three jobs: neither the second start nor a retry has sent another one.
  EXPECT_EQ(server_.requests().size(), 3u);
}

// Both downloads succeed and then hold in start_uncompress. This separates the two ends: the first
// slot is due while the jobs are held, the second only after both latches are open.
TEST_F(TransportDownloadTest, AllJobsCompleteOnlyAfterTheLastPostProcessing) {
  server_.set("/one", Answer{.body = "1"});
  server_.set("/two", Answer{.body = "22"});
  auto group = std::make_shared<RecordingGroup>(downloader_);
  auto one = std::make_shared<ProbeJob>(context_, url("/one"), true);
  auto two = std::make_shared<ProbeJob>(context_, url("/two"), true);
  group->add_file_job(one);
  group->add_file_job(two);
  group->start();
  ASSERT_TRUE(WaitUntil([&] { return group->count_post_processing_jobs() == 2; }));
  // A wait of its own is needed here: the group releases its lock before it calls a slot, so the
  // count can be 2 shortly before the slot is noted.
  ASSERT_TRUE(WaitUntil([&] { return !group->slots().empty(); }));
  EXPECT_EQ(group->slots(), std::vector<std::string>{"downloads complete"});

  one->release.count_down();
  ASSERT_TRUE(WaitUntil([&] { return group->count_post_processing_jobs() == 1; }));
  // One job is still post-processing, so the second slot must not have been called yet.
  EXPECT_EQ(group->slots(), std::vector<std::string>{"downloads complete"});
  two->release.count_down();
  ASSERT_TRUE(WaitUntil([&] { return group->slots().size() == 2; }));
  EXPECT_EQ(group->slots().back(), "all complete");
}

TEST_F(TransportDownloadTest, ResultsAfterACancelChangeNothing) {
  // The server takes the request but stays silent, so both downloads are still running when cancel
  // is called.
  server_.set("/slow", Answer{.silent = true});
  auto group = std::make_shared<RecordingGroup>(downloader_);
  auto first = std::make_shared<ProbeJob>(context_, url("/slow"));
  auto second = std::make_shared<ProbeJob>(context_, url("/slow"));
  group->add_memory_job(first);
  group->add_memory_job(second);
  group->start();
  // Without this wait the cancel could come before the requests are sent, and the test would not
  // cover running transfers.
  ASSERT_TRUE(server_.wait_for_requests(2));
  group->cancel();
  // The aborted jobs still get their results. Waiting for both means the late notifications are
  // really on their way before the slots are checked.
  ASSERT_TRUE(first->results.WaitFor(1));
  ASSERT_TRUE(second->results.WaitFor(1));
  EXPECT_TRUE(group->slots().empty());
  // Both start at 1, so that a 0 read afterwards proves the call wrote it.
  std::uint64_t done = 1, total = 1;
  group->get_download_progress(done, total);
  EXPECT_EQ(done, 0u);
}

// The URL ends in the depot name, which lets a test tell from a recorded job's URL which capsule
// it belongs to.
updates::Depot_DownloadContext depot_context(const std::string& name, std::uint64_t size) {
  updates::Depot_DownloadContext context;
  context.set_build_id("101");
  context.set_depot_name(name);
  context.set_url("https://cdn.example.com/" + name);
  context.set_size(size);
  return context;
}

TEST_F(TransportDownloadTest, CapsulesGoToTheDownloaderLargestFirst) {
  auto recorder = std::make_shared<RecordingDownloader>();
  auto group = std::make_shared<capsule_download_group>(recorder, context_);
  // Starting with nothing queued is allowed: it logs zero jobs and hands nothing over.
  group->start_capsule_download();
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Starting download of 0 jobs"));
  EXPECT_TRUE(recorder->jobs().empty());

  // Queued as 5, 50, 20, which is sorted neither way, so the order seen later can only come from
  // the group. The last argument is the compression type: 0 keeps the URL, 1 adds ".xz" and 2 is
  // refused.
  group->download_compressed_depot_async(depot_context("five", 5), 1);
  group->download_compressed_depot_async(depot_context("fifty", 50), 0);
  group->download_compressed_depot_async(depot_context("twenty", 20), 1);
  try {
    group->download_compressed_depot_async(depot_context("bad", 1), 2);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid compression type");
  }
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Invalid compression type : 2"));
  group->start_capsule_download();
  // The refused capsule was not queued, so three jobs are counted and not four.
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Starting download of 3 jobs"));
  std::vector<std::string> urls;
  for (const auto& job : recorder->jobs()) urls.push_back(job->getUrl());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://cdn.example.com/fifty", "https://cdn.example.com/twenty.xz",
                                            "https://cdn.example.com/five.xz"}));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Downloading LZMA-compressed depot 'five' of build_id '101'..."));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Downloading depot 'fifty' of build_id '101'..."));
}

// The most a capsule's transfer may bring: its declared size (with room for the xz and delta
// forms), never under 64 KiB, and the memory download's cap when the size is not known: none
// declared, or a negative one read as unsigned, which must not wrap to a limit past all sizes.
TEST_F(TransportDownloadTest, CapsuleTransferLimitsHaveAFloorAndCapUnknownSizes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kCap = norv::downloader::kMemoryOutputLimit;
  // As unsigned, -5 is 18446744073709551611; adding room for the xz or delta form to that would
  // wrap to a small number.
  constexpr auto kNegative = static_cast<std::uint64_t>(std::int64_t{-5});
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  enum class Form { plain, xz, delta };
  struct Case {
    std::uint64_t declared;
    Form form;
    std::uint64_t limit;
  };
  // The room for xz and delta is a sixteenth of the size plus 64 KiB. For 5 bytes the sixteenth is
  // 0, giving 65541; for 1 MiB it is 65536, giving 1179648. The largest signed size still fits in
  // 64 bits with that room added.
  const Case cases[] = {
      {5, Form::plain, 64 * kKiB},
      {5, Form::xz, 5 + 64 * kKiB},
      {0, Form::plain, kCap},
      {0, Form::xz, kCap},
      {kNegative, Form::plain, kCap},
      {kNegative, Form::xz, kCap},
      {kNegative, Form::delta, kCap},
      {1024 * kKiB, Form::plain, 1024 * kKiB},
      {1024 * kKiB, Form::delta, 1024 * kKiB + 64 * kKiB + 64 * kKiB},
      {kLargest, Form::xz, kLargest + kLargest / 16 + 64 * kKiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.declared << " as form " << static_cast<int>(c.form));
    // Each case has its own recorder and group, so the job at index 0 belongs to this case.
    auto recorder = std::make_shared<RecordingDownloader>();
    auto group = std::make_shared<capsule_download_group>(recorder, context_);
    const auto context = depot_context("D1", c.declared);
    if (c.form == Form::delta) {
      auto cached = std::make_unique<cached_depot>();
      cached->stream = std::make_unique<std::istringstream>("old capsule");
      cached->depot.set_mac("0123abcd");
      group->download_differential_depot_async(context, std::move(cached));
    } else {
      group->download_compressed_depot_async(context, c.form == Form::xz ? 1 : 0);
    }
    group->start_capsule_download();
    ASSERT_EQ(recorder->jobs().size(), 1u);
    EXPECT_EQ(recorder->jobs()[0]->getOutputLimit(), c.limit);
  }
}

TEST_F(TransportDownloadTest, DownloadProgressIsSmoothedAndPublishedAtMostOnceASecond) {
  using namespace std::chrono_literals;
  auto recorder = std::make_shared<RecordingDownloader>();
  std::chrono::system_clock::time_point now{};
  // The group reads the clock through a reference to now, so changing now moves its time. It is
  // declared before the group and therefore outlives it.
  auto group = std::make_shared<capsule_download_group>(recorder, context_, [&] { return now; });
  group->download_compressed_depot_async(depot_context("a", 1000), 0);
  group->download_compressed_depot_async(depot_context("b", 0), 0);
  group->start_capsule_download();
  // Capsules are handed over largest first, so jobs[0] is "a" with its 1000 bytes and jobs[1] is
  // the empty "b", which is left without progress.
  const auto jobs = recorder->jobs();
  ASSERT_EQ(jobs.size(), 2u);

  struct Tick {
    std::chrono::milliseconds after;  // since the previous tick
    std::uint64_t done_a;
    bool published;
  };
  // The one-second wait starts again after the second tick although nothing is published there;
  // otherwise the third would be due. 500 + 250 + 250 ms then make the fifth tick due, and 750 +
  // 250 ms the seventh.
  const Tick ticks[] = {
      {0ms, 0, false},      // no time has passed: only the time is taken
      {1000ms, 0, false},   // a second, but nothing transferred yet
      {500ms, 100, false},  // less than a second since the last report
      {250ms, 300, false},
      {250ms, 500, true},   // the accumulated second is reached
      {750ms, 600, false},
      {250ms, 700, true},
  };
  std::size_t published = 0;
  for (const auto& tick : ticks) {
    now += tick.after;
    jobs[0]->setProgress(tick.done_a, 0);
    group->on_download_progress();
    published += tick.published ? 1 : 0;
    // Compared after every tick, so a report that comes too early or too late is pinned to the
    // tick that caused it.
    ASSERT_EQ(context_->progress().size(), published) << tick.after.count() << " ms, " << tick.done_a;
  }
  const auto progress = context_->progress();
  EXPECT_EQ(progress[0].type, updates::Status::DOWNLOAD);
  EXPECT_EQ(progress[0].done, 500u);
  // The jobs gave a total of 0 in setProgress, so the 1000 comes from the declared sizes.
  EXPECT_EQ(progress[0].total, 1000u);
  EXPECT_FLOAT_EQ(progress[0].percent, 50.0f);
  // Each tick averages the new instantaneous rate with the previous smoothed one:
  // 0 after the second without bytes; (200 + 0) / 2 = 100; (800 + 100) / 2 = 450; (800 + 450) / 2.
  EXPECT_FLOAT_EQ(progress[0].rate, 625.0f);
  EXPECT_EQ(progress[1].done, 700u);
}

TEST_F(TransportDownloadTest, ProgressOfCapsulesWithoutSizeIsZeroPercent) {
  using namespace std::chrono_literals;
  auto recorder = std::make_shared<RecordingDownloader>();
  std::chrono::system_clock::time_point now{};
  auto group = std::make_shared<capsule_download_group>(recorder, context_, [&] { return now; });
  group->download_compressed_depot_async(depot_context("empty", 0), 0);
  group->start_capsule_download();
  const auto job = recorder->jobs().at(0);
  job->setProgress(10, 0);  // bytes arrive, but no total is known
  // Two seconds exceed the reporting interval and ten bytes have arrived, so this single tick must
  // publish.
  now += 2s;
  group->on_download_progress();
  const auto progress = context_->progress();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].total, 0u);
  // With a total of 0 there is nothing to divide by; the percentage has to be exactly 0, not
  // infinite or NaN.
  EXPECT_EQ(progress[0].percent, 0.0f);
}

}  // namespace
}  // namespace norv::pipeline::test

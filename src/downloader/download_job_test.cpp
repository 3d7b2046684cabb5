// The download job's passes, retries and back-off, run over the real curl back end against the
// loopback HTTPS server; waits go through the virtual clock.

#include "downloader/download_job.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "downloader/curl_download_query.h"
#include "downloader/download_test_support.h"
#include "downloader/winapi_download_query.h"
#include "standins/clock.h"
#include "standins/faults.h"
#include "testing/waits.h"

namespace norv::downloader::test {
namespace {

using testing_support::http::Answer;

// Uses the base fixture's loopback server, log capture and temporary folder, and adds a back end
// list for the tests that need nothing but curl.
class DownloadJobTest : public DownloaderTest {
 protected:
  // Curl alone, so that the codes and request counts seen by a test come from one back end and one
  // request per pass.
  QueryFactories curl_{std::make_shared<CurlDownloadQueryFactory>()};
};

// Builds the hook calls expected from one back-off wait: countdown(code, 2) gives (code, 2),
// (code, 1), (0, 0).
std::vector<std::pair<std::int32_t, std::uint32_t>> countdown(std::int32_t code, std::uint32_t from) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> ticks;
  for (std::uint32_t n = from; n > 0; --n) ticks.emplace_back(code, n);
  ticks.emplace_back(0, 0);
  return ticks;
}

// Nothing listens on the port, so each pass fails with ConnectFailed. Three retries make four
// passes with waits of 5, 10 and 20 ticks between them, and the fourth failure turns the code into
// RetriesExhausted.
TEST_F(DownloadJobTest, AClosedPortIsRetriedWithTheCountdownsOfThePolicyThenExhausted) {
  const auto virtual_clock = standins::clock::use_virtual();
  const auto before = standins::clock::steady::now();
  // The policy's values are the delays in ticks, the retry limit, the tick length in milliseconds
  // and the progress interval in milliseconds.
  auto job = std::make_shared<RecordingJob>(RetryPolicy{{5, 10, 20}, 3, 1000, 500});
  job->setUrl("https://127.0.0.1:" + std::to_string(closed_port()) + "/f");
  job->useMemoryOutput();
  EXPECT_EQ(job->executeDownload(curl_, nullptr, {}), RetriesExhausted);

  auto expected = countdown(ConnectFailed, 5);
  for (auto more : {countdown(ConnectFailed, 10), countdown(ConnectFailed, 20)})
    expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(job->countdowns(), expected);
  EXPECT_EQ(job->results(), std::vector<std::int32_t>{RetriesExhausted});
  // Attempts count the waits and not the passes, so four passes leave 3.
  EXPECT_EQ(job->attempts(), 3u);
  EXPECT_EQ(job->state(), JobState::Idle);
  // 35 ticks of 1 s passed on the virtual clock.
  EXPECT_GE(standins::clock::steady::now() - before, std::chrono::seconds(35));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Downloader: Maximum number of retries reached. Retries disabled."));
}

// Runs whole downloads, so codes worth a retry appear as RetriesExhausted after a second request,
// while Forbidden and NotFound keep their own code and get one request.
TEST_F(DownloadJobTest, ResultsOfTheCurlBackEnd) {
  const std::string big(100000, 'x');
  server_.set("/ok", Answer{.body = "hello"});
  server_.set("/chunked", Answer{.body = big, .chunked = true});
  server_.set("/partial", Answer{.status = 206, .body = "part"});
  server_.set("/forbidden", Answer{.status = 403, .body = "no"});
  server_.set("/error", Answer{.status = 500, .body = "error page"});
  server_.set("/cut", Answer{.body = big, .close_mid_body = true});
  server_.set("/moved", Answer{.redirect_to = "/ok"});
  server_.set("/moved-away", Answer{.redirect_to = "/nothing-here"});
  server_.set("/to-file", Answer{.redirect_to = "file:///etc/passwd"});
  struct Case {
    const char* path;
    std::int32_t code;
    std::size_t requests;  // on the path itself; one pass plus one retry for retried codes
    std::string content;
  };
  // The order matters: the /ok row must run before /moved, whose redirect sends another request to
  // /ok and would raise that path's count. For the redirect rows only requests to the first path
  // are counted, not those to the target.
  const Case cases[] = {
      {"/ok", Success, 1, "hello"},
      {"/chunked", Success, 1, big},
      {"/partial", Success, 1, "part"},
      {"/forbidden", Forbidden, 1, "no"},
      {"/missing", NotFound, 1, "404 Not Found"},
      {"/error", RetriesExhausted, 2, "error page"},
      {"/cut", RetriesExhausted, 2, ""},
      {"/moved", Success, 1, "hello"},
      {"/moved-away", NotFound, 1, ""},
      {"/to-file", RetriesExhausted, 2, ""},
  };
  for (const auto& c : cases) {
    // One retry with a delay of zero ticks: the second pass follows at once and the test needs no
    // virtual clock.
    auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, 1, 0, 500});
    job->setUrl(server_.https_url(c.path));
    job->useMemoryOutput();
    EXPECT_EQ(job->executeDownload(curl_, nullptr, {}), c.code) << c.path;
    EXPECT_EQ(server_.requests_for(c.path).size(), c.requests) << c.path;
    // Rows with empty content, such as the cut transfer, and NotFound rows are checked by code and
    // request count only.
    if (!c.content.empty() && c.code != NotFound) {
      EXPECT_EQ(job->getMemoryContent(), c.content) << c.path;
    }
    EXPECT_EQ(job->results(), std::vector<std::int32_t>{c.code}) << c.path;
  }
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Downloader: CURL operation failed with error: "));
}

// Calls the query directly, without the job's passes, so the codes appear before the retry policy
// turns them into RetriesExhausted.
TEST_F(DownloadJobTest, SingleQueryCodesBeforeTheRetryPolicy) {
  server_.set("/error", Answer{.status = 500, .body = "error page"});
  server_.set("/cut", Answer{.body = std::string(100000, 'x'), .close_mid_body = true});
  server_.set("/to-file", Answer{.redirect_to = "file:///etc/passwd"});
  struct Case {
    const char* path;
    std::int32_t code;
  };
  for (const Case& c : {Case{"/error", DownloadFailed}, Case{"/cut", PartialTransfer}, Case{"/to-file", DownloadFailed}}) {
    // The job serves only as the output here. Its state machine is never started, and a memory
    // output needs no resetDataWritten to open it.
    auto job = std::make_shared<RecordingJob>();
    job->setUrl(server_.https_url(c.path));
    job->useMemoryOutput();
    CurlDownloadQuery query(server_.https_url(c.path), "", {});
    EXPECT_EQ(query.executeDownload(job), c.code) << c.path;
  }
}

// Both back ends follow ten redirects and no more: a loop ends with the redirect error.
TEST_F(DownloadJobTest, BothBackEndsFollowTenRedirectsAndEndALoop) {
  struct BackEnd {
    const char* name;
    std::shared_ptr<DownloadQueryFactory> factory;
  };
  const BackEnd backEnds[] = {{"curl", std::make_shared<CurlDownloadQueryFactory>()},
                              {"winhttp", std::make_shared<WinApiDownloadQueryFactory>()}};
  for (const auto& backEnd : backEnds) {
    SCOPED_TRACE(backEnd.name);
    // Each back end gets paths of its own, so the requests of one do not add to the counts of the
    // other.
    const std::string base = std::string("/") + backEnd.name;
    // Hops 0 to 9 each redirect to the next number, which makes exactly ten redirects before the
    // body at hop10.
    for (int hop = 0; hop < 10; ++hop)
      server_.set(base + "/hop" + std::to_string(hop),
                  Answer{.redirect_to = base + "/hop" + std::to_string(hop + 1)});
    server_.set(base + "/hop10", Answer{.body = "arrived"});
    // Without a limit a client leaves this loop after 50 turns, with the body.
    server_.set(base + "/loop",
                Answer{.body = "escaped", .redirect_to = base + "/loop", .redirect_times = 50});

    auto chain = std::make_shared<RecordingJob>();
    chain->useMemoryOutput();
    EXPECT_EQ(backEnd.factory->createQuery(server_.https_url(base + "/hop0"), "", {})->executeDownload(chain),
              Success);
    EXPECT_EQ(chain->getMemoryContent(), "arrived");

    auto loop = std::make_shared<RecordingJob>();
    loop->useMemoryOutput();
    EXPECT_EQ(backEnd.factory->createQuery(server_.https_url(base + "/loop"), "", {})->executeDownload(loop),
              DownloadFailed);
    // The first request plus ten followed redirects make 11; the eleventh redirect is refused.
    EXPECT_EQ(server_.requests_for(base + "/loop").size(), 11u);
  }
}

// The one slow test of the suite: libcurl judges the speed over its 20 s window. It mostly waits.
TEST_F(DownloadJobTest, ADripUnderThreeHundredBytesASecondTimesOut) {
  // The whole body would need about 200 seconds at this rate, so the transfer cannot finish before
  // the speed check ends it.
  server_.set("/drip", Answer{.body = std::string(20000, 'd'), .drip_bytes_per_second = 100});
  auto job = std::make_shared<RecordingJob>();
  job->setUrl(server_.https_url("/drip"));
  job->useMemoryOutput();
  CurlDownloadQuery query(server_.https_url("/drip"), "", {});
  EXPECT_EQ(query.executeDownload(job), TimedOut);
  // Shows that the transfer was given up part way and did not end with the full body.
  EXPECT_LT(job->getMemoryContent().size(), 20000u);
}

// The first download sets no headers and gets the default user agent; the second brings its own,
// which must replace the default and not be sent beside it.
TEST_F(DownloadJobTest, AQueryStringAndTheUserAgentReachTheServer) {
  server_.set("/q", Answer{.body = "found"});
  auto job = std::make_shared<RecordingJob>();
  job->setUrl(server_.https_url("/q?a=1&b=two"));
  job->useMemoryOutput();
  ASSERT_EQ(job->executeDownload(curl_, nullptr, {}), Success);
  auto requests = server_.requests_for("/q");
  ASSERT_EQ(requests.size(), 1u);
  // Requests are looked up by path alone, while target keeps the query string as it was sent.
  EXPECT_EQ(requests[0].target, "/q?a=1&b=two");
  EXPECT_EQ(requests[0].header("User-Agent"), "TavrickDownloader/1.0");
  EXPECT_TRUE(requests[0].tls);

  auto own = std::make_shared<RecordingJob>();
  own->setUrl(server_.https_url("/q"));
  own->setHeaders({{"User-Agent", "mine"}, {"X-Depot", "abc"}});
  own->useMemoryOutput();
  ASSERT_EQ(own->executeDownload(curl_, nullptr, {}), Success);
  // The server keeps the earlier request, so the list now holds both and the second download is at
  // index 1.
  requests = server_.requests_for("/q");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("User-Agent"), "mine");
  EXPECT_EQ(requests[1].header("X-Depot"), "abc");
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Downloader: Added header X-Depot:abc"));
}

// Two servers stand for the two hosts, so the request counts show which URL was tried. Both hosts
// carry their port, since the servers differ in nothing else.
TEST_F(DownloadJobTest, TheAcceleratedPassIsFinalOnlyWhenItDelivered) {
  testing_support::http::LoopbackServer accelerated;
  const std::string standard = "127.0.0.1:" + std::to_string(server_.https_port());
  const std::string fast = "127.0.0.1:" + std::to_string(accelerated.https_port());
  // A job URL on the standard host gets an accelerated URL on the other server; the path stays the
  // same.
  const DownloaderConfig config{.backends = {0}, .acceleratedHost = fast, .standardHost = standard};

  // 206 from the accelerated host is final.
  accelerated.set("/a", Answer{.status = 206, .body = "fast part"});
  server_.set("/a", Answer{.body = "slow"});
  auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, 2, 0, 500});
  job->setUrl(server_.https_url("/a"));
  job->useMemoryOutput();
  EXPECT_EQ(job->executeDownload(curl_, nullptr, config), Success);
  EXPECT_EQ(job->getMemoryContent(), "fast part");
  EXPECT_EQ(accelerated.requests_for("/a").size(), 1u);
  // No request at all on the standard host: a delivered accelerated pass leaves nothing for the
  // job's own URL.
  EXPECT_TRUE(server_.requests_for("/a").empty());

  // A 404 there still tries the job's own URL.
  server_.set("/b", Answer{.body = "from the standard host"});
  // The accelerated server has no answer set for /b and replies 404. That would be final for an
  // ordinary pass, but after the accelerated one the job's own URL still gets its turn.
  auto other = std::make_shared<RecordingJob>(RetryPolicy{{0}, 2, 0, 500});
  other->setUrl(server_.https_url("/b"));
  other->useMemoryOutput();
  EXPECT_EQ(other->executeDownload(curl_, nullptr, config), Success);
  EXPECT_EQ(other->getMemoryContent(), "from the standard host");
  EXPECT_EQ(accelerated.requests_for("/b").size(), 1u);
  EXPECT_EQ(server_.requests_for("/b").size(), 1u);
  EXPECT_TRUE(other->countdowns().empty());  // the accelerated pass never waits
}

TEST_F(DownloadJobTest, AnAbortMidTransferEndsWithTransferAbortedAndTheJobAborted) {
  // At 2000 bytes a second the body takes about ten seconds, which leaves time to abort while it
  // is still arriving.
  server_.set("/slow", Answer{.body = std::string(20000, 'd'), .drip_bytes_per_second = 2000});
  // Retries are unlimited, so the download can end only because the abort is honoured, not because
  // the retries ran out.
  auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, -1, 0, 500});
  job->setUrl(server_.https_url("/slow"));
  job->useMemoryOutput();
  std::thread aborter([&] {
    // Waits for the first bytes, so the abort meets a running transfer and not a job that is still
    // idle.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !job->getMemoryContent().empty(); }));
    EXPECT_TRUE(job->abort());
  });
  EXPECT_EQ(job->executeDownload(curl_, nullptr, {}), TransferAborted);
  aborter.join();
  EXPECT_EQ(job->results(), std::vector<std::int32_t>{TransferAborted});
  // The finish of an aborted download leads to Aborted, where an ordinary one returns to Idle.
  EXPECT_EQ(job->state(), JobState::Aborted);
}

// The state machine refuses to start after the abort, so executeDownload returns InitFailed before
// it reports anything or sends a request.
TEST_F(DownloadJobTest, AnAbortWhileIdleRefusesTheDownloadWithoutHooks) {
  auto job = std::make_shared<RecordingJob>();
  job->setUrl(server_.https_url("/ok"));
  EXPECT_TRUE(job->abort());
  EXPECT_EQ(job->executeDownload(curl_, nullptr, {}), InitFailed);
  EXPECT_EQ(job->state(), JobState::Aborted);
  EXPECT_TRUE(job->results().empty());
  EXPECT_EQ(job->progressCalls(), 0);
  EXPECT_TRUE(server_.requests().empty());
}

// The folder does not exist, so the output cannot be opened and writeData takes nothing. Curl sees
// a write error, and WriteFailed ends the download although the policy would allow three retries.
TEST_F(DownloadJobTest, AnOutputThatCannotBeOpenedIsAWriteFailureWithTheDiskSpaceLine) {
  server_.set("/data", Answer{.body = std::string(5000, 'z')});
  // Makes the free space read as 100 bytes, fewer than the 5000 of the body, so that the disk
  // space line is logged with known numbers.
  const auto armed = standins::faults::arm(standins::faults::fs_free_space, {.value = 100});
  auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, 3, 0, 500});
  job->setUrl(server_.https_url("/data"));
  job->setFilePath((root_.path() / "no-such-folder" / "file").string());
  EXPECT_EQ(job->executeDownload(curl_, nullptr, {}), WriteFailed);
  EXPECT_EQ(server_.requests_for("/data").size(), 1u);  // never retried
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Downloader: not enough space to download content! Required: 5000, available: 100 bytes"));
}

// A response larger than the job's output limit is stopped there: the download ends with
// PartialTransfer at once, with no other back end and no retry, and the log names the limit.
TEST_F(DownloadJobTest, AResponsePastItsOutputLimitIsStoppedWithoutRetry) {
  const auto curl = std::make_shared<CurlDownloadQueryFactory>();
  const auto winhttp = std::make_shared<WinApiDownloadQueryFactory>();
  const auto folder = root_.path() / "jobs";
  std::filesystem::create_directory(folder);
  constexpr std::uint64_t kMemory = kMemoryOutputLimit;
  struct Case {
    const char* path;
    QueryFactories backEnds;
    bool toFile;
    std::optional<std::uint64_t> limit;  // none: the memory output's own
    std::uint64_t served;
    std::int32_t code;
    std::uint64_t logged;  // the limit named in the log, 0 when none is reached
  };
  // The first two rows serve 16 MiB against a limit of 1024 bytes. A body of exactly 1024 still
  // succeeds, because only passing the limit counts, and the memory row goes over its built-in
  // limit by a single byte.
  const Case cases[] = {
      {"/file-curl", {curl, winhttp}, true, 1024, 16u << 20, PartialTransfer, 1024},
      {"/file-winhttp", {winhttp, curl}, true, 1024, 16u << 20, PartialTransfer, 1024},
      {"/file-exact", {curl, winhttp}, true, 1024, 1024, Success, 0},
      {"/memory", {curl, winhttp}, false, std::nullopt, kMemory + 1, PartialTransfer, kMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.set(c.path, Answer{.generated_size = c.served});
    auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, 3, 0, 500});
    job->setUrl(server_.https_url(c.path));
    if (c.toFile)
      job->createTempFilePath(folder.string());
    else
      job->useMemoryOutput();
    if (c.limit) job->setOutputLimit(*c.limit);
    EXPECT_EQ(job->executeDownload(c.backEnds, nullptr, {}), c.code);
    // One request in total shows both that the second back end was not asked and that none of the
    // three allowed retries was used.
    EXPECT_EQ(server_.requests_for(c.path).size(), 1u);
    // The size must be read while the job lives, since its destructor removes the file.
    const std::uint64_t kept =
        c.toFile ? std::filesystem::file_size(job->getFilePath()) : job->getMemoryContent().size();
    EXPECT_LE(kept, c.limit.value_or(kMemoryOutputLimit));
    EXPECT_EQ(job->results(), std::vector<std::int32_t>{c.code});
    const std::string line = "Downloader: the response passed the output limit of " +
                             std::to_string(c.logged) +
                             " bytes and was stopped, url: " + server_.https_url(c.path);
    // Checks both directions: the line must be there when the limit was passed and absent when it
    // was not.
    EXPECT_EQ(log_.contains(spdlog::level::err, line), c.logged != 0);
  }
  // Refused at the limit, not for want of disk space.
  EXPECT_TRUE(log_.matching("not enough space").empty());
}

TEST_F(DownloadJobTest, JobFilesArePrivateAndVanishWithTheJob) {
  server_.set("/data", Answer{.body = "file content"});
  const auto folder = root_.path() / "jobs";
  std::filesystem::create_directory(folder);
  // Declared outside the block, so the path can still be checked after the job is gone.
  std::string path;
  {
    auto job = std::make_shared<RecordingJob>();
    job->setUrl(server_.https_url("/data"));
    job->createTempFilePath(folder.string());
    path = job->getFilePath();
    ASSERT_EQ(std::filesystem::path(path).parent_path(), folder);
    ASSERT_EQ(job->executeDownload(curl_, nullptr, {}), Success);
    struct stat info {};
    // lstat does not follow links, so the regular file check below is about the entry at the path
    // itself.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The body "file content" is 12 bytes long.
    EXPECT_EQ(std::filesystem::file_size(path), 12u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The link points to a file that does not exist. Without O_NOFOLLOW, opening the output with
// O_CREAT would create that target; with it the open fails and the download ends with WriteFailed.
TEST_F(DownloadJobTest, AJobFileIsNeverWrittenThroughALink) {
  server_.set("/data", Answer{.body = "payload"});
  const auto target = root_.path() / "target";
  std::filesystem::create_symlink(target, root_.path() / "link");
  auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, 0, 0, 500});
  job->setUrl(server_.https_url("/data"));
  job->setFilePath((root_.path() / "link").string());
  EXPECT_EQ(job->executeDownload(curl_, nullptr, {}), WriteFailed);
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Before any transfer the total is the expected 4000 and nothing is done. Afterwards the 1000
// bytes really transferred replace the expected size, and scaling by 1000 / 1000 leaves done at
// 1000.
TEST_F(DownloadJobTest, ProgressIsScaledByTheFirstTransferAndFallsBackToTheExpectedSize) {
  auto job = std::make_shared<RecordingJob>();
  job->setExpectedSize(4000);
  // Starts from values that differ from the expected ones, so the checks show that getProgress
  // sets both.
  std::uint64_t done = 1, total = 0;
  job->getProgress(done, total);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 4000u);

  server_.set("/data", Answer{.body = std::string(1000, 'p')});
  job->setUrl(server_.https_url("/data"));
  job->useMemoryOutput();
  ASSERT_EQ(job->executeDownload(curl_, nullptr, {}), Success);
  job->getProgress(done, total);
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(done, 1000u);
  EXPECT_GE(job->progressCalls(), 1);  // at least the call after the last pass
}

}  // namespace
}  // namespace norv::downloader::test

namespace norv::downloader::test {
namespace {

// Checks the mapping alone, without a server. The status wins over the libcurl result when it is
// an error: an abort with status 404 gives NotFound, but with status 200 it stays TransferAborted.
TEST(CurlResultMappingTest, LibcurlResultsThenTheHttpStatus) {
  struct Case {
    CURLcode result;
    long status;
    std::int32_t code;
  };
  const Case cases[] = {
      {CURLE_OK, 200, Success},
      {CURLE_OK, 206, Success},
      {CURLE_OK, 302, Success},
      {CURLE_OK, 403, Forbidden},
      {CURLE_OK, 404, NotFound},
      {CURLE_OK, 400, DownloadFailed},  // an error page is not the content
      {CURLE_OK, 500, DownloadFailed},
      {CURLE_OK, 503, DownloadFailed},
      {CURLE_FAILED_INIT, 0, InitFailed},
      {CURLE_COULDNT_CONNECT, 0, ConnectFailed},
      {CURLE_PARTIAL_FILE, 200, PartialTransfer},
      {CURLE_WRITE_ERROR, 200, WriteFailed},
      {CURLE_OPERATION_TIMEDOUT, 200, TimedOut},  // a drip under 300 B/s for 20 s
      {CURLE_ABORTED_BY_CALLBACK, 200, TransferAborted},
      {CURLE_ABORTED_BY_CALLBACK, 404, NotFound},
      {CURLE_COULDNT_RESOLVE_HOST, 0, DownloadFailed},
      {CURLE_UNSUPPORTED_PROTOCOL, 302, DownloadFailed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CurlDownloadQuery::mapResult(c.result, c.status), c.code) << c.result << " " << c.status;
}

// An exception inside a started download still ends it with one result, and the job can run
// again; the exception goes on to the caller.
TEST_F(DownloadJobTest, AnExceptionInAStartedDownloadStillReportsOnce) {
  server_.set("/f", Answer{.body = "x"});
  // shared_from_this throws before the query runs, which gives an exception from inside a download
  // that has already started.
  RecordingJob unowned;  // not held by a shared pointer: the pass cannot hand itself to a query
  unowned.setUrl(server_.https_url("/f"));
  unowned.useMemoryOutput();
  EXPECT_THROW(unowned.executeDownload(curl_, nullptr, {}), std::bad_weak_ptr);
  // No pass returned a result, so the code reported is still the initial InitFailed.
  EXPECT_EQ(unowned.results(), std::vector<std::int32_t>{InitFailed});
  // Idle shows that the state machine was finished on the exception path too; otherwise the job
  // could not be started again.
  EXPECT_EQ(unowned.state(), JobState::Idle);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Download job: Exception caught during download: bad_weak_ptr"));
}

}  // namespace
}  // namespace norv::downloader::test

namespace norv::downloader::test {
namespace {

// Aborts itself when its third back-off wait has ended.
class AbortingOnThirdWait : public RecordingJob {
 public:
  using RecordingJob::RecordingJob;

 protected:
  // Records the call first, so the closing (0, 0) of the third wait is in the list before the
  // abort. The job holds no back-off lock while it calls this hook, so calling abort from here,
  // which takes that mutex, does not deadlock.
  void onRetryCountdown(std::int32_t code, std::uint32_t ticks) override {
    RecordingJob::onRetryCountdown(code, ticks);
    if (code == 0 && ticks == 0 && ++waits_ == 3) abort();
  }

 private:
  int waits_ = 0;
};

// Delays of 1 and 2 ticks give waits of 1, 2 and 2: the third wait stays at the last entry. The
// abort comes when that wait has ended, so no fourth pass starts.
TEST_F(DownloadJobTest, UnlimitedRetriesStayAtTheLastDelayUntilAnAbortAfterAWait) {
  const auto virtual_clock = standins::clock::use_virtual();
  auto job = std::make_shared<AbortingOnThirdWait>(RetryPolicy{{1, 2}, -1, 1000, 500});
  job->setUrl("https://127.0.0.1:" + std::to_string(closed_port()) + "/f");
  job->useMemoryOutput();
  // No query was running when the abort came, so the result is ConnectFailed and not
  // TransferAborted.
  EXPECT_EQ(job->executeDownload(curl_, nullptr, {}), ConnectFailed);  // the last query's code
  auto expected = countdown(ConnectFailed, 1);
  for (auto more : {countdown(ConnectFailed, 2), countdown(ConnectFailed, 2)})
    expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(job->countdowns(), expected);
  EXPECT_EQ(job->results(), std::vector<std::int32_t>{ConnectFailed});
  EXPECT_EQ(job->state(), JobState::Aborted);
}

// With zero ticks the countdown loop is skipped, so each of the two waits reports only (0, 0).
// Nothing sleeps despite the tick length of one second, and the real clock will do.
TEST_F(DownloadJobTest, AZeroDelayGivesOnlyTheEndOfTheWait) {
  auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, 2, 1000, 500});
  job->setUrl("https://127.0.0.1:" + std::to_string(closed_port()) + "/f");
  job->useMemoryOutput();
  EXPECT_EQ(job->executeDownload(curl_, nullptr, {}), RetriesExhausted);
  EXPECT_EQ(job->countdowns(), (std::vector<std::pair<std::int32_t, std::uint32_t>>{{0, 0}, {0, 0}}));
}

}  // namespace
}  // namespace norv::downloader::test

namespace norv::downloader::test {
namespace {

// A pass asks every back end in order and the last one decides; both send their user agent.
TEST_F(DownloadJobTest, APassTriesCurlThenWinHttpAndTheLastDecides) {
  server_.set("/error", Answer{.status = 500, .body = "error page"});
  server_.set("/partial", Answer{.status = 206, .body = "part"});
  const QueryFactories both{std::make_shared<CurlDownloadQueryFactory>(),
                            std::make_shared<WinApiDownloadQueryFactory>()};
  // One retry gives two passes. Each asks curl and then WinHTTP, because a status of 500 from the
  // first back end does not end the pass.
  auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, 1, 0, 500});
  job->setUrl(server_.https_url("/error"));
  job->useMemoryOutput();
  EXPECT_EQ(job->executeDownload(both, nullptr, {}), RetriesExhausted);
  const auto requests = server_.requests_for("/error");
  ASSERT_EQ(requests.size(), 4u);  // two passes of two back ends
  for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "TavrickDownloader/1.0");

  // curl takes a 206 (WinHTTP would not): the pass ends with the first back end.
  auto partial = std::make_shared<RecordingJob>(RetryPolicy{{0}, 1, 0, 500});
  partial->setUrl(server_.https_url("/partial"));
  partial->useMemoryOutput();
  EXPECT_EQ(partial->executeDownload(both, nullptr, {}), Success);
  EXPECT_EQ(server_.requests_for("/partial").size(), 1u);
}

}  // namespace
}  // namespace norv::downloader::test

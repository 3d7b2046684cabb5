// The WinHTTP back end: over the WinHTTP stand-in against the loopback HTTPS server, and over a
// scripted wrapper for the branches a real server cannot reach.

#include "downloader/winapi_download_query.h"

#include "downloader/curl_download_query.h"
#include "downloader/download_test_support.h"
#include "standins/faults.h"
#include "testing/winhttp_script/scripted_winhttp_wrapper.h"

namespace norv::downloader::test {
namespace {

using testing_support::http::Answer;
using testing_support::winhttp::ScriptedWinHttpWrapper;

// Runs a query by calling its executeDownload directly, not through the job's own executeDownload
// with its list of factories, so the code a test sees is that of one attempt by this back end
// alone.
class WinApiDownloadQueryTest : public DownloaderTest {
 protected:
  std::int32_t fetch(const std::string& url, std::shared_ptr<IWinHttpWrapper> wrapper = nullptr,
                     std::shared_ptr<RecordingJob> job = nullptr) {
    if (!job) {
      job = std::make_shared<RecordingJob>();
      job->useMemoryOutput();
    }
    job->setUrl(url);
    job->resetDataWritten();
    // The constructor throws when the session cannot be set up, and nothing here catches it. Tests
    // of failing set-up steps therefore go through a factory and a job instead of fetch.
    WinApiDownloadQuery query(url, "", {}, std::move(wrapper));
    const auto code = query.executeDownload(job);
    last_content_ = job->getMemoryContent();
    last_info_ = query.getTransferInfo();
    return code;
  }
  std::string last_content_;
  TransferInfo last_info_;
};

TEST_F(WinApiDownloadQueryTest, ResultsOverTheStandIn) {
  // 300000 / 65536 is about 4.6, so the body cannot arrive in one piece and the read loop has to
  // go round several times.
  const std::string big(300000, 'w');  // more than the stand-in's 64 KiB read-ahead
  server_.set("/ok", Answer{.body = big});
  server_.set("/chunked", Answer{.body = big, .chunked = true});
  server_.set("/partial", Answer{.status = 206, .body = "part"});
  server_.set("/forbidden", Answer{.status = 403});
  server_.set("/error", Answer{.status = 500, .body = "error page"});
  server_.set("/cut", Answer{.body = big, .close_mid_body = true});
  server_.set("/moved", Answer{.redirect_to = "/ok"});
  // No answer is set for /missing, so both this redirect and the plain /missing row below depend
  // on the server's 404 for unknown paths.
  server_.set("/moved-away", Answer{.redirect_to = "/missing"});
  server_.set("/to-file", Answer{.redirect_to = "file:///etc/passwd"});
  struct Case {
    const char* path;
    std::int32_t code;
    std::string content;
  };
  // The content column is compared only in the Success rows. /cut loses its connection in mid-body
  // and gives ConnectFailed, unlike a body that ends cleanly but too short, which ScriptedBodies
  // expects to be LengthMismatch.
  const Case cases[] = {
      {"/ok", Success, big},
      {"/chunked", Success, big},
      {"/partial", DownloadFailed, ""},
      {"/forbidden", Forbidden, ""},
      {"/missing", NotFound, ""},
      {"/error", DownloadFailed, ""},
      {"/cut", ConnectFailed, ""},
      {"/moved", Success, big},
      {"/moved-away", NotFound, ""},
      {"/to-file", DownloadFailed, ""},  // not followed: the 302 is the answer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch(server_.https_url(c.path)), c.code) << c.path;
    if (c.code == Success) {
      EXPECT_EQ(last_content_, c.content) << c.path;
      // This holds for /moved too: the status kept is that of the final answer, not the 302 before
      // it.
      EXPECT_EQ(last_info_.statusCode, 200) << c.path;
      // Counts body bytes, so /chunked must give 300000 as well, without the chunk framing.
      EXPECT_EQ(last_info_.bytes, c.content.size()) << c.path;
    }
  }
}

TEST_F(WinApiDownloadQueryTest, ForcesTlsSendsPathWithQueryAndItsUserAgent) {
  server_.set("/q", Answer{.body = "found"});
  // An http:// URL still goes out over TLS, to the HTTPS port named in it.
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.https_port()) + "/q?a=1&b=2";
  EXPECT_EQ(fetch(url), Success);
  const auto requests = server_.requests_for("/q");
  // Has to stop the test on failure, since requests[0] below would be out of range on an empty
  // list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tls);
  // The answer is registered and looked up under /q alone, while the target shows that the query
  // string was sent along with the path.
  EXPECT_EQ(requests[0].target, "/q?a=1&b=2");
  EXPECT_EQ(requests[0].header("User-Agent"), "TavrickDownloader/1.0");
}

// The spelling of the name decides the outcome: exactly "User-Agent" leaves one such header in the
// request, while "user-agent" goes out beside a second one.
TEST_F(WinApiDownloadQueryTest, UserAgentHeadersOfTheJobAreKeptAsWritten) {
  server_.set("/ua", Answer{.body = "x"});
  for (const auto& [name, expectedCount] : {std::pair<std::string, int>{"User-Agent", 1}, {"user-agent", 2}}) {
    auto job = std::make_shared<RecordingJob>();
    job->useMemoryOutput();
    job->resetDataWritten();
    WinApiDownloadQuery query(server_.https_url("/ua"), "", {{name, "mine"}});
    // Asserted before back() is called, which is undefined on an empty list. Both rounds use the
    // same path, so the last request is the one of this round.
    ASSERT_EQ(query.executeDownload(job), Success) << name;
    const auto request = server_.requests_for("/ua").back();
    int count = 0;
    // Compared without regard to case, so that both spellings are counted as the same header.
    for (const auto& [header, value] : request.headers)
      if (strcasecmp(header.c_str(), "user-agent") == 0) ++count;
    EXPECT_EQ(count, expectedCount) << name;
    EXPECT_EQ(request.header("User-Agent"), "mine") << name;
  }
}

TEST_F(WinApiDownloadQueryTest, TheLoopbackPlainPortFailsTheTlsHandshake) {
  EXPECT_EQ(fetch(server_.http_url("/ok")), ConnectFailed);
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Downloader: Failed to send request for URL " + server_.http_url("/ok") +
                                " - Unknown failure with error code 12175"));
}

TEST_F(WinApiDownloadQueryTest, AClosedPortAndAnUnresolvableHost) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
  EXPECT_EQ(fetch(closed), CannotConnect);
  // The .invalid domain is reserved and never resolves. The DNS pre-check catches it before any
  // request is sent, hence InitFailed and not the NameNotResolved that a failing sendRequest gives
  // in the scripted cases.
  EXPECT_EQ(fetch("https://no-such-host.invalid/f"), InitFailed);
  // Only the prefix is matched, because the rest of the line is the resolver's own error.
  EXPECT_TRUE(log_.contains_prefix(spdlog::level::err, "Downloader: DNS resolution failed for no-such-host.invalid with error: "));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Downloader: Failed to resolve the hostname"));
}

TEST_F(WinApiDownloadQueryTest, ScriptedFailuresMapToTheirCodes) {
  struct Case {
    const char* operation;
    win::DWORD error;
    std::int32_t code;
  };
  // The code follows from the error value: a connection error gives ConnectFailed here from
  // openRequest and in ScriptedBodies from a read. The value 5 ends up as DownloadFailed, like the
  // statuses 206 and 500 below.
  const Case cases[] = {
      {"sendRequest", win::ERROR_WINHTTP_TIMEOUT, TimedOut},
      {"sendRequest", win::ERROR_WINHTTP_INVALID_URL, InvalidUrl},
      {"sendRequest", win::ERROR_WINHTTP_NAME_NOT_RESOLVED, NameNotResolved},
      {"receiveResponse", win::ERROR_WINHTTP_OPERATION_CANCELLED, TransferAborted},
      {"connect", win::ERROR_WINHTTP_CANNOT_CONNECT, CannotConnect},
      {"openRequest", win::ERROR_WINHTTP_CONNECTION_ERROR, ConnectFailed},
      {"queryHeaders", win::ERROR_WINHTTP_SECURE_FAILURE, ConnectFailed},
      {"crackUrl", 5, DownloadFailed},
  };
  for (const auto& c : cases) {
    auto wrapper = std::make_shared<ScriptedWinHttpWrapper>();
    wrapper->failures[c.operation] = c.error;
    // Name resolution is not an operation of IWinHttpWrapper, so the pre-check runs for real even
    // here. A numeric loopback address passes it without a name server.
    EXPECT_EQ(fetch("https://127.0.0.1/f", wrapper), c.code) << c.operation << " " << c.error;
  }
  for (const auto& [status, code] : {std::pair<win::DWORD, std::int32_t>{403, Forbidden}, {404, NotFound},
                                     {206, DownloadFailed}, {500, DownloadFailed}}) {
    auto wrapper = std::make_shared<ScriptedWinHttpWrapper>();
    wrapper->status = status;
    EXPECT_EQ(fetch("https://127.0.0.1/f", wrapper), code) << status;
  }
}

TEST_F(WinApiDownloadQueryTest, ScriptedBodies) {
  using Piece = ScriptedWinHttpWrapper::Piece;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;
    std::deque<Piece> pieces;
    std::int32_t code;
  };
  // A piece is its data, then an optional error for the data query, then one for the read. "whole"
  // delivers 3 + 3 = 6 bytes and matches its length, while "cut short" ends at 3 of 10. Without a
  // length there is nothing to compare, so a clean end counts as success.
  const Case cases[] = {
      {"whole", 6, {{"abc"}, {"def"}}, Success},
      {"cut short", 10, {{"abc"}}, LengthMismatch},
      {"no length, clean end", std::nullopt, {{"abc"}, {"def"}}, Success},
      {"failed read", 6, {{"abc"}, {"def", std::nullopt, win::ERROR_WINHTTP_CONNECTION_ERROR}}, ConnectFailed},
      {"failed data query", 6, {{"abc"}, {"", win::ERROR_WINHTTP_TIMEOUT}}, TimedOut},
  };
  for (const auto& c : cases) {
    auto wrapper = std::make_shared<ScriptedWinHttpWrapper>();
    wrapper->contentLength = c.length;
    wrapper->pieces = c.pieces;
    EXPECT_EQ(fetch("https://127.0.0.1/f?x=1", wrapper), c.code) << c.name;
    EXPECT_EQ(wrapper->requestPath, L"/f?x=1") << c.name;
    EXPECT_EQ(wrapper->requestFlags, win::WINHTTP_FLAG_SECURE) << c.name;
  }
  // Written by the "failed read" row: 12030 is the value of the ERROR_WINHTTP_CONNECTION_ERROR
  // scripted there.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Downloader: Failed to read data with error code 12030"));
}

TEST_F(WinApiDownloadQueryTest, AShortWriteIsAPartialTransfer) {
  auto wrapper = std::make_shared<ScriptedWinHttpWrapper>();
  // The length matches the three bytes delivered, so the length check cannot fail and the result
  // comes from the write alone.
  wrapper->contentLength = 3;
  wrapper->pieces = {{"abc"}};
  auto job = std::make_shared<RecordingJob>();
  // The fault is armed on file writes, so this job needs a file as its output instead of the
  // memory output fetch would choose.
  job->setFilePath((root_.path() / "out").string());
  const auto armed = standins::faults::arm(standins::faults::fs_write, {});
  EXPECT_EQ(fetch("https://127.0.0.1/f", wrapper, job), PartialTransfer);
}

// A back end that cannot open its session fails its own attempt with 2; the pass goes on to the
// next back end, and the job reports once.
TEST_F(WinApiDownloadQueryTest, SetUpFailuresCountAsInitFailedAndThePassGoesOn) {
  server_.set("/f", Answer{.body = "from curl"});
  // The steps of opening a session, each failed in its own round. A setOption step is named with
  // the number of its option, which lets the two calls fail separately.
  for (const std::string operation : {"open", "setOption84", "setOption3"}) {
    // The maker captures operation by reference, so the factory must not be used after this round
    // of the loop.
    auto failing = std::make_shared<WinApiDownloadQueryFactory>([&] {
      auto wrapper = std::make_shared<ScriptedWinHttpWrapper>();
      wrapper->failures[operation] = 5;
      return wrapper;
    });
    auto job = std::make_shared<RecordingJob>(RetryPolicy{{0}, 1, 0, 500});
    job->setUrl(server_.https_url("/f"));
    job->useMemoryOutput();
    // The failing back end comes first, so content from curl proves that the pass went on after
    // the exception.
    const QueryFactories winhttpThenCurl{failing, std::make_shared<CurlDownloadQueryFactory>()};
    EXPECT_EQ(job->executeDownload(winhttpThenCurl, nullptr, {}), Success) << operation;
    EXPECT_EQ(job->getMemoryContent(), "from curl");

    // With no second back end the job ends in RetriesExhausted; the InitFailed of the single
    // attempt is not what it reports.
    auto alone = std::make_shared<RecordingJob>(RetryPolicy{{0}, 1, 0, 500});
    alone->setUrl(server_.https_url("/f"));
    alone->useMemoryOutput();
    EXPECT_EQ(alone->executeDownload({failing}, nullptr, {}), RetriesExhausted) << operation;
    EXPECT_EQ(alone->results(), std::vector<std::int32_t>{RetriesExhausted}) << operation;
    EXPECT_EQ(alone->state(), JobState::Idle);
  }
  // Checked once after the loop, because the log gathers the lines of all three rounds.
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Downloader: Failed to initialize WinHTTP session - Unknown failure with error code 5"));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Downloader: Failed to set secure protocols - Unknown failure with error code 5"));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "Downloader: Failed to set connection timeout - Unknown failure with error code 5"));
}

}  // namespace
}  // namespace norv::downloader::test

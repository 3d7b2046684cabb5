/*
 * Exercises LoopbackServer over real sockets with libcurl as the client, checking both what the
 * client got and what the server logged. The in-process tests script paths with set or
 * serve_folder, fetch an http_url or https_url, and then read requests(). Each of them builds its
 * own server, so the log starts empty and exact counts and indexes hold. The last test starts the
 * program as a child process instead and sees it only through its ready file, its port, its log
 * file and its exit status.
 */
#include "testing/http_server/loopback_server.h"

#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace testing_support::http {
namespace {

// An HTTP error such as 404 still has code CURLE_OK; code reports transport failures only, and
// status stays 0 when no response arrived. When redirects are followed, headers collects those of
// every response on the way.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Callers use designated initializers, which must follow the declaration order, so moving a field
// breaks calls such as the one naming proxy and then timeout_ms.
struct FetchOptions {
  std::string proxy{};
  std::vector<std::string> headers{};
  long timeout_ms = 10000;
  bool follow = false;
  bool trust_test_ca = true;
  bool path_as_is = false;  // send ".." segments as written
};

// Appends because libcurl delivers a body in pieces and headers line by line. Returning anything
// but the byte count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain libcurl GET: the server is tested on its own, before any of our HTTP layers.
Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
  Fetched result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters because one test fetches from
  // a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  // An empty string turns proxies off altogether, so proxy variables in the environment cannot
  // divert a test's request.
  curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow ? 1L : 0L);
  // Unless this is set, libcurl shortens "/files/../secret.txt" to "/secret.txt" before sending,
  // and the folder test would never reach the server's own check.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, options.path_as_is ? 1L : 0L);
  const std::string& ca = pki::SigningFixtures::shared().ca.certificate_pem;
  // The copy flag lets libcurl outlive this local blob; the cast only satisfies the struct's
  // non-const pointer.
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  if (options.trust_test_ca) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_slist* headers = nullptr;
  for (const auto& header : options.headers) headers = curl_slist_append(headers, header.c_str());
  // libcurl keeps the pointer and does not copy the list, so it is freed only after the transfer.
  // With no extra headers the list is null, which leaves the defaults.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

TEST(LoopbackServer, AnswersScriptedPathsOverHttpAndHttps) {
  LoopbackServer server;
  server.set("/brand", Answer{.status = 200, .body = "Nova", .headers = {{"X-Test", "yes"}}});
  server.set("/fail", Answer{.status = 500, .body = "broken"});

  // The query belongs to the logged target but not to the path, so "/brand?x=1" is answered by the
  // script for "/brand".
  const auto plain = fetch(server.http_url("/brand?x=1"), {.headers = {"X-Client: one"}});
  EXPECT_EQ(plain.code, CURLE_OK);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "Nova");
  EXPECT_NE(plain.headers.find("X-Test: yes"), std::string::npos);

  const auto secure = fetch(server.https_url("/brand"));
  EXPECT_EQ(secure.code, CURLE_OK);
  EXPECT_EQ(secure.body, "Nova");
  EXPECT_EQ(fetch(server.https_url("/fail")).status, 500);
  EXPECT_EQ(fetch(server.https_url("/unknown")).status, 404);

  const auto log = server.requests();
  // Four fetches give four entries: the unscripted path that got 404 is logged too.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/brand?x=1");
  EXPECT_EQ(log[0].path, "/brand");
  EXPECT_FALSE(log[0].tls);
  // Found although the client sent "X-Client": the lookup ignores the case of the name.
  EXPECT_EQ(log[0].header("x-client"), "one");
  EXPECT_TRUE(log[1].tls);
  EXPECT_EQ(server.requests_for("/brand").size(), 2u);
}

TEST(LoopbackServer, AClientThatDoesNotTrustTheTestCaIsRefused) {
  LoopbackServer server;
  server.set("/", Answer{.body = "hello"});
  const auto refused = fetch(server.https_url("/"), {.trust_test_ca = false});
  // Some libcurl releases have two separate codes for a failed check, others make them one value,
  // so either is accepted.
  EXPECT_TRUE(refused.code == CURLE_PEER_FAILED_VERIFICATION || refused.code == CURLE_SSL_CACERT)
      << refused.code;
  // The client gives up during the TLS handshake, before it sends a request, so there is nothing
  // to log.
  EXPECT_TRUE(server.requests().empty());
}

TEST(LoopbackServer, MisbehavesAsScripted) {
  LoopbackServer server;
  const std::string body(3000, 'b');
  server.set("/chunked", Answer{.body = body, .chunked = true});
  server.set("/cut", Answer{.body = body, .close_mid_body = true});
  server.set("/moved", Answer{.redirect_to = "/target"});
  server.set("/target", Answer{.body = "arrived"});
  server.set("/loop", Answer{.body = "escaped", .redirect_to = "/loop", .redirect_times = 3});
  server.set("/drip", Answer{.body = std::string(60, 'd'), .drip_bytes_per_second = 200});
  server.set("/challenge", Answer{.body = "after", .challenge_once = 407});
  server.set("/late", Answer{.body = "late", .delay = std::chrono::milliseconds(300)});

  const auto chunked = fetch(server.https_url("/chunked"));
  EXPECT_EQ(chunked.code, CURLE_OK);
  EXPECT_EQ(chunked.body, body);
  EXPECT_NE(chunked.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(chunked.headers.find("Content-Length"), std::string::npos);

  // libcurl reports this code when the connection closes before the whole announced body has
  // arrived.
  EXPECT_EQ(fetch(server.https_url("/cut")).code, CURLE_PARTIAL_FILE);
  // The script for "/moved" sets no status; naming a redirect target is enough to get 302.
  EXPECT_EQ(fetch(server.http_url("/moved")).status, 302);
  EXPECT_EQ(fetch(server.http_url("/moved"), {.follow = true}).body, "arrived");
  EXPECT_EQ(fetch(server.http_url("/loop"), {.follow = true}).body, "escaped");
  EXPECT_EQ(server.requests_for("/loop").size(), 4u);  // three turns, then the body

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(server.http_url("/drip")).body, std::string(60, 'd'));
  // 60 bytes at 200 a second take about 300 ms; the lower bound of 200 ms leaves room for bytes
  // sent at the outset.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  // The first request uses up the single challenge, so the order of these two fetches matters.
  // Each fetch has its own curl handle, so the server remembers the challenge across connections.
  EXPECT_EQ(fetch(server.http_url("/challenge")).status, 407);
  EXPECT_EQ(fetch(server.http_url("/challenge")).body, "after");

  const auto late_start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(server.http_url("/late")).body, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - late_start, std::chrono::milliseconds(300));
}

TEST(LoopbackServer, ASilentPathHoldsTheClientUntilItGivesUp) {
  LoopbackServer server;
  server.set("/silent", Answer{.silent = true});
  const auto started = std::chrono::steady_clock::now();
  // The 300 ms also cover the TLS handshake, which must finish in time for the request to be
  // logged below.
  EXPECT_EQ(fetch(server.https_url("/silent"), {.timeout_ms = 300}).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(server.requests_for("/silent").size(), 1u);
}

TEST(LoopbackServer, RangesOfAnAnswer) {
  LoopbackServer server;
  server.set("/file", Answer{.body = "0123456789"});
  // Range ends are inclusive and count from 0: "4-" of ten bytes is 4 to 9, six bytes, and "2-3"
  // is two. A start of 20 lies past the end and gets 416.
  const auto tail = fetch(server.http_url("/file"), {.headers = {"Range: bytes=4-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "456789");
  EXPECT_NE(tail.headers.find("Content-Range: bytes 4-9/10"), std::string::npos);
  EXPECT_EQ(fetch(server.http_url("/file"), {.headers = {"Range: bytes=2-3"}}).body, "23");
  EXPECT_EQ(fetch(server.http_url("/file"), {.headers = {"Range: bytes=20-"}}).status, 416);
}

TEST(LoopbackServer, TunnelsThroughItsProxyFunctionAndLogsIt) {
  LoopbackServer target;
  target.set("/brand", Answer{.body = "Nova"});
  LoopbackServer proxy(LoopbackServer::Options{.https = false});

  const auto through = fetch(target.https_url("/brand"), {.proxy = "http://" + proxy.proxy_address()});
  EXPECT_EQ(through.code, CURLE_OK);
  EXPECT_EQ(through.body, "Nova");
  const auto proxied = proxy.requests();
  // TLS runs between the client and the target inside the tunnel, so the proxy logs the CONNECT
  // alone and the target logs the GET.
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].method, "CONNECT");
  EXPECT_EQ(proxied[0].target, "127.0.0.1:" + std::to_string(target.https_port()));
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_TRUE(target.requests()[0].tls);

  // A plain URL through the proxy arrives in absolute form and is answered from the proxy's script.
  proxy.set("/plain", Answer{.body = "direct"});
  const auto plain = fetch("http://127.0.0.1:" + std::to_string(proxy.http_port()) + "/plain",
                           {.proxy = "http://" + proxy.proxy_address()});
  EXPECT_EQ(plain.body, "direct");
  EXPECT_TRUE(proxy.requests().back().proxied);

  // Tunnels go to loopback addresses only.
  EXPECT_NE(
      fetch("https://192.0.2.1:443/", {.proxy = "http://" + proxy.proxy_address(), .timeout_ms = 2000}).code,
      CURLE_OK);
  // A refused tunnel is logged like any other request.
  EXPECT_EQ(proxy.requests().back().method, "CONNECT");
}

// A suite of its own, since GoogleTest does not allow TEST and TEST_F to share a suite name.
class LoopbackFolderTest : public SystemRootTest {};

// The secret lies beside the served folder, one ".." away. A folder itself, like a missing file,
// gives 404, while a path that climbs out gives 403 and is logged as it was sent.
TEST_F(LoopbackFolderTest, ServesAFolderWithoutLeavingIt) {
  root_.write_file("site/a/b.txt", "bee");
  root_.write_file("secret.txt", "secret");
  LoopbackServer server;
  server.serve_folder("/files/", root_.path() / "site");
  EXPECT_EQ(fetch(server.http_url("/files/a/b.txt")).body, "bee");
  EXPECT_EQ(fetch(server.http_url("/files/a/missing.txt")).status, 404);
  EXPECT_EQ(fetch(server.http_url("/files/a")).status, 404);
  const auto escape = fetch(server.http_url("/files/../secret.txt"), {.path_as_is = true});
  EXPECT_EQ(escape.status, 403);
  EXPECT_EQ(server.requests().back().path, "/files/../secret.txt");
}

TEST(LoopbackServer, StopsWhenIdleAndOnRequest) {
  LoopbackServer idle(LoopbackServer::Options{.idle_stop = std::chrono::milliseconds(200)});
  EXPECT_TRUE(WaitUntil([&] { return idle.stopped(); }, std::chrono::seconds(10)));

  LoopbackServer busy;
  busy.set("/silent", Answer{.silent = true});
  std::thread client([&] { fetch(busy.http_url("/silent"), {.timeout_ms = 15000}); });
  // Stopping before the request has arrived would not show that stop ends a connection being held.
  ASSERT_TRUE(busy.wait_for_requests(1));
  busy.stop();  // ends the silent connection too
  EXPECT_TRUE(busy.stopped());
  client.join();
}

TEST_F(LoopbackFolderTest, TheProgramReportsItsPortsServesItsScriptAndLogs) {
  root_.write_file("script.json", R"({"/brand": {"status": 200, "body": "Nova"}})");
  const auto ready = root_.path() / "ready.json";
  const auto log = root_.path() / "requests.jsonl";
  // The program's own certificate is made by another process: hand it ours.
  const auto certificate = root_.path() / "server-cert";
  pki::write_credential(certificate, pki::SigningFixtures::shared().server);
  const std::string script = (root_.path() / "script.json").string();
  // The strings are built before the fork, so the child has little to do but exec.
  const pid_t child = fork();
  if (child == 0) {
    execl(LOOPBACK_SERVER, LOOPBACK_SERVER, "--script", script.c_str(), "--cert", certificate.c_str(),
          "--ready-file", ready.c_str(), "--log", log.c_str(), "--idle-exit", "20",
          static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // The program renames the finished file into place, so once it exists its line is complete.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }));
  std::ifstream in(ready);
  std::string line;
  std::getline(in, line);
  const auto https = line.find("\"https\":");
  ASSERT_NE(https, std::string::npos) << line;
  // The key with its quotes and colon is 8 characters. In {"http":4001,"https":4002} the number
  // starts right after it, and stoi stops at the brace.
  const int port = std::stoi(line.substr(https + 8));
  EXPECT_EQ(fetch("https://127.0.0.1:" + std::to_string(port) + "/brand").body, "Nova");
  // The program appends to its log in a separate loop, so the entry may come after the client has
  // its answer.
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream lines(log);
    std::string entry;
    return std::getline(lines, entry) && entry.find("\"/brand\"") != std::string::npos;
  }));
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The program takes SIGTERM in a waiting thread and returns from main, so a normal exit is
  // expected, not death by signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace testing_support::http

// The updater proxy's data handler: the input is what the updater service's end of the pipe
// sends, handed to the proxy in one delivery (no pipe, no started router, no background queue). Each
// envelope is decoded, logged as redacted JSON and handled as a reply, a ready message or a
// broadcast; a stream that breaks the framing is dropped. The connection then closes.
//
// Whatever the bytes, nothing escapes the handler, and the envelope dump of every log line stays
// within its bound of 10,000 characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "fuzz_check.h"
#include "router/endpoint_updater_proxy.h"
#include "router/router.h"
#include "scratch_root.h"

namespace norv::router {

class updater_proxy_test_access {
 public:
  static void deliver(endpoint_updater_proxy& proxy, const std::vector<std::uint8_t>& bytes) {
    proxy.OnOpen("fuzz");
    proxy.OnData("fuzz", bytes);
    proxy.OnClose("fuzz");
  }
};

}  // namespace norv::router

namespace {

constexpr std::string_view kDumpPrefix = "  Full Message: ";
// The dump, "..." where it was cut, and the line feed.
constexpr std::size_t kLongestDumpLine = kDumpPrefix.size() + 10000 + 3 + 1;

// Keeps the length of the longest envelope dump.
class DumpLengthSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t longest = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.substr(0, kDumpPrefix.size()) == kDumpPrefix && text.size() > longest) longest = text.size();
  }
  void flush_() override {}
};

std::unique_ptr<fuzz_support::ScratchRoot> root;
std::shared_ptr<DumpLengthSink> dumps;
std::shared_ptr<norv::router::endpoint_updater_proxy> proxy;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = std::make_unique<fuzz_support::ScratchRoot>("updater-proxy");
  dumps = std::make_shared<DumpLengthSink>();
  auto logger = std::make_shared<spdlog::logger>("fuzz", dumps);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  // An endpoint takes its queue from the router, which is made here but never started.
  norv::router::router::create("fuzz");
  proxy = std::make_shared<norv::router::endpoint_updater_proxy>("norrvale_velan_updater");
  // The proxy and the router log as they go: both end before the logging library's own
  // statics, which were made after this file's.
  std::atexit([] {
    proxy.reset();
    norv::router::router::destroy();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dumps->longest = 0;
  norv::router::updater_proxy_test_access::deliver(*proxy, std::vector<std::uint8_t>(data, data + size));
  FUZZ_CHECK(dumps->longest <= kLongestDumpLine);
  return 0;
}

#pragma once
// The test host of the updates endpoint: it lays out a fixture machine in the current system root
// and runs the endpoint the way the product's updater service does, registered with a router and
// started, over that root.
//
// The root holds the pipeline's state files (channel, periodic check switched off so that nothing
// is fetched on its own, the CURRENT and NEXT depositories of the depot service's builds, the
// access key of the capsule maker's known-answer key) and the CURRENT depots' folders:
//
//   <ProgramData>/NorvCorvidaPlus/depots/100/D1   PRESENT: a.txt, sub/b.txt, images/a.png (plain)
//                                                 and packed.txt (an encrypted individual capsule
//                                                 file whose content is kPackedContent)
//   <ProgramData>/NorvCorvidaPlus/depots/100/D2   ABSENT, but its folder holds mac.txt
//   <ProgramData>/NorvCorvidaPlus/depots/100/norvcorvidaplus
//                                                 PRESENT: the supported-devices data (a root
//                                                 file and one sub-file naming kFixtureDevice)
//
// NEXT is build 101 (or `next_build_id`) with the depot service's next depots, all ABSENT unless
// the options make NEXT ready to install.
// The builds' depots and files are those of the depot service's fixture (testing/depot_service).
//
// The host brings up the installer harness's framework (background queue, router) with the
// endpoint and a listener of the endpoint's broadcasts as local endpoints, and starts it. Tests
// make one host per test, on the test's main thread, with the system root in place; the
// destructor stops the router and releases the endpoint.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "norv/common_protocol/message.pb.h"
#include "router/endpoint_base.h"
#include "testing/installer_harness/framework.h"
#include "testing/waits.h"
#include "updates/updates_endpoint.h"

namespace testing_support::updates_host {

inline constexpr const char* kCurrentBuild = "100";
inline constexpr const char* kNextBuild = "101";
inline constexpr const char* kPackedContent = "the packed file's plain content";
// The one device of the product depot's supported-devices data.
inline constexpr const char* kFixtureDevice = "fixture device";

struct host_options {
  // The flag "device_cross_support_enabled": absent from the flag store when empty.
  std::optional<bool> device_cross_support{};
  // NEXT's build id; kCurrentBuild makes both depositories carry the same one.
  std::string next_build_id = kNextBuild;
  // CURRENT depots (by name) that get a "manifest.json" of this text in their folder and list.
  std::map<std::string, std::string> current_manifests{};
  // When set, NEXT is ready to install: every NEXT depot PRESENT with its files laid out, and the
  // product depot "norvcorvidaplus" also holding a "manifest.json" of this text. The pipeline then
  // starts in UPDATE_READY.
  std::optional<std::string> next_product_manifest{};
  // Make a real installer object over the fixture's pipeline files and set it as the process-wide
  // installer (cleared again by the destructor).
  bool with_installer = false;
  // Register the endpoint with the router and start it; otherwise it is only made.
  bool start = true;
  // Where status reports go, and the proxy's settings (reports_to::local_endpoints: nowhere but
  // the endpoint itself).
  testing_support::installer::framework_options framework{
      .destination = testing_support::installer::reports_to::local_endpoints};
};

// Lays out the fixture machine (above) in the current system root; the flag store must exist.
void lay_out_fixture(const host_options& options = {});

// <ProgramData>/NorvCorvidaPlus/depots/<build>/<depot>.
std::filesystem::path depot_folder(const std::string& build_id, const std::string& depot_name);

// One broadcast a local endpoint received.
struct received_broadcast {
  std::string path;
  google::protobuf::Any payload;
};

// A local endpoint "updates_listener" subscribed to every path the updates endpoint publishes on.
class broadcast_listener : public norv::router::endpoint_base {
 public:
  broadcast_listener();
  void register_routes() override;

  std::vector<received_broadcast> received() const;
  std::vector<received_broadcast> received_on(const std::string& path) const;
  // Waits (bounded) until `count` broadcasts arrived on `path` in all.
  bool wait_for(const std::string& path, std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  std::vector<received_broadcast> received_;
  mutable EventCount count_;
};

class updates_host {
 public:
  // Lays out the fixture machine in the current system root and starts the endpoint over it.
  explicit updates_host(host_options options = {});
  ~updates_host();
  updates_host(const updates_host&) = delete;
  updates_host& operator=(const updates_host&) = delete;

  const std::shared_ptr<norv::updates::updates_endpoint_impl>& endpoint() const { return endpoint_; }
  // Lets go of the endpoint; with `start` false the host held the only reference, so it is
  // destroyed on the calling thread.
  void release_endpoint() { endpoint_.reset(); }
  broadcast_listener& listener() const { return *listener_; }

  // Sends a request through the router and waits (bounded) for its answer; null when none came.
  static std::shared_ptr<norv::router::request> send(norv::protocol::Message::Verb verb, const std::string& path,
                                                     const google::protobuf::Message* payload = nullptr,
                                                     std::chrono::milliseconds limit = kGenerousWait);

 private:
  std::shared_ptr<norv::updates::updates_endpoint_impl> endpoint_;
  std::shared_ptr<broadcast_listener> listener_;
  std::unique_ptr<testing_support::installer::installer_framework> framework_;
};

}  // namespace testing_support::updates_host

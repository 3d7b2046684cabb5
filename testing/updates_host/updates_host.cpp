/*
 * Builds a small machine state on disk and runs the updates endpoint over it inside the test
 * process. The updates_host constructor first has lay_out_fixture write the depot folders and the
 * pipeline's state files, then starts a framework whose hook makes the endpoint and a
 * broadcast_listener. Tests drive the endpoint with send, which goes through the router, and read
 * what it published from the listener, whose list is guarded by a mutex. The feature flags and the
 * installer instance are process-wide, so the destructor clears them, and hosts must follow one
 * another rather than overlap.
 */
#include "testing/updates_host/updates_host.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "config/application/product_configuration.h"
#include "config/feature_flags/features.h"
#include "installer/installer.h"
#include "norv/common_protocol/updates.pb.h"
#include "pipeline/storage/pipeline_file_storage.h"
#include "platform/paths/paths.h"
#include "router/router.h"
#include "testing/capsule_fixture/capsule_fixture.h"
#include "testing/png_fixture.h"
#include "updates/installer_instance.h"
#include "updates/updates_paths.h"

namespace testing_support::updates_host {
namespace {

namespace msg = norv::protocol::updates;
namespace capsules = testing_support::capsule_fixture;
namespace endpoint_paths = norv::updates::paths;

// Creates missing parent folders, so callers may pass nested names such as "sub/b.txt". An
// existing file is replaced, and binary mode keeps capsule and image bytes unchanged.
void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Encrypts with the same known-answer key that lay_out_fixture puts in the access group; the two
// must stay the same key, or the stored keys no longer open this file.
std::string packed_file() {
  capsules::individual_file_description description;
  description.key = capsules::known_answer_key();
  description.file_sha = "sha of packed.txt";
  description.compression = "xz";
  description.xz_preset = 0;
  description.content = kPackedContent;
  return capsules::make_individual_file(description);
}

// One depot of the fixture's builds: its name, whether it is required, and its files.
struct fixture_depot {
  std::string name;
  bool required;
  std::vector<capsules::fixture_file> files;
};

capsules::fixture_file text_file(const std::string& name, const std::string& content) {
  capsules::fixture_file file;
  file.name = name;
  file.content = content;
  return file;
}

// The depot service's builds (testing/depot_service): 100 with D1 and D2, 101 with the feature
// configuration, D1, D2, the product depot and the encrypted E1. Written here, not taken from a
// service tree: making the tree signs and compresses every capsule, which a host never serves.
std::vector<fixture_depot> build_depots(const std::string& build) {
  // Any build other than kCurrentBuild gets the second list.
  if (build == kCurrentBuild)
    return {{"D1", true, {text_file("a.txt", "alpha 100"), text_file("sub/b.txt", "beta 100")}},
            {"D2", false, {text_file("mac.txt", "for the other platform")}}};
  return {{"features_config", false, {text_file("features.json", "{}")}},
          {"D1", true, {text_file("a.txt", "alpha 101"), text_file("sub/b.txt", "beta 101")}},
          {"D2", false, {text_file("mac.txt", "for the other platform, 101")}},
          {"norvcorvidaplus", true, {text_file("plugin.bin", "plug-in payload")}},
          {"E1", false, {text_file("secret.txt", "licensed")}}};
}

// The depository of a fixture build under `build_id`; `present` names the depot laid out as
// PRESENT ("*": every depot). With `lay_out`, every depot's files are written into its folder.
msg::Depository depository(const std::string& build, const std::string& version, const std::string& build_id,
                           bool lay_out, const std::string& present) {
  msg::Depository result;
  result.set_build_id(build_id);
  result.set_version(version);
  result.set_branch("main");
  result.set_region("DE");
  // `build` picks the contents while `build_id` picks the folders and URLs. With "101" under the
  // id "100", a laid-out D1 goes to depots/100/D1 and its "alpha 101" replaces the "alpha 100"
  // already in a.txt.
  for (const auto& source : build_depots(build)) {
    auto* depot = result.add_depots();
    depot->set_name(source.name);
    depot->set_required(source.required);
    // Where the service would offer the depot; a request goes there (and finds no service).
    depot->set_url("depots/" + build_id + "/" + source.name);
    depot->set_mac(std::string(64, '0'));
    depot->mutable_signatures()->set_version(1);
    depot->mutable_signatures()->add_signatures()->set_signature(std::string(512, '0'));
    // An empty `present` matches no depot name, so every depot is ABSENT. The state is independent
    // of `lay_out`: CURRENT's D2 is ABSENT although its file is written.
    depot->set_state(source.name == present || present == "*" ? msg::Depot::PRESENT : msg::Depot::ABSENT);
    const auto folder = depot_folder(build_id, source.name);
    depot->set_local_folder(folder.string());
    for (const auto& file : source.files) {
      // The file is listed even when it is not written, so a depot that is not laid out still
      // names its files.
      depot->add_files(file.name);
      if (lay_out) write_file(folder / file.name, file.content);
    }
  }
  return result;
}

// Writes `text` as the depot's "manifest.json" and lists it among the depot's files.
void add_manifest(msg::Depot& depot, const std::string& text) {
  // Needs local_folder to be set already, since the manifest's place is taken from the depot
  // itself.
  write_file(std::filesystem::path(depot.local_folder()) / "manifest.json", text);
  depot.add_files("manifest.json");
}

}  // namespace

// Only computes the path and creates nothing.
std::filesystem::path depot_folder(const std::string& build_id, const std::string& depot_name) {
  return std::filesystem::path(norv::paths::program_data_root()) / "depots" / build_id / depot_name;
}

void lay_out_fixture(const host_options& options) {
  auto storage = std::make_shared<norv::pipeline::pipeline_file_storage>(
      norv::configuration::application::make_pipeline_configuration());
  storage->prepare();

  msg::Depository current = depository(kCurrentBuild, "1.0.0", kCurrentBuild, true, "D1");
  for (auto& depot : *current.mutable_depots()) {
    if (depot.name() != "D1") continue;
    const auto folder = depot_folder(kCurrentBuild, "D1");
    // With x and y each 0 or 1, the four pixels differ in their first two bytes: (1, 0) gives 100,
    // 0, 7, 255. A width above 3 would wrap, as 3 * 100 becomes 44 in a byte.
    write_file(folder / "images/a.png", testing_support::make_png(2, 2, true, [](std::uint32_t x, std::uint32_t y) {
                 return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 100), static_cast<std::uint8_t>(y * 100), 7, 255};
               }));
    write_file(folder / "packed.txt", packed_file());
    depot.add_files("images/a.png");
    depot.add_files("packed.txt");
  }
  // The product depot with the supported-devices data (one sub-file, one device).
  auto* product = current.add_depots();
  // Build 100's list has no product depot, so it is added by hand, and its URL, MAC and signatures
  // stay unset.
  product->set_name("norvcorvidaplus");
  product->set_state(msg::Depot::PRESENT);
  const auto product_folder = depot_folder(kCurrentBuild, "norvcorvidaplus");
  product->set_local_folder(product_folder.string());
  // The pipeline address names the depot and then the path inside it, so it must match the depot's
  // name and the file written next.
  write_file(product_folder / "data/devices.json", R"({"files": ["pipeline://norvcorvidaplus/data/a.json"]})");
  // Yields {"devices": [{"name": "fixture device"}]}. The name is inserted without escaping, so
  // kFixtureDevice must hold no quote or backslash.
  write_file(product_folder / "data/a.json", std::string(R"({"devices": [{"name": ")") + kFixtureDevice + "\"}]}");
  product->add_files("data/devices.json");
  product->add_files("data/a.json");

  // Runs after the product depot was added, so that it can get a manifest too. A name in the map
  // that matches no depot is ignored.
  for (auto& depot : *current.mutable_depots()) {
    const auto manifest = options.current_manifests.find(depot.name());
    if (manifest != options.current_manifests.end()) add_manifest(depot, manifest->second);
  }

  // CURRENT is stored as NEXT and then promoted, which must happen before the real NEXT is stored
  // below; otherwise the promotion would take build 101.
  storage->store_next_depository(current);
  storage->promote_next_to_current();
  // An empty manifest text still counts as ready, because only the presence of a value is tested.
  const bool next_ready = options.next_product_manifest.has_value();
  msg::Depository next =
      depository(kNextBuild, "1.1.0", options.next_build_id, next_ready, next_ready ? "*" : "");
  for (auto& depot : *next.mutable_depots()) {
    if (next_ready && depot.name() == "norvcorvidaplus") add_manifest(depot, *options.next_product_manifest);
  }
  storage->store_next_depository(next);

  msg::PeriodicCheck periodic;
  periodic.set_check_periodically(false);
  periodic.set_interval_in_seconds(86400);
  storage->set_periodic_check_configuration(periodic);

  msg::AccessGroup group;
  group.set_access_group("0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10");
  const auto key = capsules::known_answer_key();
  auto* record = group.add_keys();
  record->set_name(key.name);
  record->set_version(key.version);
  // The record carries the key as base64 text, not as raw bytes.
  record->set_key(capsules::base64(key.bytes));
  storage->add_keys(group);
}

broadcast_listener::broadcast_listener() : endpoint_base("updates_listener") {}

void broadcast_listener::register_routes() {
  for (const char* path :
       {endpoint_paths::status, endpoint_paths::depot_info, endpoint_paths::next_depot_info,
        endpoint_paths::periodic_check, endpoint_paths::channel, endpoint_paths::restart_incoming,
        endpoint_paths::reboot, endpoint_paths::plugin_installer_status_changed}) {
    // The callback holds a bare `this`, so the listener must outlive the router's use of it.
    register_subscription(path, [this](const std::shared_ptr<norv::router::request>& r) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back({r->path(), r->message()->payload()});
      }
      // Raised after the entry is stored, so the count never runs ahead of the list, and outside
      // the lock, so the two mutexes are never held together.
      count_.Add();
      return r->complete();
    });
  }
}

// Returns a copy made under the lock, so a test can walk it while further broadcasts arrive.
std::vector<received_broadcast> broadcast_listener::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<received_broadcast> broadcast_listener::received_on(const std::string& path) const {
  std::vector<received_broadcast> found;
  // Moves entries out of the temporary copy; the listener's own list stays whole.
  for (auto& entry : received())
    if (entry.path == path) found.push_back(std::move(entry));
  return found;
}

// Polls for up to kGenerousWait. Earlier broadcasts count as well: once one has arrived on `path`,
// waiting for another takes a `count` of 2.
bool broadcast_listener::wait_for(const std::string& path, std::size_t count) const {
  return testing_support::WaitUntil([&] { return received_on(path).size() >= count; });
}

updates_host::updates_host(host_options options) {
  auto& flags = norv::util::feature_flags::features::create_if_absent();
  // An explicit false is stored too; only an empty option leaves the flag absent.
  if (options.device_cross_support) flags.set(endpoint_paths::device_cross_support_flag, *options.device_cross_support);
  lay_out_fixture(options);
  if (options.with_installer) {
    auto pipeline = std::make_shared<norv::pipeline::pipeline>(
        norv::configuration::application::make_pipeline_configuration());
    // Set before the framework comes up, so the installer is already in place when the hook below
    // makes the endpoint.
    norv::updates::set_installer_instance(std::make_shared<norv::installer::installer>(
        std::move(pipeline), norv::installer::install_options{}));
  }

  auto framework_options = options.framework;
  // Replaces the caller's hook in the copied options, so the original is captured as `also` and
  // called last, after the host's own endpoints are registered.
  framework_options.register_local_endpoints = [this, start = options.start,
                                                also = options.framework.register_local_endpoints] {
    endpoint_ = norv::updates::create_updates_endpoint(nullptr);
    listener_ = std::make_shared<broadcast_listener>();
    if (start) norv::router::register_endpoint(endpoint_);
    norv::router::register_endpoint(listener_);
    if (also) also();
  };
  framework_ = std::make_unique<testing_support::installer::installer_framework>(framework_options);
}

updates_host::~updates_host() {
  // The framework goes first, which stops the router before the listener and endpoint it delivers
  // to are released.
  framework_.reset();
  listener_.reset();
  endpoint_.reset();
  // These are cleared even when this host did not set them, so the next test in the process starts
  // without them. The flag store is destroyed as well, including one that existed before the host.
  norv::updates::set_installer_instance(nullptr);
  norv::updates::set_updater_launch_listener(nullptr);
  norv::util::feature_flags::features::destroy();
}

// Uses no host member but needs a running router, so a host must be alive. A null `payload` is
// handed on as it is.
std::shared_ptr<norv::router::request> updates_host::send(norv::protocol::Message::Verb verb, const std::string& path,
                                                          const google::protobuf::Message* payload,
                                                          std::chrono::milliseconds limit) {
  norv::protocol::Message message;
  message.set_verb(verb);
  message.set_path(path);
  const auto future = norv::router::post_message(message, payload);
  // Null means that `limit` passed. Nothing here withdraws the request, so it may still be handled
  // afterwards.
  if (!future->wait_for(limit.count())) return nullptr;
  return future->get();
}

}  // namespace testing_support::updates_host

#pragma once
// The depot service for tests and benchmarks: lays out, in a folder, the file tree a pipeline
// service publishes for the application "corvidaplus" on platform "win", channel "public",
// builds 100 (installed) and 101 (offered):
//
//   pipeline/v2/update/corvidaplus/win/public/update.json    {"buildId": 101, ...}
//   pipeline/v2/update/corvidaplus/win/public/details.json   build 101's depots
//   pipeline/v2/update/corvidaplus/win/public/depots/<build>/<depot>       signed capsule
//                                                            .../<depot>.xz   xz of it
//                                                            .../<depot>.delta-<mac of 100>
//   pipeline/v2/access/group-1/iat.json, content.json        the encrypted depot's key
//
// Build 101: "features_config" (features.json drops D2 unless the platform is osx), D1
// (required, depends on D2), D2, "norvcorvidaplus" (required, never cached) and E1, whose
// capsule is encrypted under the key "k-e1" of access group "group-1". Build 100 has D1 and D2;
// deltas exist for those. Capsules are signed with testing/keys/corvidaplus.private.pem.
//
// Serve the folder with LoopbackServer::serve_folder("/", root). Deterministic output; any
// thread; throws std::runtime_error when a file cannot be written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/capsule_fixture/capsule_fixture.h"

namespace testing_support::depot_service {

inline constexpr const char* kApplication = "corvidaplus";
inline constexpr const char* kChannel = "public";
inline constexpr const char* kAccessGroup = "group-1";

struct service_depot {
  std::string name;
  bool required = false;
  std::vector<std::string> depends_on;
  bool encrypted = false;  // under the access group's key
  std::vector<capsule_fixture::fixture_file> files;
  // Filled by make_service_tree:
  std::string capsule;    // the plain capsule's bytes
  std::string mac;        // SHA-256 of the capsule, lower-case hex
  std::string signature;  // hex RSA signature of the capsule
  std::string url;        // as the details document gives it (relative to the update base)
};

struct service_build {
  std::string build_id;
  std::string version;
  std::vector<service_depot> depots;
};

struct tree_options {
  // Extra bytes appended to each of D1's files, to make a large build for benchmarks.
  std::uint64_t large_depot_bytes = 0;
  // Make E1 required (a missing key then leaves a required depot absent).
  bool encrypted_required = false;
  // Publish the key of E1 (content.json); without it the group's only key has another name.
  bool publish_key = true;
  // Leave the features_config depot out of build 101.
  bool without_features_config = false;
  // Write the .delta-<mac> siblings (xdelta3 runs once per depot of build 100).
  bool with_deltas = true;
  // The text of features.json in place of the one that drops D2.
  std::string features_json{};
};

struct service_tree {
  std::filesystem::path root;
  std::string update_base_path;  // "/pipeline/v2/update/corvidaplus/win/public"
  service_build current;         // build 100
  service_build next;            // build 101
  capsule_fixture::content_key key;
  std::string application_key_pem;  // the public key that verifies the signatures

  const service_depot& depot(const service_build& build, const std::string& name) const;
  // The URL path of a file of the tree, such as "details.json" or "depots/101/D1.xz".
  std::string path(const std::string& relative) const { return update_base_path + "/" + relative; }
};

// Writes the tree into `folder` (created when missing).
service_tree make_service_tree(const std::filesystem::path& folder, const tree_options& options = {});

// The details document of a build as the service publishes it.
std::string details_document(const service_build& build);

}  // namespace testing_support::depot_service

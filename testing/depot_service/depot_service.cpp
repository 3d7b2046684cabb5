/*
 * Builds two builds' depots in memory, seals them, then writes the files a client would fetch.
 * Sealing fills each depot's capsule, mac, signature and url, and the details document, the deltas
 * and the file paths all read those fields, so it comes before any writing. The returned tree
 * keeps the same bytes and names that went to disk, so a test can compare a download with them.
 */
#include "testing/depot_service/depot_service.h"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testing_support::depot_service {

namespace cf = capsule_fixture;
using nlohmann::json;

namespace {

// Makes the parent folders itself, so callers may write in any order. An existing file is
// replaced, and binary mode keeps capsule bytes unchanged.
void write(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

cf::fixture_file text_file(const std::string& name, const std::string& content) {
  cf::fixture_file file;
  file.name = name;
  file.content = content;
  return file;
}

// Leaves capsule, mac, signature and url empty; they stay so until seal() runs over the build.
service_depot make_depot(const std::string& name, bool required, std::vector<std::string> depends_on,
                         bool encrypted, std::vector<cf::fixture_file> files) {
  service_depot depot;
  depot.name = name;
  depot.required = required;
  depot.depends_on = std::move(depends_on);
  depot.encrypted = encrypted;
  depot.files = std::move(files);
  return depot;
}

// Capsule, MAC, signature and URL of each depot.
void seal(service_build& build, const cf::content_key& key) {
  const std::string private_key = cf::read_key_file("corvidaplus.private.pem");
  for (auto& depot : build.depots) {
    cf::capsule_description description;
    // A copy: the sha values set below for an encrypted depot reach the capsule but not
    // depot.files.
    description.files = depot.files;
    if (depot.encrypted) {
      // An encrypted capsule names its key and carries the passwords of its blocks.
      description.key = key;
      description.header_sha = "hdr-" + depot.name;
      for (auto& file : description.files) file.sha = "sha-" + file.name;
    }
    depot.capsule = cf::make_capsule(description);
    // Taken over the finished capsule, as is the signature, so both must follow make_capsule.
    depot.mac = cf::sha256_hex(depot.capsule);
    depot.signature = cf::sign_capsule_hex(depot.capsule, private_key);
    depot.url = "depots/" + build.build_id + "/" + depot.name;
  }
}

}  // namespace

// The reference points into `build` and holds only while its depot list is unchanged. An unknown
// name throws.
const service_depot& service_tree::depot(const service_build& build, const std::string& name) const {
  for (const auto& depot : build.depots)
    if (depot.name == name) return depot;
  throw std::out_of_range("no depot " + name + " in build " + build.build_id);
}

// Needs a sealed build and a numeric build_id, since std::stoll throws on other text. The size is
// that of the plain capsule, not of its .xz sibling.
std::string details_document(const service_build& build) {
  json depots = json::array();
  for (const auto& depot : build.depots) {
    json entry = {
        {"name", depot.name},
        {"url", depot.url},
        {"size", depot.capsule.size()},
        {"mac", depot.mac},
        {"required", depot.required},
        {"dependsOn", depot.depends_on},
        {"signatures", {{"version", 1}, {"signatures", json::array({{{"signature", depot.signature}}})}}}};
    depots.push_back(entry);
  }
  const json document = {{"version", build.version},
                         {"buildId", std::stoll(build.build_id)},
                         {"branch", "main"},
                         {"keys", {{"accessGroup", kAccessGroup}}},
                         {"depots", depots}};
  return document.dump();
}

// The folder is not emptied first: files of an earlier run with other options, such as deltas,
// stay there.
service_tree make_service_tree(const std::filesystem::path& folder, const tree_options& options) {
  service_tree tree;
  tree.root = folder;
  tree.update_base_path = std::string("/pipeline/v2/update/") + kApplication + "/win/" + kChannel;
  tree.key = cf::content_key{"k-e1", std::string("0123456789abcdef"), 1};
  tree.application_key_pem = cf::read_key_file("corvidaplus.public.pem");

  tree.current.build_id = "100";
  tree.current.version = "1.0.0";
  tree.current.depots = {
      make_depot("D1", true, {"D2"}, false,
                 {text_file("a.txt", "alpha 100"), text_file("sub/b.txt", "beta 100")}),
      make_depot("D2", false, {}, false, {text_file("mac.txt", "for the other platform")}),
  };

  const std::string features =
      !options.features_json.empty()
          ? options.features_json
          : R"({"configurations": [{"name": "mac-only", "conditions": {"platformOnly": "osx"},)"
            R"( "actions": {"conditionalDepots": ["D2"]}}]})";
  std::string large(options.large_depot_bytes, '\0');
  // A fixed pattern from the index alone, so repeated runs give the same bytes: index 0 gives 0,
  // index 1 gives 324027, whose low byte is 187.
  for (std::uint64_t at = 0; at < large.size(); ++at) large[at] = static_cast<char>((at * 2654435761u) >> 13);
  tree.next.build_id = "101";
  tree.next.version = "1.1.0";
  if (!options.without_features_config)
    tree.next.depots.push_back(
        make_depot("features_config", false, {}, false, {text_file("features.json", features)}));
  tree.next.depots.push_back(
      make_depot("D1", true, {"D2"}, false,
                 {text_file("a.txt", "alpha 101" + large), text_file("sub/b.txt", "beta 101")}));
  tree.next.depots.push_back(
      make_depot("D2", false, {}, false, {text_file("mac.txt", "for the other platform, 101")}));
  tree.next.depots.push_back(
      make_depot("norvcorvidaplus", true, {}, false, {text_file("plugin.bin", "plug-in payload")}));
  tree.next.depots.push_back(
      make_depot("E1", options.encrypted_required, {}, true, {text_file("secret.txt", "licensed")}));

  seal(tree.current, tree.key);
  seal(tree.next, tree.key);

  // Dropping the leading slash matters: joining a path with an absolute one discards the left
  // side, and the tree would land at the file system's root.
  const std::filesystem::path base = folder / tree.update_base_path.substr(1);
  for (const auto* build : {&tree.current, &tree.next}) {
    for (const auto& depot : build->depots) {
      const auto file = base / depot.url;
      write(file, depot.capsule);
      write(file.string() + ".xz", cf::xz_compress(depot.capsule, options.large_depot_bytes != 0 ? 1 : 6));
    }
  }
  for (const auto& old_depot : tree.current.depots) {
    if (!options.with_deltas) break;
    // Throws when build 101 lacks a depot of build 100, so a depot added to the old build needs a
    // namesake in the new one.
    const auto& new_depot = tree.depot(tree.next, old_depot.name);
    std::string delta;
    if (!cf::make_delta(old_depot.capsule, new_depot.capsule, "-S none", delta))
      throw std::runtime_error("xdelta3 refused to make a delta");
    // The delta sits beside the new capsule but carries the old one's mac, so a client finds it
    // from the capsule it already has.
    write(base / (new_depot.url + ".delta-" + old_depot.mac), delta);
  }
  // The 101 here is a literal and must match tree.next.build_id, from which the details document
  // takes its buildId.
  write(base / "update.json", json{{"buildId", 101}, {"version", tree.next.version}}.dump());
  write(base / "details.json", details_document(tree.next));

  const std::filesystem::path access = folder / "pipeline/v2/access" / kAccessGroup;
  write(access / "iat.json", R"({"lastModified": 5})");
  // Without E1's key the group still publishes a key, of another name: an empty list is not a
  // valid key document.
  const std::string key_name = options.publish_key ? tree.key.name : "k-other";
  // The key bytes are the same under either name; with "k-other", a lookup of the "k-e1" that E1's
  // capsule was made with finds no match.
  const json keys = json::array(
      {{{"name", key_name}, {"version", 1}, {"lastModified", "1"}, {"key", cf::base64(tree.key.bytes)}}});
  write(access / "content.json",
        json{{"accessGroup", kAccessGroup}, {"lastModified", "5"}, {"keys", keys}}.dump());
  return tree;
}

}  // namespace testing_support::depot_service

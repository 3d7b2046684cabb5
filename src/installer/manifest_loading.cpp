/*
 * Loads depot manifests and picks the command that starts a product's installer. find_installer
 * walks the depots in their stored order and, for one that is PRESENT, goes through
 * load_depot_manifest, which checks the depot's file list, to load_manifest, which reads the file.
 * A manifest that is unlisted, missing or unparsable comes back empty, fails the section check and
 * lets the walk go on, whereas an exception ends it.
 */
#include "installer/manifest_loading.h"

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/operations.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "installer/path_expansion.h"
#include "logging/log.h"
#include "protocol/manifest_reader.h"

namespace norv::installer {
namespace {

namespace fs = norv::filesystem;
using norv::protocol::manifest::Manifest;
using norv::protocol::updates::Depot;

constexpr const char* kManifestFileName = "manifest.json";

}  // namespace

Manifest load_manifest(const fs::path& file) {
  if (!fs::exists(file)) {
    NORV_LOG_ERROR("manifest file does not exist: %s\n", file.string().c_str());
    return {};
  }
  namespace reader = norv::protocol::manifest;
  reader::LoadedManifest loaded =
      fs::translated_call([&] { return reader::ReadManifestFile(file.native()); });
  // Empty text skips both messages, so an empty file is never logged as a parse error.
  if (!loaded.text.empty()) {
    NORV_LOG_DEBUG("contents: %s\n", loaded.text.c_str());
    if (loaded.outcome == reader::ManifestOutcome::invalid)
      NORV_LOG_ERROR("Error occured while parsing manifest! Error code: '%s'\n", loaded.error.c_str());
  }
  NORV_LOG_DEBUG("loaded manifest:\n%s\n",
                 norv::util::protobuf::to_string(loaded.manifest, true, true).c_str());
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // message would be copied.
  return std::move(loaded.manifest);
}

Manifest load_depot_manifest(const Depot& depot) {
  if (depot.state() != Depot::PRESENT) return {};
  for (const std::string& name : depot.files())
    if (name == kManifestFileName) return load_manifest(fs::path(depot.local_folder()) / fs::path(name));
  return {};
}

bool find_installer(const norv::protocol::updates::Depository& depository, norv::platform::Process& process) {
  for (const Depot& depot : depository.depots()) {
    if (depot.state() != Depot::PRESENT) continue;
    NORV_LOG_INFO("  checking if depot %s has an installer...\n", depot.name().c_str());
    const Manifest manifest = load_depot_manifest(depot);
    if (!manifest.has_installer()) continue;
    NORV_LOG_INFO("  found an installer section...\n");
    // A section can describe a product and still have no command, so the search goes on to the
    // next depot.
    if (!manifest.installer().has_installer()) continue;
    const auto& command = manifest.installer().installer();
    // The first write to the process comes after both checks, which is what keeps it unchanged
    // when the search fails.
    process.setExecutablePath(expand_installer_path(command.executable(), depot.local_folder(), {}));
    for (const std::string& argument : command.arguments()) process.addArgument(argument);
    return true;
  }
  NORV_LOG_INFO("  unable to find an installer for the depository!\n");
  return false;
}

}  // namespace norv::installer

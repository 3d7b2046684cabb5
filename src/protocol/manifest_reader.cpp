/*
 * Loads a manifest file whole and sorts what it finds into missing, empty, parsed or invalid,
 * converting the text only when there is some.
 */
#include "protocol/manifest_reader.h"

#include <fstream>
#include <iterator>

#include "protocol/json_forms.h"

namespace norv::protocol::manifest {

LoadedManifest ReadManifestFile(const std::filesystem::path& file) {
  LoadedManifest loaded;
  if (!std::filesystem::exists(file)) return loaded;

  // Binary mode keeps line endings as stored, so they are not translated on Windows.
  std::ifstream in(file, std::ios::binary);
  loaded.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (loaded.text.empty()) {
    loaded.outcome = ManifestOutcome::empty;
    return loaded;
  }
  loaded.outcome = json::FromJson(loaded.text, loaded.manifest, json::UnknownMembers::skip, &loaded.error)
                       ? ManifestOutcome::parsed
                       : ManifestOutcome::invalid;
  return loaded;
}

}  // namespace norv::protocol::manifest

#pragma once
// Reads a depot's manifest file ("manifest.json") into a Manifest record. Members the schema does
// not know are skipped, at any depth; enum names must match exactly, and a name the enum does not
// have leaves the field at zero. The reader does not log: it tells the caller what it found so
// that the caller can report it in its own words. Any thread may call it.

#include <filesystem>
#include <string>

#include "norv/common_protocol/manifest.pb.h"

namespace norv::protocol::manifest {

enum class ManifestOutcome {
  missing,  // no such file: the manifest is empty
  empty,    // the file holds no text: the manifest is empty
  parsed,   // the text converted into the manifest
  invalid,  // the text is not valid JSON or does not fit the schema: the manifest is empty
};

struct LoadedManifest {
  Manifest manifest;
  ManifestOutcome outcome = ManifestOutcome::missing;
  std::string text;   // the file's text as read
  std::string error;  // the converter's message when the outcome is invalid
};

// Throws std::filesystem::filesystem_error when the file's existence cannot be tested (other than
// its absence).
LoadedManifest ReadManifestFile(const std::filesystem::path& file);

}  // namespace norv::protocol::manifest

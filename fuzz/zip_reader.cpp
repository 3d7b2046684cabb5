// ZIP reader: any bytes as an archive, and archives the writer made from the input.
//
// Raw input: every name the central directory lists (found by scanning for its headers, the way
// a damaged archive may still hold some) is looked up and extracted under a small limit; a
// success never passes the limit, and reading the same archive from a file gives the same
// answer. Written input: the input cut into entries, written by ZipWriter, must read back equal,
// and an entry above a lowered limit must fail rather than come back cut short.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "logging/zip/zip_reader.h"
#include "logging/zip/zip_writer.h"

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

std::string archive_path;  // a file of a private folder, rewritten for every input

// Removes the private folder when the process ends normally.
struct ArchiveFolder {
  std::string path;
  ~ArchiveFolder() {
    if (path.empty()) return;
    ::unlink(archive_path.c_str());
    ::rmdir(path.c_str());
  }
} archive_folder;

std::uint16_t Load16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}

// The names of every central directory header in the bytes.
std::set<std::string> ListedNames(const std::string& archive) {
  std::set<std::string> names;
  for (std::size_t at = archive.find("PK\1\2"); at != std::string::npos; at = archive.find("PK\1\2", at + 1)) {
    if (at + 46 > archive.size()) break;
    const std::size_t length = Load16(archive, at + 28);
    if (at + 46 + length <= archive.size()) names.insert(archive.substr(at + 46, length));
  }
  return names;
}

void CheckRawArchive(const std::string& archive) {
  const auto names = ListedNames(archive);
  norv::zip::ZipReader reader(archive);
  reader.SetExtractLimit(kLimit);
  {
    std::ofstream file(archive_path, std::ios::binary | std::ios::trunc);
    file.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  }
  for (const auto& name : names) {
    const auto has = reader.HasFile(name);
    if (!has || !has.Value()) continue;
    const auto content = reader.ExtractFile(name);
    if (content) FUZZ_CHECK(content.Value().size() <= kLimit);
    const auto from_file = norv::zip::ReadFileFromZipArchive(archive_path, name, kLimit);
    FUZZ_CHECK(bool(from_file) == bool(content));
    if (content) FUZZ_CHECK(from_file.Value() == content.Value());
  }
}

// Cuts the input at 0xFF bytes into at most 16 entries; each is named by its index and the
// first bytes of its content, so names vary without ever repeating.
void CheckWrittenArchive(const std::string& input) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t start = 0;
  while (entries.size() < 16) {
    const std::size_t end = input.find('\xFF', start);
    std::string content = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string name = "e" + std::to_string(entries.size()) + "/";
    for (const char c : content.substr(0, 8)) name += (c == '/' || c == '\\' || c == '\0' || c == '.') ? '_' : c;
    entries.emplace_back(std::move(name), std::move(content));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  norv::zip::ZipWriter writer;
  for (const auto& [name, content] : entries) FUZZ_CHECK(writer.AddFile(name, content));
  const auto archive = writer.Finalize();
  FUZZ_CHECK(archive);

  norv::zip::ZipReader reader(archive.Value());
  for (const auto& [name, content] : entries) {
    const auto has = reader.HasFile(name);
    FUZZ_CHECK(has && has.Value());
    const auto read = reader.ExtractFile(name);
    FUZZ_CHECK(read && read.Value() == content);
  }
  // Under a limit below the largest entry, that entry fails and none comes back cut short.
  norv::zip::ZipReader limited(archive.Value());
  limited.SetExtractLimit(input.size() / 2);
  for (const auto& [name, content] : entries) {
    const auto read = limited.ExtractFile(name);
    if (read) FUZZ_CHECK(read.Value() == content);
    else FUZZ_CHECK(content.size() > input.size() / 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fuzz-zip-XXXXXX");
  if (!mkdtemp(folder.data())) std::abort();
  archive_folder.path = folder;
  archive_path = folder + "/archive.zip";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckRawArchive(input);
  CheckWrittenArchive(input);
  return 0;
}

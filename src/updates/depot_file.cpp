/*
 * Resolves a pipeline address to a file inside the depot folder and writes its content to a
 * stream. Both exists and read go through resolve_path, which caches nothing, so each call sees
 * the file system as it is then. Problems surface as exceptions; exists turns them into false,
 * while read lets them reach its caller.
 */
#include "updates/depot_file.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/file_streams.h"
#include "transport/capsule/iceberg_unpacker.h"
#include "updates/contained_path.h"

namespace norv::resource_access {

using norv::pipeline::capsule_exception;

namespace {
constexpr std::size_t kCopyBlock = 1 << 20;
constexpr std::uint64_t kMagicSize = 4;
}

depot_file::depot_file(const norv::util::pipeline_uri& address,
                       std::shared_ptr<norv::pipeline::pipeline_read_only_storage> storage, std::string depot_folder)
    : norv::util::pipeline_uri(address), storage_(std::move(storage)), depot_folder_(std::move(depot_folder)) {}

norv::filesystem::path depot_file::resolve_path() {
  if (!is_valid()) throw capsule_exception("Pipeline URI is not valid");
  const norv::filesystem::path folder(depot_folder_);
  if (!norv::filesystem::exists(folder)) throw capsule_exception("Depot folder not found");
  // A path that leads out of the folder gives nullopt and so the same "File not found in depot"
  // error as a missing file.
  const auto file = contained_path(folder, path());
  if (!file || !norv::filesystem::exists(*file)) throw capsule_exception("File not found in depot");
  return *file;
}

// Does not look at the size: an empty file exists here, yet read throws for it.
bool depot_file::exists() {
  try {
    resolve_path();
    return true;
  } catch (const std::exception&) {
    NORV_LOG_WARN("Uri does not exist %s", to_string().c_str());
    return false;
  }
}

// The result tells the form of the file, not success: true when the content was extracted from a
// container, false when the bytes were copied as they are.
bool depot_file::read(std::ostream& output) {
  const norv::filesystem::path file = resolve_path();
  const std::uint64_t size = norv::filesystem::file_size(file);
  if (size == 0) {
    std::string message = "File is empty ";
    message.append(path());
    throw capsule_exception(message);
  }
  // A file shorter than a container's magic number is plain (the reader would fail on it).
  if (size >= kMagicSize) {
    norv::pipeline::iceberg_unpacker unpacker(file, storage_);
    if (unpacker.is_individual_file()) {
      unpacker.extract_individual_file(output);
      return true;
    }
  }
  norv::pipeline::file_reader reader(file, kCopyBlock);
  while (reader.read(kCopyBlock)) {
    const auto& block = reader.buffer();
    output.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  return false;
}

}  // namespace norv::resource_access

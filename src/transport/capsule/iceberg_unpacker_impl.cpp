#include "transport/capsule/iceberg_unpacker_impl.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "standins/bounded_json.h"
#include "transport/capsule/capsule_exceptions.h"
#include "transport/capsule/capsule_format.h"
#include "transport/capsule/decrypt_transfo.h"
#include "transport/capsule/entry_names.h"

namespace norv::pipeline {
namespace {

using nlohmann::json;
namespace format = capsule_format;

// A member of an object, or null when it is missing, so that reading a missing member as a
// string or a number gives the JSON library's type error ("type must be string, but is null").
// A reference into the document: a member is never copied.
const json& member_or_null(const json& object, const char* name) {
  static const json null_value;
  const auto found = object.find(name);
  return found == object.end() ? null_value : *found;
}

// Runs `read` over a parsed header or manifest; the JSON library's errors for members of the
// wrong type, or missing, become capsule errors with the library's text, so that a damaged
// capsule always fails as one.
template <typename Read>
auto reading_members(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const json::exception& error) {
    throw capsule_exception(error.what());
  }
}

// The manifest's "mode" as an unsigned 32-bit value. Integers wrap as the conversion does; a
// fraction is cut; a floating-point value outside the 32-bit range (whose conversion the language
// leaves undefined) is refused.
std::uint32_t mode_of(const json& mode) {
  if (mode.is_number_float()) {
    const double value = mode.get<double>();
    if (!(value > -1.0 && value < 4294967296.0)) throw capsule_exception("Invalid mode in manifest");
  }
  return mode.get<std::uint32_t>();
}

// The depot folder, its missing parents and the folders of its entries. The service installs
// what lies there as root, so no other account may add or swap a file; the console user's
// programs may still read it.
constexpr norv::filesystem::perms k_depot_folder_mode = static_cast<norv::filesystem::perms>(0755);

[[noreturn]] void refuse_oversized_json() {
  throw capsule_exception("Header or manifest larger than 64 MiB");
}

}  // namespace

iceberg_unpacker_impl::iceberg_unpacker_impl(const norv::filesystem::path& file,
                                             std::shared_ptr<pipeline_read_only_storage> key_storage)
    : reader_(std::make_shared<file_reader>(file, format::k_reader_buffer)),
      key_storage_(std::move(key_storage)) {}

bool iceberg_unpacker_impl::is_individual_file() {
  if (!magic_) magic_ = reader_->read_size();
  if (*magic_ == format::k_capsule_plain_magic || *magic_ == format::k_capsule_magic)
    throw capsule_exception("Is a capsule, not an individual file");
  return *magic_ == format::k_individual_file_magic;
}

std::string iceberg_unpacker_impl::read_capsule_header() {
  switch (reader_->read_size()) {
    case format::k_capsule_plain_magic:
      return std::string();
    case format::k_capsule_magic:
      return read_header_json("header-sha");
    default:
      throw capsule_exception("Capsule magic header mismatch!");
  }
}

std::string iceberg_unpacker_impl::read_file_header() {
  if (is_individual_file()) return read_header_json("file-sha");
  throw capsule_exception("File magic header mismatch!");
}

std::string iceberg_unpacker_impl::read_header_json(const std::string& digest_key) {
  if (header_digest_) return *header_digest_;
  const json header = read_length_prefixed_json(std::string());
  std::string digest;
  if (header.is_object() && header.contains("key-id")) {
    const std::string key_id = reading_members([&] { return header.at("key-id").get<std::string>(); });
    if (!key_storage_) throw capsule_exception("Null key storage");
    content_key_ = key_storage_->get_key(key_id);
    digest = reading_members([&] { return member_or_null(header, digest_key.c_str()).get<std::string>(); });
  }
  if (header.is_object() && header.contains("compression"))
    compression_ = reading_members([&] { return header.at("compression").get<std::string>(); });
  header_digest_ = digest;
  return digest;
}

json iceberg_unpacker_impl::read_length_prefixed_json(const std::string& password) {
  const std::uint32_t length = reader_->read_size();
  if (length > format::k_max_json_size) refuse_oversized_json();
  if (!reader_->read(length) || reader_->buffer().size() != length)
    throw io_exception("Failed to read_block");
  transform_chain chain = make_transform_chain(password);
  std::vector<std::uint8_t> text;
  auto append = [&](std::span<const std::uint8_t> bytes) {
    if (bytes.size() > format::k_max_json_size - text.size()) refuse_oversized_json();
    text.insert(text.end(), bytes.begin(), bytes.end());
  };
  while (chain.last->next()) append(chain.last->buffer());
  if (chain.decompressor && length > 0) {
    chain.decompressor->finish();
    while (chain.decompressor->next()) append(chain.decompressor->buffer());
  }
  // Not JSON, nested deeper than any header or manifest, or a number out of range: one error.
  auto document = standins::bounded_json::parse(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!document) throw capsule_exception("Failed to parse header!");
  return std::move(*document);
}

iceberg_unpacker_impl::transform_chain iceberg_unpacker_impl::make_transform_chain(
    const std::string& password) {
  transform_chain chain{reader_, nullptr};
  if (!content_key_.name().empty())
    chain.last = std::make_shared<decrypt_transfo>(content_key_, password, chain.last);
  if (!compression_.empty()) {
    if (compression_ != "xz") throw capsule_exception("Unsupported compression");
    chain.decompressor = std::make_shared<decompression_transfo>(chain.last);
    chain.last = chain.decompressor;
  }
  return chain;
}

std::vector<capsule_entry> iceberg_unpacker_impl::read_manifest(const json& manifest) {
  std::vector<capsule_entry> entries;
  if (manifest.is_null()) return entries;
  if (manifest.is_object() && !manifest.contains("files")) return entries;
  reading_members([&] {
    for (const json& element : manifest.at("files")) {
      capsule_entry entry;
      entry.name = checked_entry_name(member_or_null(element, "name").get<std::string>());
      entry.mode = mode_of(member_or_null(element, "mode"));
      if (element.contains("link")) entry.link = element.at("link").get<std::string>();
      if (element.contains("sha")) entry.sha = element.at("sha").get<std::string>();
      entries.push_back(std::move(entry));
    }
  });
  return entries;
}

void iceberg_unpacker_impl::decode_block(std::uint32_t length, transform_chain& chain,
                                         const block_sink& sink) {
  for (std::uint32_t remaining = length; remaining != 0;) {
    const std::uint32_t piece = std::min(remaining, format::k_read_piece);
    const std::size_t got = reader_->read(piece) ? reader_->buffer().size() : 0;
    // A block cut short would otherwise give a short file that looks complete.
    if (got != piece) throw io_exception("Failed to read_block");
    while (chain.last->next()) sink(chain.last->buffer());
    remaining -= piece;
  }
  if (chain.decompressor && length > 0) {
    chain.decompressor->finish();
    while (chain.decompressor->next()) sink(chain.decompressor->buffer());
  }
}

void iceberg_unpacker_impl::extract_next_file(const norv::filesystem::path& target,
                                              const std::string& password) {
  const std::uint32_t length = reader_->read_size();
  transform_chain chain = make_transform_chain(password);
  // A depot with a missing or short file must not become PRESENT: a failed write ends the unpack.
  auto write_failed = [&target]() {
    NORV_LOG_ERROR("Failed to write data to '%s'!", target.string().c_str());
    return capsule_exception("Failed to write data to '" + target.string() + "'!");
  };
  // The decoded pieces go straight to the file, so memory stays bounded whatever the file's size.
  std::optional<file_writer> writer;
  try {
    writer.emplace(target);
  } catch (const io_exception&) {
    throw write_failed();
  }
  try {
    decode_block(length, chain, [&](std::span<const std::uint8_t> bytes) {
      try {
        writer->write(bytes);
      } catch (const io_exception&) {
        throw write_failed();
      }
    });
    try {
      writer->close();
    } catch (const io_exception&) {
      throw write_failed();
    }
  } catch (...) {
    // No partial file stays behind to look like a complete one.
    writer.reset();
    std::error_code ignored;
    norv::filesystem::remove(target, ignored);
    throw;
  }
}

std::vector<capsule_entry> iceberg_unpacker_impl::unpack(const norv::filesystem::path& depot_folder) {
  std::error_code ec;
  norv::filesystem::create_directories_with_mode(depot_folder, k_depot_folder_mode, ec);
  if (ec)
    throw capsule_exception("Failed to create depot directory '" + depot_folder.string() + "' (" +
                            ec.message() + ")");
  const std::string digest = read_capsule_header();
  const json manifest = read_length_prefixed_json(digest);
  std::vector<capsule_entry> entries = read_manifest(manifest);
  for (const capsule_entry& entry : entries) {
    norv::filesystem::create_directories_with_mode(
        (depot_folder / norv::filesystem::path(entry.name)).parent_path(), k_depot_folder_mode);
    const norv::filesystem::path target = contained_target(depot_folder, entry.name);
    if (entry.link.empty()) extract_next_file(target, entry.sha);
  }
  return entries;
}

void iceberg_unpacker_impl::extract_individual_file(std::ostream& out) {
  const std::string digest = read_file_header();
  const std::uint32_t length = reader_->read_size();
  transform_chain chain = make_transform_chain(digest);
  decode_block(length, chain, [&](std::span<const std::uint8_t> bytes) {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  });
}

}  // namespace norv::pipeline

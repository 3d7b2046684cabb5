#pragma once
// The working parts of iceberg_unpacker (see there for the contract). Private to the capsule
// reader; one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/filesystem/path.h"
#include "norv/common_protocol/updates.pb.h"
#include "transport/capsule/capsule_entry.h"
#include "transport/capsule/content_key_lookup.h"
#include "transport/capsule/file_streams.h"
#include "transport/capsule/xz_decompression.h"

namespace norv::pipeline {

class iceberg_unpacker_impl {
 public:
  iceberg_unpacker_impl(const norv::filesystem::path& file, content_key_lookup key_storage);

  std::vector<capsule_entry> unpack(const norv::filesystem::path& depot_folder);
  bool is_individual_file();
  void extract_individual_file(std::ostream& out);

 private:
  // The streams that decode one block: `last` is pulled; `decompressor` is set when the block is
  // xz-compressed, so that the end of the xz data can be checked after the block's last byte.
  struct transform_chain {
    std::shared_ptr<buffered_stream> last;
    std::shared_ptr<decompression_transfo> decompressor;
  };
  using block_sink = std::function<void(std::span<const std::uint8_t>)>;

  std::string read_capsule_header();
  std::string read_file_header();
  std::string read_header_json(const std::string& digest_key);
  nlohmann::json read_length_prefixed_json(const std::string& password);
  transform_chain make_transform_chain(const std::string& password);
  std::vector<capsule_entry> read_manifest(const nlohmann::json& manifest);
  void extract_next_file(const norv::filesystem::path& target, const std::string& password);
  // Reads a block's `length` payload bytes in pieces through `chain` into `sink`; a file that
  // ends inside the block throws io_exception "Failed to read_block".
  void decode_block(std::uint32_t length, transform_chain& chain, const block_sink& sink);

  std::shared_ptr<file_reader> reader_;
  norv::protocol::updates::Key content_key_;
  std::string compression_;
  content_key_lookup key_storage_;
  std::optional<std::uint32_t> magic_;
  std::optional<std::string> header_digest_;
};

}  // namespace norv::pipeline

/*
 * Forwards every call of the public reader to the implementation object it owns.
 */
#include "transport/capsule/iceberg_unpacker.h"

#include "transport/capsule/iceberg_unpacker_impl.h"

namespace norv::pipeline {

iceberg_unpacker::iceberg_unpacker(const norv::filesystem::path& file, content_key_lookup key_storage)
    : impl_(std::make_unique<iceberg_unpacker_impl>(file, std::move(key_storage))) {}

// Defined here, where the implementation type is complete; the unique_ptr cannot delete it where
// the header only declares it.
iceberg_unpacker::~iceberg_unpacker() = default;

std::vector<capsule_entry> iceberg_unpacker::unpack(const norv::filesystem::path& depot_folder) {
  return impl_->unpack(depot_folder);
}

bool iceberg_unpacker::is_individual_file() { return impl_->is_individual_file(); }

void iceberg_unpacker::extract_individual_file(std::ostream& out) { impl_->extract_individual_file(out); }

}  // namespace norv::pipeline

#pragma once
// A depot for the tests of the resource access: a folder "depots/d1" in a fresh system root, and a
// pipeline storage in the same root that holds the access key "k1" (the capsule maker's
// known-answer key), so that individual capsule files encrypted with it can be decoded. Files are
// put into the depot plain or packed as individual capsule files.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/filesystem/operations.h"
#include "pipeline/storage/storage_test_support.h"
#include "testing/capsule_fixture/capsule_fixture.h"

namespace norv::resource_access::testing {

namespace fixture = testing_support::capsule_fixture;

class DepotTest : public norv::pipeline::testing::StorageTest {
 protected:
  DepotTest() : storage_(prepared_storage()) {
    norv::protocol::updates::AccessGroup group;
    group.set_access_group("0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10");
    const fixture::content_key key = fixture::known_answer_key();
    auto* record = group.add_keys();
    record->set_name(key.name);
    record->set_version(key.version);
    record->set_key(fixture::base64(key.bytes));
    storage_->add_keys(group);
    std::filesystem::create_directories(depot());
  }

  std::filesystem::path depot() const { return root_ / "depots" / "d1"; }
  std::string depot_folder() const { return depot().string(); }

  // Writes `bytes` as the depot file `relative` (folders made as needed).
  std::filesystem::path put(const std::string& relative, const std::string& bytes) const {
    return root_.write_file(std::filesystem::relative(depot(), root_.path()) / relative, bytes);
  }
  // Writes `content` packed as an individual capsule file, encrypted with `key` (k1 unless another
  // is named; none with std::nullopt) and xz-compressed.
  std::filesystem::path put_packed(const std::string& relative, const std::string& content,
                                   std::optional<fixture::content_key> key = fixture::known_answer_key()) const {
    fixture::individual_file_description description;
    description.key = std::move(key);
    description.file_sha = "sha of " + relative;
    description.compression = "xz";
    description.xz_preset = 0;
    description.content = content;
    return put(relative, fixture::make_individual_file(description));
  }
  // The bytes of the depot file `relative`.
  std::string on_disk(const std::string& relative) const {
    return norv::filesystem::read_file((depot() / relative).string()).value_or("");
  }

  std::shared_ptr<norv::pipeline::pipeline_file_storage> storage_;
};

}  // namespace norv::resource_access::testing

/*
 * Shared ground for storage tests: builders for a configuration, depots and depositories, and a
 * fixture that works on a data folder under its own root. A test can place files there, load them
 * through a prepared storage, change state, and then check the files, their modes and the log.
 * Expected and actual messages are compared with same.
 */
#pragma once
// A pipeline storage over a fresh system root: the configuration names a data folder inside the
// root, two allowed pipeline hosts and the default channel "public" without password. Log
// records are captured for the test.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "pipeline/storage/pipeline_file_storage.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::pipeline::testing {

namespace updates = norv::protocol::updates;

inline constexpr const char* kDefaultHost = "https://pipeline.example.com";
inline constexpr const char* kSecondHost = "https://pipeline-std.example.com";
inline constexpr const char* kDataFolder = "ProgramData/Quillet2/pipeline";

// Both hosts are on the allowed list, so get_valid_channel keeps either one and replaces any other
// with kDefaultHost. The reporting handler and the downloader are empty pointers.
inline std::shared_ptr<const pipeline_configuration> make_configuration(const std::string& data_folder) {
  return std::make_shared<const pipeline_configuration>(
      data_folder, "corvidaplus", kDefaultHost, "public", "", std::vector<std::string>{}, "10.0.17763", "",
      "", canary_settings{}, std::vector<std::string>{kDefaultHost, kSecondHost}, pipeline_flags{},
      std::map<std::string, bool>{}, std::weak_ptr<ireporting_handler>{},
      std::shared_ptr<norv::downloader::Downloader>{});
}

// A depot with the members a details document gives it.
inline updates::Depot make_depot(const std::string& name, updates::Depot_State state,
                                 std::uint64_t size = 1024) {
  // The texts derive from the name, so depots with different names also differ in url, iv, key and
  // mac, and a mix-up between them shows in a comparison.
  updates::Depot depot;
  depot.set_name(name);
  depot.set_state(state);
  depot.set_url("depots/" + name);
  depot.set_cipher_suite("aes-256-cbc");
  depot.set_iv("iv-" + name);
  depot.set_key("key-" + name);
  depot.set_mac("mac-" + name);
  depot.set_size(size);
  return depot;
}

inline updates::Depository make_depository(const std::string& build_id,
                                           std::initializer_list<updates::Depot> depots) {
  updates::Depository depository;
  depository.set_version("2.3.4");
  depository.set_build_id(build_id);
  depository.set_branch("main");
  depository.set_access_group("0b5c8f4e-1c1d-4d7e-9a57-3f0e8e4f6a10");
  depository.set_region("DE");
  // Depots are copied in the order given, and duplicate names are not filtered out.
  for (const auto& depot : depots) *depository.add_depots() = depot;
  return depository;
}

// Compares field by field, with repeated fields in order: two depositories holding the same depots
// in a different order are not the same.
inline bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

class StorageTest : public testing_support::SystemRootTest {
 protected:
  std::filesystem::path data_folder() const { return root_ / kDataFolder; }
  std::filesystem::path data(const std::string& name) const { return data_folder() / name; }

  // Each call builds a separate object over the same folder, so a second storage can load what a
  // first one saved, as after a restart. Nothing is loaded until prepare is called.
  std::shared_ptr<pipeline_file_storage> make_storage() const {
    return std::make_shared<pipeline_file_storage>(make_configuration(data_folder().string()));
  }
  // A storage that has loaded whatever the data folder holds.
  std::shared_ptr<pipeline_file_storage> prepared_storage() const {
    auto storage = make_storage();
    storage->prepare();
    return storage;
  }

  void write_data(const std::string& name, const std::string& content) const {
    root_.write_file(std::filesystem::path(kDataFolder) / name, content);
  }
  std::string read_data(const std::string& name) const {
    return root_.read_file(std::filesystem::path(kDataFolder) / name);
  }
  bool data_exists(const std::string& name) const { return std::filesystem::exists(data(name)); }
  unsigned mode_of(const std::string& name) const {
    struct stat info {};
    // The mask drops the file type and keeps the permission bits, so 0100600 becomes 0600. A file
    // that cannot be examined, such as a missing one, gives 0.
    return ::stat(data(name).c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
    std::size_t n = 0;
    // Only records whose level and whole text both match add 1, so a test can also prove that a
    // message was logged exactly once.
    for (const auto& record : log_.records()) n += record.level == level && record.text == text;
    return n;
  }

  testing_support::LogCapture log_;
};

}  // namespace norv::pipeline::testing

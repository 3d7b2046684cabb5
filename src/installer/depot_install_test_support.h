#pragma once
// Test support for depot installs: a fresh system root with a depot folder under ProgramData, a
// PRESENT depot record for it, its manifest written from JSON, a real installer object (with or
// without a pipeline whose current depository has a region), log capture, and on request a
// running program signed by "Norrvale Inc" (the signer internal signature checks compare with).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/application/product_configuration.h"
#include "config/feature_flags/features.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "installer/installer.h"
#include "installer/installer_test_access.h"
#include "pipeline/impl/pipeline.h"
#include "platform/paths/paths.h"
#include "platform/paths/placeholders.h"
#include "testing/log_capture.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/temp_system_root.h"
#include "win/wintrust.h"

namespace norv::installer::test {

namespace fs = std::filesystem;
namespace updates = norv::protocol::updates;
namespace schema = norv::protocol::installer;

class DepotInstallTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    norv::util::feature_flags::features::create_if_absent();
    depot_folder_ = root_ / "ProgramData/NorvCorvidaPlus/depots/tools";
    std::filesystem::create_directories(depot_folder_);
    backend_ = norv::paths::placeholder_map().at("{backend_root}");
  }
  void TearDown() override {
    if (signed_running_program_) win::trust::set_own_image_for_testing({});
    norv::util::feature_flags::features::destroy();
  }

  // Makes the root trust the test CA and the running program a file signed by "Norrvale Inc",
  // until TearDown.
  void sign_running_program() {
    const auto& fixtures = testing_support::pki::SigningFixtures::shared();
    fixtures.trust_ca(root_.path());
    const auto own_image = root_ / "own/quillet2.bin";
    testing_support::pki::write_signed_file(own_image, "the running program", fixtures.norrvale);
    win::trust::set_own_image_for_testing(own_image);
    signed_running_program_ = true;
  }

  // A file of the depot folder.
  void depot_file(const std::filesystem::path& relative, const std::string& content = "bytes") {
    root_.write_file(std::filesystem::relative(depot_folder_ / relative, root_.path()), content);
  }

  // The depot record of the depot folder, PRESENT with its manifest listed.
  updates::Depot depot(const std::string& name = "tools") const {
    updates::Depot record;
    record.set_name(name);
    record.set_state(updates::Depot::PRESENT);
    record.set_local_folder(depot_folder_.string());
    record.add_files("manifest.json");
    return record;
  }

  // Writes the depot's manifest with `installer_section` (JSON of the installer section; empty:
  // a manifest without one).
  void write_manifest(const std::string& installer_section) {
    const std::string text = installer_section.empty() ? "{}" : R"({"installer": )" + installer_section + "}";
    root_.write_file(std::filesystem::relative(depot_folder_ / "manifest.json", root_.path()), text);
  }

  static schema::Installer section(const std::string& json) {
    schema::Installer parsed;
    EXPECT_TRUE(norv::util::protobuf::proto_from_json_string(json, parsed, false, false)) << json;
    return parsed;
  }

  // A pipeline whose current depository has `region`.
  std::shared_ptr<norv::pipeline::pipeline> pipeline_in_region(const std::string& region) {
    auto made = std::make_shared<norv::pipeline::pipeline>(
        norv::configuration::application::make_pipeline_configuration());
    updates::Depository current;
    current.set_build_id("101");
    current.set_version("2.1.0");
    current.set_region(region);
    made->get_storage()->store_next_depository(current);
    made->get_storage()->promote_next_to_current();
    return made;
  }

  std::unique_ptr<installer> make_installer(std::shared_ptr<norv::pipeline::pipeline> pipeline = nullptr) {
    return std::make_unique<installer>(std::move(pipeline), install_options{});
  }

  std::string installation_file() const { return norv::paths::installation_json_path(); }

  // The recorded file paths and folder paths, in record order.
  static std::vector<std::string> recorded_files(const schema::Installation& record) {
    std::vector<std::string> paths;
    for (const auto& file : record.files()) paths.push_back(file.path());
    return paths;
  }
  static std::vector<std::string> recorded_folders(const schema::Installation& record) {
    std::vector<std::string> paths;
    for (const auto& folder : record.folders()) paths.push_back(folder.path());
    return paths;
  }

  std::filesystem::path depot_folder_;
  std::string backend_;  // the "{backend_root}" folder
  testing_support::LogCapture log_;

 private:
  bool signed_running_program_ = false;
};

}  // namespace norv::installer::test

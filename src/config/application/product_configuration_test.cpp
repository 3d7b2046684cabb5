/*
 * Builds records with make_pipeline_configuration and compares their fields with the path
 * functions and with fixed texts. Each test starts with a new flag store, so a test sees only the
 * flags it sets itself. The tests cover the defaults, the overrides, the moment at which flags are
 * copied, and the default channel.
 */
#include "config/application/product_configuration.h"

#include <gtest/gtest.h>

#include "config/feature_flags/features.h"
#include "platform/paths/paths.h"
#include "testing/temp_system_root.h"

namespace {

using namespace norv::configuration::application;
using norv::util::feature_flags::features;

class ProductConfiguration : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    // Destroying first drops a store left over from earlier code in the process, which
    // create_if_absent alone would keep together with its flags.
    features::destroy();
    features::create_if_absent();
  }
  void TearDown() override { features::destroy(); }
};

TEST_F(ProductConfiguration, DefaultsWithoutOverridesOrFlags) {
  const auto config = make_pipeline_configuration();
  // An assertion rather than an expectation, because the lines below dereference the pointer.
  ASSERT_TRUE(config);
  EXPECT_EQ(config->data_folder, norv::paths::program_data_root());
  EXPECT_EQ(config->application_id, "corvidaplus4");
  EXPECT_EQ(config->channel_name, "public");
  EXPECT_EQ(config->channel_password, "");
  EXPECT_TRUE(config->access_groups.empty());
  const auto hosts = norv::paths::pipeline_base_urls();
  // Stops the test before hosts.front(), which is undefined on an empty list.
  ASSERT_EQ(hosts.size(), 4u);
  EXPECT_EQ(config->pipeline_host, hosts.front());
  EXPECT_EQ(config->pipeline_hosts, hosts);
  EXPECT_EQ(config->minimum_os_version, "10.0.17763");
  EXPECT_FALSE(config->update_interval_from_config_file_enabled);
  EXPECT_FALSE(config->xdelta_enabled);
  EXPECT_FALSE(config->pipelinejson_accessgroups_enabled);
  EXPECT_EQ(config->canary.identifier_kind, 1u);
  EXPECT_EQ(config->canary.storage_value_name, "canary_machine_identifier_cv");
  EXPECT_EQ(config->canary.registry_key, norv::paths::product_registry_data_key());
  EXPECT_FALSE(config->downloader);
  // A default-constructed weak pointer counts as expired, so this is how a record without a
  // handler looks.
  EXPECT_TRUE(config->reporting_handler.expired());
  EXPECT_EQ(config->application_key.size(), 451u);
  // The two keys come from separate path functions; this check catches a change made to only one
  // of them.
  EXPECT_EQ(config->application_key, config->application_key_copy);
}

TEST_F(ProductConfiguration, OverridesReplaceOnlyWhenNonEmpty) {
  auto config = make_pipeline_configuration({}, {}, "other", "10.0.19041");
  EXPECT_EQ(config->application_id, "other");
  EXPECT_EQ(config->canary.identifier_kind, 1u);  // follows the product's own identifier
  EXPECT_EQ(config->minimum_os_version, "10.0.19041");
  config = make_pipeline_configuration({}, {}, "", "");
  EXPECT_EQ(config->application_id, "corvidaplus4");
  EXPECT_EQ(config->minimum_os_version, "10.0.17763");
}

TEST_F(ProductConfiguration, FlagsAreASnapshotOfTheStore) {
  auto& store = *features::instance();
  store.set("xdelta_enabled", true);
  store.set("unrelated_flag", false);
  const auto config = make_pipeline_configuration();
  // Both flags are set after the record was built, so the first must still read false and "later"
  // must be missing from the map.
  store.set("update_interval_from_config_file_enabled", true);
  store.set("later", true);

  EXPECT_TRUE(config->xdelta_enabled);
  EXPECT_FALSE(config->update_interval_from_config_file_enabled);
  EXPECT_FALSE(config->pipelinejson_accessgroups_enabled);
  // A flag set to false is listed too, while flags that were never set are absent.
  const std::map<std::string, bool> expected = {{"unrelated_flag", false}, {"xdelta_enabled", true}};
  EXPECT_EQ(config->feature_flags, expected);
}

TEST_F(ProductConfiguration, DefaultChannel) {
  const auto channel = make_default_channel();
  EXPECT_EQ(channel.pipeline_host(), norv::paths::default_pipeline_base_url());
  EXPECT_EQ(channel.name(), "public");
  EXPECT_EQ(channel.password(), "");
  EXPECT_EQ(channel.access_groups_size(), 0);
}

}  // namespace

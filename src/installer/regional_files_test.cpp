/*
 * Checks the installer step that swaps a depot's base file for a regional variant, with the
 * current region held at US. Both tests write files into the depot's config folder, hand the step
 * a section as JSON through installer_test_access, and look at what is left on disk or in the log.
 * The first runs a table of region conditions through one installer, rebuilding the config folder
 * before each case; the second checks the wording of the line logged for a swap.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/depot_install_test_support.h"

namespace norv::installer::test {
namespace {

// A depot with the base file "config\settings.json" ("base") and variants beside it, installed on
// a machine whose current region is US.
class RegionalFilesTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    installer_ = make_installer(pipeline_in_region("US"));
  }

  std::unique_ptr<installer> installer_;
};

TEST_F(RegionalFilesTest, MatchingVariantsReplaceTheBaseFileAndOthersAreDeleted) {
  struct Case {
    const char* what;
    // The list serves twice: these files are written before the step and must be gone after it,
    // whether or not their region matched.
    std::vector<std::string> variant_files;  // written with their own name as content
    std::string variants;                    // JSON list of the regional file's variants
    std::string base_afterwards;
    std::vector<std::string> errors;  // error lines, each a prefix
  };
  // The region is US while several lists say "us", so codes must match in either letter case.
  // RESTRICT is met when the region is not listed: ["de"] matches US, so na.json, the later match,
  // ends up as the base file.
  const std::vector<Case> cases = {
      {"ALLOW us and ca",
       {"us.json"},
       R"([{"src": "config\\us.json", "region": {"codes": ["us", "ca"], "type": "ALLOW"}}])",
       "us.json",
       {}},
      {"RESTRICT us",
       {"us.json"},
       R"([{"src": "config\\us.json", "region": {"codes": ["us"], "type": "RESTRICT"}}])",
       "base",
       {}},
      {"no condition",
       {"us.json"},
       R"([{"src": "config\\us.json"}])",
       "base",
       {"check_conditions_valid -- cond type is invalid!\n"}},
      {"two matches: the second wins",
       {"us.json", "na.json"},
       R"([{"src": "config\\us.json", "region": {"codes": ["US"], "type": "ALLOW"}},
           {"src": "config\\na.json", "region": {"codes": ["de"], "type": "RESTRICT"}}])",
       "na.json",
       {}},
      {"a matching variant that is missing",
       {},
       R"([{"src": "config\\us.json", "region": {"codes": ["us"], "type": "ALLOW"}}])",
       "base",
       {"Error occurred during moving region files (see details above). Error code: 2. Error message: '"}},
      {"no variants", {}, "[]", "base", {}},
      {"a variant outside the depot folder is refused",
       {},
       R"([{"src": "..\\..\\outside.json", "region": {"codes": ["de"], "type": "ALLOW"}}])",
       "base",
       {"Refusing a depot path that leaves the depot folder: ..\\..\\outside.json\n"}},
  };
  // Written once and checked after each case: a variant path that climbs out with ".." must not
  // get a file outside the depot deleted.
  const fs::path outside = root_.write_file("ProgramData/NorvCorvidaPlus/outside.json", "keep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from its own files alone; the base file must say "base" again, since an
    // earlier case may have replaced it.
    fs::remove_all(depot_folder_ / "config");
    depot_file("config/settings.json", "base");
    for (const auto& name : c.variant_files) depot_file("config/" + name, name);
    testing_support::LogCapture log;

    installer_test_access::install_regional_files(
        *installer_, depot(),
        section(R"({"regionalFiles": [{"src": "config\\settings.json", "regionVariants": )" + c.variants +
                "}]}"));

    EXPECT_EQ(root_.read_file(fs::relative(depot_folder_ / "config/settings.json", root_.path())),
              c.base_afterwards);
    for (const auto& name : c.variant_files)
      EXPECT_FALSE(fs::exists(depot_folder_ / "config" / name)) << name;
    EXPECT_TRUE(log.contains(spdlog::level::info, "Starting processing regional files for tools...\n"));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Finished processing regional files for tools...\n"));
    std::size_t error_count = 0;
    // Adds 1 for each error record. Comparing the total as well as the prefixes makes an
    // unexpected extra error fail the case.
    for (const auto& record : log.records()) error_count += record.level == spdlog::level::err;
    EXPECT_EQ(error_count, c.errors.size());
    for (const auto& prefix : c.errors)
      EXPECT_TRUE(log.contains_prefix(spdlog::level::err, prefix)) << prefix;
    EXPECT_TRUE(fs::exists(outside));
  }
}

TEST_F(RegionalFilesTest, ASubstitutionIsLoggedWithTheRegionAndBothFiles) {
  depot_file("config/settings.json", "base");
  depot_file("config/us.json", "us");
  installer_test_access::install_regional_files(
      *installer_, depot(), section(R"({"regionalFiles": [{"src": "config\\settings.json", "regionVariants": [
                   {"src": "config\\us.json", "region": {"codes": ["us"], "type": "ALLOW"}}]}]})"));
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "One of region condition is met for current region (US). Substituting "
                            "'config\\settings.json' with 'config\\us.json'.\n"));
}

}  // namespace
}  // namespace norv::installer::test

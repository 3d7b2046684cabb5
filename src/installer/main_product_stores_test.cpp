// The main product's install step for its two stores: the app permissions copied from the install
// options (loaded from the file first, a damaged file never replaced) and the device ownership
// file, each written and recorded as the product's.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/feature_flags/feature_keys.h"
#include "installer/app_permissions.h"
#include "installer/depot_install_test_support.h"
#include "installer/device_ownership.h"
#include "installer/installation_file.h"
#include "standins/faults.h"

namespace norv::installer::test {
namespace {

// Drives the install step for the permissions and ownership stores against real files below a test
// root, then compares three things: the file on disk, the installer's record of files and the log.
// The stores outlive a single installer, so a case first puts its files in place, then calls
// forget_stores(), and only then makes the installer; in another order a store could answer from
// an earlier case. Two tests call the permissions step directly, while the last goes through
// install_depot and reads the record back from its file.
class MainProductStoresTest : public DepotInstallTest {
 protected:
  void SetUp() override {
    DepotInstallTest::SetUp();
    forget_stores();
  }
  // The stores are process singletons: each case starts from what its files hold.
  static void forget_stores() {
    norv::app_permissions::get_app_permissions().invalidate();
    get_device_ownership().invalidate();
  }

  static std::string permissions_file() { return norv::paths::app_permissions_path(); }
  static std::string ownership_file() { return norv::paths::cross_supported_devices_path(); }
  // The path functions give full paths, while the root's helpers take paths below the root, hence
  // fs::relative, which also works for a file that does not exist yet.
  void put(const std::string& file, const std::string& text) const {
    root_.write_file(fs::relative(file, root_.path()), text);
  }
  // A missing file gives nullopt rather than an empty text, so one comparison with a case's
  // `before` covers both "same bytes" and "still not there".
  std::optional<std::string> on_disk(const std::string& file) const {
    if (!fs::exists(file)) return std::nullopt;
    return root_.read_file(fs::relative(file, root_.path()));
  }
  // Exactly one entry counts as recorded: a file listed twice fails just like one not listed.
  static bool recorded(const installer& object, const std::string& file) {
    const auto files = recorded_files(installer_test_access::record(object));
    return std::count(files.begin(), files.end(), file) == 1;
  }
  // The names of the permissions that the file refuses, read afresh.
  static std::vector<std::string> refused_on_disk() {
    // Loading again makes the answer come from the file and not from what the write left in
    // memory. The names are added in a fixed order, which the expected lists must follow.
    auto& store = norv::app_permissions::get_app_permissions();
    store.load_from_disk(true);
    std::vector<std::string> names;
    if (!store.get_analytics()) names.push_back("analytics");
    if (!store.get_flow()) names.push_back("flow");
    if (!store.get_sso()) names.push_back("sso");
    if (!store.get_update()) names.push_back("update");
    if (!store.get_trisella()) names.push_back("trisella");
    return names;
  }
};

TEST_F(MainProductStoresTest, ReceivedPermissionsJoinThoseOnDiskAndADamagedFileIsNeverReplaced) {
  install_options only_analytics_refused;
  only_analytics_refused.valid = true;
  only_analytics_refused.analytics = false;
  // Set explicitly because the expected lists hold no "trisella", so it must come out as granted.
  only_analytics_refused.trisella = true;
  install_options update_flow;
  update_flow.analytics = false;  // not valid: ignored
  const std::string sso_refused = R"({"sso": {"value": false}})";
  // With options refusing only analytics and a file refusing only sso, the result must be
  // {"analytics", "sso"}: a refusal on disk survives an install that does not repeat it.
  // `recorded` is separate from `unchanged`, since a file that was left alone is still recorded if
  // it exists.
  const struct {
    const char* what;
    install_options options;
    std::optional<std::string> before;
    std::vector<std::string> refused_after;  // empty with `unchanged`
    bool unchanged;
    bool recorded;
  } cases[] = {
      {"update flow, file present", update_flow, sso_refused, {}, true, true},
      {"update flow, no file", update_flow, std::nullopt, {}, true, false},
      {"received, file present", only_analytics_refused, sso_refused, {"analytics", "sso"}, false, true},
      {"received, first install", only_analytics_refused, std::nullopt, {"analytics"}, false, true},
      {"received, damaged file", only_analytics_refused, "{\"sso\": {\"value\": fal", {}, true, true},
      {"received, unknown member",
       only_analytics_refused,
       R"({"sso": {"value": false}, "x": 1})",
       {},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(permissions_file());
    if (c.before) put(permissions_file(), *c.before);
    forget_stores();
    installer object(nullptr, c.options);
    // The log keeps growing over the cases, so the count taken before the step is subtracted
    // afterwards to get this case's lines alone.
    const auto errors = log_.matching("Failed to read the app permissions file").size();
    installer_test_access::write_app_permissions(object);
    if (c.unchanged) {
      EXPECT_EQ(on_disk(permissions_file()), c.before);
    } else {
      EXPECT_EQ(refused_on_disk(), c.refused_after);
    }
    EXPECT_EQ(recorded(object, permissions_file()), c.recorded);
    // Only valid options lead to reading the file, so the update flow logs no read error. Of the
    // six cases, the last two are valid and unchanged and expect one line each; the other four
    // expect none.
    const bool damaged = c.options.valid && c.unchanged;
    EXPECT_EQ(log_.matching("Failed to read the app permissions file").size() - errors, damaged ? 1u : 0u);
  }
  // Checked after the loop, on the log of all cases together: this shows that the line was written
  // at least once, not which case wrote it.
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "Invalid Install options received of it is update flow. Hence not "
                            "updating the app permission file.\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "Valid install options are received. Writing to app permissions file.\n"));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "App permission written successfully to file.\n"));
  EXPECT_TRUE(
      log_.contains(spdlog::level::err, "Failed to read the app permissions file; it is left as it is.\n"));
}

TEST_F(MainProductStoresTest, AFailedFirstWriteRecordsNothingAndTwoStepsRecordOnce) {
  install_options options;
  options.valid = true;
  options.sso = false;
  installer object(nullptr, options);
  {
    // The fault is held in this block so that it ends before the next writes; the failed write
    // must leave neither a file nor a record entry.
    const auto rename = standins::faults::arm(standins::faults::file_rename, {});
    installer_test_access::write_app_permissions(object);
  }
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to write app permissions to file.\n"));
  EXPECT_FALSE(fs::exists(permissions_file()));
  EXPECT_FALSE(recorded(object, permissions_file()));

  // The same installer runs the step again: the first call succeeds after the earlier failure, and
  // the second must not add another entry.
  installer_test_access::write_app_permissions(object);
  installer_test_access::write_app_permissions(object);
  EXPECT_TRUE(recorded(object, permissions_file()));
  EXPECT_EQ(refused_on_disk(), std::vector<std::string>{"sso"});
}

// Through install_depot: only the depot named "norvcorvidaplus" writes the two stores, the device
// ownership file only with its flag on and never over a damaged file.
TEST_F(MainProductStoresTest, TheMainProductsInstallWritesAndRecordsBothFiles) {
  write_manifest("{}");
  install_options options;
  options.valid = true;
  options.flow = false;
  // `cross_support` without a value leaves the flag as it is, and the loop never resets it, so the
  // cases without a value stand before those that set it. In the record check below, no value
  // counts as on, because an empty optional differs from false.
  const struct {
    const char* what;
    std::string depot_name;
    std::optional<bool> cross_support;
    std::optional<std::string> ownership_before;
    bool permissions_written;
    bool ownership_written;
  } cases[] = {
      {"another depot", "tools", std::nullopt, std::nullopt, false, false},
      {"main product, ownership on disk", "norvcorvidaplus", std::nullopt, R"({"m1": false})", true, true},
      {"main product, first install", "norvcorvidaplus", true, std::nullopt, true, true},
      {"main product, damaged ownership", "norvcorvidaplus", true, "{\"m1\": fa", true, false},
      {"main product, cross support off", "norvcorvidaplus", false, R"({"m1": false})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(permissions_file());
    fs::remove(ownership_file());
    // Removing the record file as well keeps entries of the previous case out of this one's
    // result.
    fs::remove(installation_file());
    if (c.ownership_before) put(ownership_file(), *c.ownership_before);
    if (c.cross_support)
      norv::util::feature_flags::features::instance()->set(
          norv::util::feature_flags::keys::device_cross_support_enabled, *c.cross_support);
    forget_stores();
    installer object(nullptr, options);
    // The install must succeed in each case, even where the ownership file is damaged and left
    // alone.
    ASSERT_TRUE(object.install_depot(depot(c.depot_name), {}, {}, false, nullptr));
    const auto files = recorded_files(load_installation(installation_file()));
    const auto in_record = [&files](const std::string& file) {
      return std::count(files.begin(), files.end(), file) == 1;
    };

    EXPECT_EQ(fs::exists(permissions_file()), c.permissions_written);
    EXPECT_EQ(in_record(permissions_file()), c.permissions_written);
    if (c.ownership_written) {
      ASSERT_TRUE(on_disk(ownership_file()));
      // The stored text differs from the text put there even when its meaning is kept; with no
      // earlier file, any content differs from nullopt.
      EXPECT_NE(on_disk(ownership_file()), c.ownership_before);  // rewritten by the store
      get_device_ownership().load_from_disk(true);
      // With {"m1": false} on disk the device stays false after the rewrite; on a first install,
      // where no file named it, "m1" must read true.
      EXPECT_EQ(get_device_ownership().get_device_owner("m1"), !c.ownership_before);
    } else {
      // Covers three cases: the damaged text and the file under a switched-off flag stay byte for
      // byte, and the other depot creates no file.
      EXPECT_EQ(on_disk(ownership_file()), c.ownership_before);
    }
    // A file that is there belongs to the product, also one left as it was.
    EXPECT_EQ(
        in_record(ownership_file()),
        c.ownership_written || (c.ownership_before && c.cross_support != false && c.depot_name != "tools"));
  }
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Device ownership written successfully to file.\n"));
  EXPECT_TRUE(
      log_.contains(spdlog::level::err, "Failed to read the Device ownership file; it is left as it is.\n"));
}

}  // namespace
}  // namespace norv::installer::test

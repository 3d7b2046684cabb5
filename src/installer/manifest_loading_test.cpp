// Manifests of fixture depots in a fresh system root, and the search for the product installer.

#include "installer/manifest_loading.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::installer {
namespace {

using norv::protocol::updates::Depository;
using norv::protocol::updates::Depot;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

// "{depot}" stands in both the executable and an argument, so one manifest shows that the first is
// expanded and the second is handed over as written.
constexpr const char* kInstallerManifest =
    R"({"installer": {"installer": {"executable": "{depot}/setup.exe", "arguments": ["{depot}", "/S"]}}})";

class ManifestLoading : public testing_support::SystemRootTest {
 protected:
  // A depot in `state` whose folder "<root>/<name>" holds `manifest` (when given) and whose file
  // list is `files`.
  Depot depot(const std::string& name, Depot::State state, const char* manifest,
              std::initializer_list<const char*> files = {"manifest.json"}) const {
    // With a null manifest no file is written although the default list still names it, which
    // gives a depot whose listed manifest is missing on disk.
    if (manifest) root_.write_file(name + "/manifest.json", manifest);
    Depot result;
    result.set_name(name);
    result.set_state(state);
    result.set_local_folder((root_.path() / name).string());
    for (const char* file : files) result.add_files(file);
    return result;
  }
  std::size_t count(const std::string& fragment) const { return log_.matching(fragment).size(); }

  testing_support::LogCapture log_;
};

// Depots "c", "d" and "e" all have a readable manifest on disk, so only the list or the state can
// rule them out: the name is compared with its case, as a whole string and not by its last path
// element, and VERIFIED does not count as PRESENT.
TEST_F(ManifestLoading, OnlyPresentDepotsListingTheExactNameHaveOne) {
  const char* manifest = R"({"installer": {"product": {"name": "P"}}})";
  EXPECT_TRUE(load_depot_manifest(depot("a", Depot::PRESENT, manifest)).has_installer());
  EXPECT_TRUE(
      load_depot_manifest(depot("b", Depot::PRESENT, manifest, {"x.bin", "manifest.json"})).has_installer());
  EXPECT_FALSE(load_depot_manifest(depot("c", Depot::PRESENT, manifest, {"Manifest.json"})).has_installer());
  EXPECT_FALSE(
      load_depot_manifest(depot("d", Depot::PRESENT, manifest, {"sub/manifest.json"})).has_installer());
  EXPECT_FALSE(load_depot_manifest(depot("e", Depot::VERIFIED, manifest)).has_installer());
  // This must come before depot "f" is loaded, because that load logs the very message counted
  // here.
  EXPECT_EQ(count("manifest file does not exist"), 0u) << "a depot that does not list the file is silent";

  EXPECT_FALSE(load_depot_manifest(depot("f", Depot::PRESENT, nullptr)).has_installer());
  EXPECT_TRUE(log_.contains(
      err, "manifest file does not exist: " + (root_.path() / "f/manifest.json").string() + "\n"));
}

// Unknown members are skipped, while a wrong type, a cut-off text and a trailing comment are parse
// errors. The last row holds a complete installer section before the comment and still yields
// none, so nothing parsed before an error is kept.
TEST_F(ManifestLoading, FileContents) {
  struct Case {
    const char* text;
    bool installer;
    bool parse_error;
  } cases[] = {
      {"", false, false},
      {R"({"installer": {"product": {"name": "P"}}, "futureMember": {"x": [1, 2]}})", true, false},
      {R"({"installer": {"launchables": [{"conditional_mask": "ANY_INSTALL", "futureField": 1}]}})", true,
       false},
      {R"({"installer": {"product": "x"}})", false, true},
      {R"({"installer": {)", false, true},
      {R"({"installer": {"product": {"name": "P"}}} // comment)", false, true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the messages of earlier rows from satisfying the checks
    // below.
    testing_support::LogCapture log;
    const auto file = root_.write_file("m/manifest.json", c.text);
    const auto manifest = load_manifest(norv::filesystem::path(file.string()));
    EXPECT_EQ(manifest.has_installer(), c.installer) << c.text;
    EXPECT_EQ(log.contains_prefix(err, "Error occured while parsing manifest! Error code: '"), c.parse_error)
        << c.text;
    // The result is logged after a failed parse too, since load_manifest goes on to its last
    // message with the empty manifest.
    EXPECT_TRUE(log.contains_prefix(debug, "loaded manifest:\n")) << c.text;
    // The right-hand side is true for any row but the empty one, whose text is not logged.
    EXPECT_EQ(log.contains(debug, std::string("contents: ") + c.text + "\n"), *c.text != '\0') << c.text;
  }
  // The table spells this field "conditional_mask"; protobuf's JSON parser also takes the
  // lowerCamelCase form, and the value read back proves that the field was filled and not skipped
  // as unknown.
  const auto file = root_.write_file(
      "m/manifest.json", R"({"installer": {"launchables": [{"conditionalMask": "ANY_UPDATE"}]}})");
  EXPECT_EQ(
      load_manifest(norv::filesystem::path(file.string())).installer().launchables(0).conditional_mask(),
      norv::protocol::installer::Installer::Launchable::ANY_UPDATE);
}

// Resolving the depot's folder never ends, so the existence test fails with an error instead of
// answering "no". Neither function catches it, so it must not be mistaken for a depot without a
// manifest.
TEST_F(ManifestLoading, SymbolicLinkLoopReachesTheCaller) {
  std::filesystem::create_directories(root_.path() / "L");
  // A relative target is resolved from the link's own folder, so "L/loop" points to itself.
  std::filesystem::create_symlink("loop", root_.path() / "L/loop");
  Depot looped = depot("x", Depot::PRESENT, nullptr);
  looped.set_local_folder((root_.path() / "L/loop").string());
  EXPECT_THROW(load_depot_manifest(looped), norv::filesystem::filesystem_error);

  Depository depository;
  *depository.add_depots() = looped;
  norv::platform::Process process;
  EXPECT_THROW(find_installer(depository, process), norv::filesystem::filesystem_error);
}

// Each depot before "setup" fails a different check: "absent" has the command but the wrong state,
// and "plain" has a section without a command. "later" would qualify as well, but the search has
// returned by then.
TEST_F(ManifestLoading, FindInstallerTakesTheFirstPresentDepotWithACommand) {
  Depository depository;
  *depository.add_depots() = depot("absent", Depot::DOWNLOADED, kInstallerManifest);
  *depository.add_depots() = depot("plain", Depot::PRESENT, R"({"installer": {"product": {"name": "P"}}})");
  *depository.add_depots() = depot("setup", Depot::PRESENT, kInstallerManifest);
  *depository.add_depots() = depot("later", Depot::PRESENT, kInstallerManifest);

  norv::platform::Process process;
  ASSERT_TRUE(find_installer(depository, process));
  const std::string folder = (root_.path() / "setup").string();
  EXPECT_EQ(process.getExecutablePath(), folder + "/setup.exe");
  // Only the executable was expanded; the "{depot}" argument arrives with its braces.
  EXPECT_EQ(process.getCommandLine(), "\"" + folder + "/setup.exe\" {depot} /S");
  EXPECT_TRUE(log_.contains(info, "  checking if depot plain has an installer...\n"));
  EXPECT_TRUE(log_.contains(info, "  checking if depot setup has an installer...\n"));
  EXPECT_EQ(count("checking if depot absent"), 0u);
  EXPECT_EQ(count("checking if depot later"), 0u);
  // "plain" and "setup" both count, because the message is logged before the section is checked
  // for a command.
  EXPECT_EQ(count("  found an installer section...\n"), 2u);
}

// The state is checked before the message about each depot, so a skipped depot leaves no trace and
// the closing message is the single record.
TEST_F(ManifestLoading, NoPresentDepotLogsOnlyTheFailure) {
  Depository depository;
  *depository.add_depots() = depot("a", Depot::VERIFIED, kInstallerManifest);
  // The process starts with an executable of its own so that a write by the failed search would
  // show in the command line.
  norv::platform::Process process("untouched");
  EXPECT_FALSE(find_installer(depository, process));
  EXPECT_EQ(process.getCommandLine(), "\"untouched\"");
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "  unable to find an installer for the depository!\n");
}

}  // namespace
}  // namespace norv::installer

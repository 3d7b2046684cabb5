// Registering an installed library with regsvr32 through a real installer object: the stand-in
// regsvr32.exe (signed, in the root's Windows/System32) journals the arguments it was given and
// ends with 3 when the library is not there, or with its script's code.

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/executable_check.h"
#include "installer/installer.h"
#include "installer/installer_test_support.h"
#include "installer/product_entries_test_access.h"
#include "platform/paths/paths.h"
#include "standins/faults.h"
#include "standins/system_root.h"
#include "testing/shared_temp_folder.h"

namespace norv::installer::test {
namespace {

using access = product_entries_test_access;
using spdlog::level::err;
using spdlog::level::info;

class LibraryRegistrationTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    regsvr32_ = tool("Windows/System32/regsvr32.exe", signer::product);
    library_ = root_ / "Program Files/Norrvale/Co Lib/comp.dll";
    pki::write_signed_file(library_, "library", pki::SigningFixtures::shared().norrvale);
    // regsvr32 cannot register a library whose name holds "refused".
    root_.script("regsvr32.exe", {{"cases", {{{"argsContain", "refused"}, {"exitCode", 5}}}}});
  }
  void TearDown() override {
    testing_hooks::set_after_executable_check({});
    LaunchTest::TearDown();
  }

  std::vector<nlohmann::json> regsvr32_runs() const { return root_.journal("regsvr32.exe"); }

  std::filesystem::path regsvr32_;
  std::filesystem::path library_;
  const installer installer_{nullptr, install_options{}};
};

// `library` with the folders below the system root in another letter case.
std::string lower_case_below_root(const std::string& library) {
  const std::size_t below_root = standins::root::path().string().size();
  std::string text = library;
  for (std::size_t i = below_root; i < text.size(); ++i)
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  return text;
}

TEST_F(LibraryRegistrationTest, Regsvr32GetsTheSwitchesAndTheLibraryAsOneUnquotedArgument) {
  const std::string library = library_.string();
  const std::string tool = "\"" + regsvr32_.string() + "\"";
  const auto refused = root_ / "Program Files/Norrvale/refused.dll";
  pki::write_signed_file(refused, "library", pki::SigningFixtures::shared().norrvale);
  struct Case {
    const char* name;
    std::string library;
    bool register_library;
    std::function<void()> after_check;  // runs once the library's signature passed
    bool result;
    std::vector<std::string> argv;
    std::string launching;  // the logged command line
    int exit_code;
  } cases[] = {
      {"register", library, true, {}, true, {"/s", library}, tool + " /s \"" + library + "\"", 0},
      {"unregister", library, false, {}, true, {"/u", "/s", library}, tool + " /u /s \"" + library + "\"", 0},
      // regsvr32 gets the library in the spelling that was judged: the native path that opens.
      {"Windows text with forward slashes",
       "C:/Program Files/Norrvale/Co Lib/comp.dll",
       true,
       {},
       true,
       {"/s", library},
       tool + " /s \"" + library + "\"",
       0},
      {"Windows text with backslashes",
       "C:\\Program Files\\Norrvale\\Co Lib\\comp.dll",
       true,
       {},
       true,
       {"/s", library},
       tool + " /s \"" + library + "\"",
       0},
      {"Windows text in another letter case",
       "c:\\program files\\NORRVALE\\co lib\\COMP.DLL",
       true,
       {},
       true,
       {"/s", library},
       tool + " /s \"" + library + "\"",
       0},
      {"a native path in another letter case",
       lower_case_below_root(library),
       true,
       {},
       true,
       {"/s", library},
       tool + " /s \"" + library + "\"",
       0},
      {"regsvr32 cannot load the library (exit code 3)",
       library,
       true,
       [&] { std::filesystem::remove(library_); },
       false,
       {"/s", library},
       tool + " /s \"" + library + "\"",
       3},
      {"regsvr32 refuses to register it",
       refused.string(),
       true,
       {},
       false,
       {"/s", refused.string()},
       tool + " /s \"" + refused.string() + "\"",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_hooks::set_after_executable_check([&](const std::string&) {
      if (c.after_check) c.after_check();
    });
    const auto runs_before = regsvr32_runs().size();
    const auto lines_before = log_.records().size();
    EXPECT_EQ(access::run_regsrv(installer_, c.library, c.register_library), c.result);

    const auto runs = regsvr32_runs();
    ASSERT_EQ(runs.size(), runs_before + 1);
    EXPECT_EQ(runs.back()["argv"], nlohmann::json(c.argv));
    std::vector<std::string> lines;
    const auto records = log_.records();
    for (auto it = records.begin() + static_cast<std::ptrdiff_t>(lines_before); it != records.end(); ++it) {
      if (it->text.rfind("[api_server] Signature check", 0) == 0) continue;  // the library's check
      EXPECT_EQ(it->level, info) << it->text;
      lines.push_back(it->text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Launching command: '" + c.launching + "'\n", "Waiting for status\n",
                         "regsvr32 status is 1, return code " + std::to_string(c.exit_code) + "\n"}));
    if (!std::filesystem::exists(library_))
      pki::write_signed_file(library_, "library", pki::SigningFixtures::shared().norrvale);
  }
}

TEST_F(LibraryRegistrationTest, Regsvr32NeverStartsForAMissingToolAFailedStartOrARefusedLibrary) {
  const auto& signers = pki::SigningFixtures::shared();
  const auto unsigned_library = root_.write_file("Program Files/Norrvale/unsigned.dll", "library");
  const auto foreign_library = root_ / "Program Files/Norrvale/foreign.dll";
  pki::write_signed_file(foreign_library, "library", signers.other_publisher);
  const std::string library = library_.string();
  const auto refused_line = [](const std::string& path) {
    return "[Launchable validation] Command has an executable '" + path +
           "' with invalid or not internal certificate!\n";
  };
  struct Case {
    const char* name;
    std::function<std::optional<standins::faults::armed>()> prepare;
    std::string library;
    std::string error_line;
  } cases[] = {
      {"an unsigned library", [] { return std::nullopt; }, unsigned_library.string(),
       refused_line(unsigned_library.string())},
      {"a library of another publisher", [] { return std::nullopt; }, foreign_library.string(),
       refused_line(foreign_library.string())},
      {"regsvr32 cannot be started",
       [] { return standins::faults::arm(standins::faults::process_create, {.match = "*regsvr32.exe"}); },
       library, "Failed to register/unregister DLL '" + library + "' - regsvr32 couldn't spawn!\n"},
      // Without the system folder the bare name is looked for in the current folder.
      {"the system folder is unknown",
       [] { return standins::faults::arm(standins::faults::knownfolder, {.match = "System"}); }, library,
       "Failed to register/unregister DLL '" + library + "' - regsvr32 not found!\n"},
      // Last: the tool stays removed.
      {"regsvr32 is missing",
       [&] {
         std::filesystem::remove(regsvr32_);
         return std::nullopt;
       },
       library, "Failed to register/unregister DLL '" + library + "' - regsvr32 not found!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto armed = c.prepare();
    for (const bool register_library : {true, false}) {
      EXPECT_FALSE(access::run_regsrv(installer_, c.library, register_library));
      EXPECT_TRUE(log_.contains(err, c.error_line));
    }
  }
  EXPECT_TRUE(regsvr32_runs().empty());
}

// regsvr32 loads the library by its path after the signature check, as root: a library that
// another account could swap in between (the file, or any folder up to the product's folder,
// writable by others) is skipped with an error line and the registration fails.
TEST_F(LibraryRegistrationTest, ALibraryOthersCouldReplaceIsNeverHandedToRegsvr32) {
  const std::filesystem::path product = norv::paths::install_root();
  const std::filesystem::path library = product / "lib/comp.dll";
  const std::string replaceable_line = "Failed to register/unregister DLL '" + library.string() +
                                       "' - it can be replaced by other accounts!\n";
  struct Case {
    const char* what;
    std::filesystem::path opened;  // made writable by others with `mode`; empty: nothing opened
    mode_t mode;
    bool registered;
  } cases[] = {
      {"only root can write it", {}, 0, true},
      {"its folder others may write", product / "lib", 0757, false},
      {"its folder the group may write", product / "lib", 0775, false},
      {"the product's folder others may write", product, 0777, false},
      {"the library others may write", library, 0646, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(product);
    pki::write_signed_file(library, "library", pki::SigningFixtures::shared().norrvale);
    for (const auto& folder : {product, product / "lib"}) ::chmod(folder.c_str(), 0755);
    ::chmod(library.c_str(), 0644);
    if (!c.opened.empty()) ::chmod(c.opened.c_str(), c.mode);

    for (const bool register_library : {true, false}) {
      const auto runs_before = regsvr32_runs().size();
      testing_support::LogCapture log;
      EXPECT_EQ(access::run_regsrv(installer_, library.string(), register_library), c.registered);
      EXPECT_EQ(regsvr32_runs().size(), runs_before + (c.registered ? 1 : 0));
      EXPECT_EQ(log.contains(err, replaceable_line), !c.registered);
    }
  }
}

// regsvr32 records the library for every later load by its path: a library of root's in a folder
// of root's that only a sticky folder outside the system root shelters (/tmp) is refused, since
// anyone may make that folder again once /tmp is emptied.
TEST_F(LibraryRegistrationTest, ALibraryInAFolderOfRootsInTheTemporaryFolderIsNeverHandedToRegsvr32) {
  const testing_support::SharedTempFolder shared;
  const std::filesystem::path library = shared.path() / "comp.dll";
  pki::write_signed_file(library, "library", pki::SigningFixtures::shared().norrvale);
  ::chmod(library.c_str(), 0644);
  for (const bool register_library : {true, false}) {
    testing_support::LogCapture log;
    EXPECT_FALSE(access::run_regsrv(installer_, library.string(), register_library));
    EXPECT_TRUE(log.contains(err, "Failed to register/unregister DLL '" + library.string() +
                                      "' - it can be replaced by other accounts!\n"));
    EXPECT_FALSE(log.matching("a sticky folder other accounts may write").empty());
  }
  EXPECT_TRUE(regsvr32_runs().empty());
}

}  // namespace
}  // namespace norv::installer::test

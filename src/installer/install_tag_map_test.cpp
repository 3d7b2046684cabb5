/*
 * Checks how an install's tag map is built from a caller's custom tags and then settled by the
 * manifest's detections. Custom tags go through build_install_tag_map first; the detection tests
 * then parse a JSON section and run resolve_detection_tags over that same map, so a detection can
 * meet a key that a caller already set. Most of the checks are tables whose rows give the input,
 * the text expected under a key (or its absence), and in places the warning or the set of keys
 * marked as the caller's. The folders and registry values that the detections look for are made
 * below the fixture's temporary system root before the detections run.
 */
#include "installer/install_tag_map.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation_io/protobuf/json_conversion.h"
#include "installer/depot_install_test_support.h"
#include "installer/detection_tags.h"
#include "platform/paths/paths.h"
#include "platform/paths/placeholders.h"
#include "platform/registry/registry.h"
#include "testing/log_capture.h"
#include "testing/temp_system_root.h"

namespace norv::installer::test {
namespace {

// These four texts are the ends of the warnings in build_install_tag_map, from after the key up to
// and including the line break. A warning reworded there has to be reworded here too.
constexpr const char* kWarnReserved = "it would replace one of the installer's own placeholders\n";
constexpr const char* kWarnText = "its text holds a quote or a control character\n";
constexpr const char* kWarnKey = "it is not one whole placeholder\n";
// The builder stops at the first reason it finds, in the order key shape, reserved key, quote or
// control character, brace or parent element. A text with both a quote and a brace would therefore
// be logged with kWarnText, not with this one.
constexpr const char* kWarnPath = "its text holds a brace or a \"..\" path element\n";

// Base of both groups of tests: a temporary system root, reached as root_, plus a capture of what
// is logged.
class InstallTagMapTest : public testing_support::SystemRootTest {
 protected:
  // Lives as long as the whole test. Table tests that judge the log row by row make a capture of
  // their own instead.
  testing_support::LogCapture log_;
};

// Runs the builder with one custom tag per row and checks both results of the decision: what the
// map holds under that key, and which warning, if any, was logged. A refused tag must not stop the
// install, so a refusal shows up as a warning and an unchanged map, not as an exception.
TEST_F(InstallTagMapTest, CustomTagsOnlyAddKeysWithCleanTexts) {
  struct Case {
    const char* what;
    std::string key;
    std::string text;
    std::optional<std::string> expected;  // the key's text afterwards; nullopt: absent
    const char* warning;                  // the reason logged, or nullptr
  };
  // The reserved rows expect these texts back. The builder fills the map with the built-in folders
  // first and skips a custom tag of the same name, so "{backend_root}" with "X" must still give
  // the built-in folder.
  const auto built_in = norv::paths::placeholder_map();
  // The C1 rows turn on the second byte: C2 85 lies in 80..9F and is refused, while C2 A9 lies
  // above it and stays. In "/a/..b/c../..." no element is exactly "..", so it passes. Accepted
  // texts that start with "/" also go through the letter-case lookup, so a new row of that kind
  // needs a path whose spelling the disk would not change. "{depot}" is reserved but not filled in
  // by the builder, hence absent rather than kept.
  const std::vector<Case> cases = {
      {"a new key is added", "{app}", "Y", "Y", nullptr},
      {"an empty text is a text", "{plugin_path}", "", "", nullptr},
      {"an apostrophe may be part of a folder name", "{app}", "/home/o'neil", "/home/o'neil", nullptr},
      {"a built-in folder keeps its text", "{backend_root}", "X", built_in.at("{backend_root}"),
       kWarnReserved},
      {"the system folder keeps its text", "{system_dir}", "/tmp", built_in.at("{system_dir}"),
       kWarnReserved},
      {"the depot folder cannot be set", "{depot}", "/etc", std::nullopt, kWarnReserved},
      {"the log folder cannot be set", "{install_rs_installer_log}", "Z", norv::paths::installer_logs_dir(),
       kWarnReserved},
      {"a double quote", "{app}", "a\" /evil", std::nullopt, kWarnText},
      {"a line break", "{app}", "a\nforged line", std::nullopt, kWarnText},
      {"a control character", "{app}", std::string("a\x01", 2), std::nullopt, kWarnText},
      {"DEL", "{app}", "a\x7f", std::nullopt, kWarnText},
      {"a C1 control (NEL in UTF-8)", "{app}", "a\xC2\x85", std::nullopt, kWarnText},
      {"a letter that merely starts with C2 is fine", "{app}", "\xC2\xA9 folder", "\xC2\xA9 folder", nullptr},
      // A key is one whole placeholder, or it would rewrite the manifest's own text.
      {"letters, digits and underscores", "{App_2}", "Y", "Y", nullptr},
      {"manifest text", "/first.msi", "/../../Users/bob/evil.msi", std::nullopt, kWarnKey},
      {"the start of a placeholder", "{backend_root", "/Users/bob/chosen", std::nullopt, kWarnKey},
      {"the end of a placeholder", "backend_root}", "X", std::nullopt, kWarnKey},
      {"no braces", "app", "Y", std::nullopt, kWarnKey},
      {"empty braces", "{}", "Y", std::nullopt, kWarnKey},
      {"a blank inside", "{my app}", "Y", std::nullopt, kWarnKey},
      {"a dash inside", "{my-app}", "Y", std::nullopt, kWarnKey},
      {"text after the placeholder", "{app}.msi", "Y", std::nullopt, kWarnKey},
      {"two placeholders", "{a}{b}", "Y", std::nullopt, kWarnKey},
      {"the empty key", "", "Y", std::nullopt, kWarnKey},
      // A text can neither form a placeholder nor climb out of the folder it names.
      {"an opening brace", "{app}", "{backend_root}", std::nullopt, kWarnPath},
      {"a closing brace", "{app}", "x}", std::nullopt, kWarnPath},
      {"a parent element", "{app}", "..", std::nullopt, kWarnPath},
      {"a parent element in native text", "{app}", "/a/../b", std::nullopt, kWarnPath},
      {"a parent element in Windows text", "{app}", "C:\\Apps\\..\\Users", std::nullopt, kWarnPath},
      {"a trailing parent element", "{app}", "a\\..", std::nullopt, kWarnPath},
      {"dots within names are fine", "{app}", "/a/..b/c../...", "/a/..b/c../...", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each row, because the rows without a warning require an empty log and a
    // warning from an earlier row would spoil that.
    testing_support::LogCapture log;
    const tag_map tags = build_install_tag_map({{c.key, c.text}}).map;
    const auto found = tags.find(c.key);
    if (c.expected) {
      // Stops the test instead of going on, since the next line would otherwise read through the
      // end iterator.
      ASSERT_NE(found, tags.end());
      EXPECT_EQ(found->second, *c.expected);
    } else {
      EXPECT_EQ(found, tags.end());
    }
    // Compares with the key as written, which works because the refused keys in this table are
    // printable ASCII without a backslash. A key with other bytes is logged escaped and would need
    // its escaped form here.
    if (c.warning)
      EXPECT_TRUE(log.contains(spdlog::level::warn, "Ignoring custom tag " + c.key + ": " + c.warning));
    else
      EXPECT_TRUE(log.empty());
  }
}

// A caller's absolute native path is stored in the letter case it opens in, so that every step
// expands one spelling of it; other texts stay as written (Windows text is resolved where it is
// expanded into a path).
TEST_F(InstallTagMapTest, ACallersFolderIsSpelledAsTheFolderThatOpens) {
  // The file is there for its folders: the letter-case lookup needs a real ProgramData/Kept on the
  // disk to match against.
  root_.write_file("ProgramData/Kept/setup.bat", "setup");
  const std::string kept = (root_ / "ProgramData/Kept").string();
  // Both folder names differ in case from the disk, so the lookup has to correct more than the
  // last element. With "/New/sub" added, the part that exists is corrected and the rest stays as
  // written.
  const std::string other_case = (root_ / "programdata/KEPT").string();
  const struct {
    const char* what;
    std::string text;
    std::string stored;
  } cases[] = {
      {"another letter case", other_case, kept},
      {"a folder not there yet below it", other_case + "/New/sub", kept + "/New/sub"},
      {"the spelling that opens", kept, kept},
      {"a relative path", "programdata/KEPT", "programdata/KEPT"},
      {"Windows text", "C:\\programdata\\KEPT", "C:\\programdata\\KEPT"},
      {"a word", "8", "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const install_tags tags = build_install_tag_map({{"{app}", c.text}});
    EXPECT_EQ(tags.map.at("{app}"), c.stored);
    // The mark does not depend on the kind of text: a word such as "8" counts as the caller's just
    // as a folder does.
    EXPECT_EQ(tags.from_caller, std::set<std::string>{"{app}"});
  }
}

// The half placeholder sorts before the whole one and would replace its start: the built-in keeps
// its folder. A key that is no placeholder is logged with its control characters escaped.
TEST_F(InstallTagMapTest, AKeyThatIsNoPlaceholderChangesNothingAndForgesNoLogLine) {
  const tag_map tags =
      build_install_tag_map({{"{backend_root", "/Users/bob/chosen"}, {"x\nforged", "Y"}}).map;
  // With the nine built-in folders this is 9 + 2 = 11, the two being the log folder and the
  // install time. Either of the custom keys slipping in would make it larger.
  EXPECT_EQ(tags.size(), norv::paths::placeholder_map().size() + 2) << "only the installer's own keys";
  EXPECT_EQ(tags.at("{backend_root}"), norv::paths::placeholder_map().at("{backend_root}"));
  // The line break in the key is byte 0x0a and must appear as the four characters \x0a, so the
  // warning stays on one log line.
  EXPECT_TRUE(
      log_.contains(spdlog::level::warn, std::string("Ignoring custom tag x\\x0aforged: ") + kWarnKey));
}

// Looks at the entries that the map holds whatever the caller sends, with a custom tag aimed at
// one of them.
TEST_F(InstallTagMapTest, HoldsTheBuiltInFoldersTheLogFolderAndTheTime) {
  // A custom time cannot replace the install's own.
  const tag_map tags = build_install_tag_map({{"{install_curr_time}", "Z"}}).map;
  for (const auto& [key, text] : norv::paths::placeholder_map()) EXPECT_EQ(tags.at(key), text) << key;
  EXPECT_EQ(tags.at("{install_rs_installer_log}"), norv::paths::installer_logs_dir());
  const std::string& time = tags.at("{install_curr_time}");
  // Eight characters, a "T" and six more make 15. The custom "Z" would fail here, and stopping at
  // this point keeps the index 8 below within the text.
  ASSERT_EQ(time.size(), 15u);
  EXPECT_EQ(time[8], 'T');
  EXPECT_EQ(tags.size(), norv::paths::placeholder_map().size() + 2);
}

// A machine with an application folder App (its app.exe, data/x.bin and a plugins folder) and
// registry values naming it, in the 64-bit view under Vendor\App and in the 32-bit view only under
// Vendor\Old.
class DetectionTagsTest : public InstallTagMapTest {
 protected:
  // The detections are written with Windows paths: "C:\Apps\App" is expected to reach Apps/App
  // below the temporary root, so the files and the registry values must describe the same folder.
  void SetUp() override {
    root_.write_file("Apps/App/app.exe", "app");
    root_.write_file("Apps/App/data/x.bin", "x");
    fs::create_directories(root_ / "Apps/App/plugins");
    ASSERT_TRUE(norv::util::registry::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App",
                                                          "InstallLocation", "C:\\Apps\\App", true));
    // WOW6432Node is where the 32-bit view of SOFTWARE is kept. Vendor\Old has no 64-bit twin, so
    // a detection that looks in the 64-bit view alone cannot find it.
    ASSERT_TRUE(norv::util::registry::set_registry_string(
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Vendor\\Old", "InstallLocation", "C:\\Apps\\App", true));
  }

  // The tag map, with the caller's keys, after the detections of `section_json` over `custom` tags.
  static install_tags detect_with_marks(const std::string& section_json, const tag_map& custom = {}) {
    norv::protocol::installer::Installer section;
    // A non-fatal check, because googletest's ASSERT macros can stand only in functions that
    // return void. The JSON is printed to show which row was malformed.
    EXPECT_TRUE(norv::util::protobuf::proto_from_json_string(section_json, section, false, false))
        << section_json;
    install_tags tags = build_install_tag_map(custom);
    // Must come after the builder: the detections change the map in place and have to see the
    // caller's tags, both to check them and to carry their marks over to copies.
    resolve_detection_tags(section, tags);
    return tags;
  }
  static tag_map detect(const std::string& section_json, const tag_map& custom = {}) {
    return detect_with_marks(section_json, custom).map;
  }

  // Canonical, so that the expected text has no dots or links even if the temporary root is itself
  // reached through a link. It throws when the folder is missing, so call it after SetUp.
  std::string app() const { return fs::canonical(root_ / "Apps/App").string(); }
};

// Follows a detection through its stages: find a folder, check the landmarks, add the append, then
// store the result or drop the key. A failure at a later stage must remove the key, even one that
// a caller had set.
TEST_F(DetectionTagsTest, EachKindFindsChecksAndSettlesItsFolder) {
  struct Case {
    const char* what;
    std::string detections;  // the section's "detection" list
    tag_map custom;
    std::map<std::string, std::optional<std::string>> expected;  // key -> text, nullopt: absent
  };
  const std::string app_text = app();
  const std::string plugins = fs::canonical(root_ / "Apps/App/plugins").string();
  // An expected "{}" is an empty optional and asks for the key to be absent, not for an empty
  // text. A leading ".\" is taken beside a detected file: for App\app.exe, ".\plugins" gives
  // App/plugins. The custom tag over "C:\Nowhere" shows that a caller's text wins over the
  // detection's own path. The two orders of "app" and "copy" show that detections are settled in
  // list order, so a copy needs its source before it.
  const std::vector<Case> cases = {
      {"a folder path", R"([{"tag": "app", "filePath": "C:\\Apps\\App"}])", {}, {{"{app}", app_text}}},
      {"a folder path that is missing",
       R"([{"tag": "app", "filePath": "C:\\Apps\\Gone"}])",
       {},
       {{"{app}", {}}}},
      {"a file path, a dot landmark beside it and a dot append",
       R"([{"tag": "app", "filePath": "C:\\Apps\\App\\app.exe", "landmarkFiles": [".\\data\\x.bin"],
            "pathAppend": ".\\plugins"}])",
       {},
       {{"{app}", plugins}}},
      {"an append that does not exist removes the key",
       R"([{"tag": "app", "filePath": "C:\\Apps\\App\\app.exe", "pathAppend": ".\\missing"}])",
       {},
       {{"{app}", {}}}},
      {"a missing landmark removes the key",
       R"([{"tag": "app", "filePath": "C:\\Apps\\App", "landmarkFiles": ["data\\x.bin", "data\\y.bin"]}])",
       {},
       {{"{app}", {}}}},
      {"a plain append below a folder",
       R"([{"tag": "app", "filePath": "C:\\Apps\\App", "pathAppend": "plugins"}])",
       {},
       {{"{app}", plugins}}},
      {"a custom tag of the same name is checked and made canonical",
       R"([{"tag": "app", "filePath": "C:\\Nowhere", "landmarkFiles": ["app.exe"]}])",
       {{"{app}", (root_ / "Apps/./App").string()}},
       {{"{app}", app_text}}},
      {"a custom tag naming a missing folder is removed",
       R"([{"tag": "app", "filePath": "C:\\Apps\\App"}])",
       {{"{app}", (root_ / "Apps/Gone").string()}},
       {{"{app}", {}}}},
      {"another tag resolved earlier",
       R"([{"tag": "app", "filePath": "C:\\Apps\\App"}, {"tag": "copy", "anotherTag": "app"}])",
       {},
       {{"{app}", app_text}, {"{copy}", app_text}}},
      {"another tag resolved later finds nothing",
       R"([{"tag": "copy", "anotherTag": "app"}, {"tag": "app", "filePath": "C:\\Apps\\App"}])",
       {},
       {{"{app}", app_text}, {"{copy}", {}}}},
      {"another tag that was removed finds nothing",
       R"([{"tag": "app", "filePath": "C:\\Apps\\Gone"}, {"tag": "copy", "anotherTag": "app"}])",
       {},
       {{"{app}", {}}, {"{copy}", {}}}},
      {"a registry path written with slashes, 64-bit view",
       R"([{"tag": "app", "registry": {"registryPath": "HKEY_LOCAL_MACHINE/SOFTWARE/Vendor/App",
            "registryKey": "InstallLocation", "executable": "app.exe"}}])",
       {},
       {{"{app}", app_text}}},
      {"a registry path written with slashes, 32-bit view",
       R"([{"tag": "app", "registry": {"registryPath": "HKEY_LOCAL_MACHINE/SOFTWARE/Vendor/Old",
            "registryKey": "InstallLocation", "executable": "app.exe"}}])",
       {},
       {{"{app}", app_text}}},
      {"a registry detection without a value name finds nothing",
       R"([{"tag": "app", "registry": {"registryPath": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App",
            "executable": "app.exe"}}])",
       {},
       {{"{app}", {}}}},
      {"bundles and games add no key",
       R"([{"tag": "mac", "osxBundle": {"bundleId": "x"}}, {"tag": "game", "steam": {"appId": "1"}}])",
       {},
       {{"{mac}", {}}, {"{game}", {}}}},
      {"a bundle's key that exists still gets its landmarks and append",
       R"([{"tag": "mac", "osxBundle": {"bundleId": "x"}, "landmarkFiles": ["app.exe"], "pathAppend": "plugins"}])",
       {{"{mac}", app_text}},
       {{"{mac}", plugins}}},
      {"a detection without a tag is ignored", R"([{"filePath": "C:\\Apps\\App"}])", {}, {{"{}", {}}}},
      {"a tag that makes no whole placeholder is ignored",
       R"([{"tag": "my app", "filePath": "C:\\Apps\\App"}, {"tag": "x}{y", "filePath": "C:\\Apps\\App"}])",
       {},
       {{"{my app}", {}}, {"{x}{y}", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row holds just the list, and this wraps it into a whole section. The map is built anew
    // for every row, so no key carries over.
    const tag_map tags = detect(R"({"detection": )" + c.detections + "}", c.custom);
    for (const auto& [key, text] : c.expected) {
      const auto found = tags.find(key);
      if (text) {
        ASSERT_NE(found, tags.end()) << key;
        EXPECT_EQ(found->second, *text) << key;
      } else {
        EXPECT_EQ(found, tags.end()) << key;
      }
    }
  }
}

// A registry answer names its file lower-cased; the detection still reaches it (and its landmark)
// on a disk whose folders have capitals, and stores the path in the disk's letter case. Two
// folders that differ only in case leave the match ambiguous, and nothing is guessed.
TEST_F(DetectionTagsTest, ARegistryDetectionReachesAFolderWithCapitals) {
  root_.write_file("Program Files/Norrvale/App.EXE", "app");
  root_.write_file("Program Files/Norrvale/data/x.bin", "x");
  // Twin and TWIN can both exist only on a disk that tells letter case apart. The value asks for
  // "twin", which matches neither exactly, so the key must stay absent rather than pick one.
  root_.write_file("Shared/Twin/App.EXE", "app");
  root_.write_file("Shared/TWIN/App.EXE", "app");
  const struct {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {"C:\\Program Files\\Norrvale\\App.EXE", fs::canonical(root_ / "Program Files/Norrvale").string()},
      {"C:\\program files\\norrvale\\app.exe", fs::canonical(root_ / "Program Files/Norrvale").string()},
      {"C:\\Shared\\twin\\App.EXE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same registry value is overwritten on every pass, so it must be set before the detection
    // of that row runs.
    ASSERT_TRUE(norv::util::registry::set_registry_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Caps", "Exe",
                                                          c.value, true));
    // The append "." turns the path of the found file into its folder: from App.EXE in Norrvale
    // the stored text is the Norrvale folder itself. The landmark is looked up beside the file,
    // which proves that the corrected spelling is used for it too.
    const tag_map tags = detect(R"({"detection": [{"tag": "app", "registry": {"registryPath":
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Caps", "registryKey": "Exe", "executable": "app.exe"},
        "landmarkFiles": [".\\data\\x.bin"], "pathAppend": "."}]})");
    const auto found = tags.find("{app}");
    if (c.expected) {
      ASSERT_NE(found, tags.end());
      EXPECT_EQ(found->second, *c.expected);
    } else {
      EXPECT_EQ(found, tags.end());
    }
  }
}

// The keys whose text a caller chose: the custom tags that stay, a detection that settles one and a
// detection that copies one. A key that is removed loses its mark; the manifest's own detections
// and the installer's keys are never marked.
TEST_F(DetectionTagsTest, TheKeysWhoseTextACallerChoseAreMarked) {
  const std::string app_text = app();
  // In the first row four of the five custom tags are refused, for a reserved key, a quote, a key
  // that is no placeholder and a parent element, so "{app}" alone is marked. The last two rows
  // differ in where the landmark is missing: on the caller's tag it removes that key and leaves
  // the copy nothing to take, while on the copy it leaves "{app}" and its mark in place.
  const struct {
    const char* what;
    std::string detections;
    tag_map custom;
    std::set<std::string> from_caller;
  } cases[] = {
      {"custom tags that stay",
       "[]",
       {{"{app}", "Y"},
        {"{backend_root}", "X"},
        {"{quoted}", "a\"b"},
        {"/first.msi", "Y"},
        {"{dots}", "a/.."}},
       {"{app}"}},
      {"a detection of the manifest's own", R"([{"tag": "app", "filePath": "C:\\Apps\\App"}])", {}, {}},
      {"a detection that settles a caller's tag",
       R"([{"tag": "app", "filePath": "C:\\Nowhere", "landmarkFiles": ["app.exe"], "pathAppend": "plugins"}])",
       {{"{app}", app_text}},
       {"{app}"}},
      {"a copy of a caller's tag",
       R"([{"tag": "copy", "anotherTag": "app"}])",
       {{"{app}", app_text}},
       {"{app}", "{copy}"}},
      {"a copy of a detected tag",
       R"([{"tag": "app", "filePath": "C:\\Apps\\App"}, {"tag": "copy", "anotherTag": "app"}])",
       {},
       {}},
      {"a caller's tag whose landmark is missing, and a copy of it",
       R"([{"tag": "app", "landmarkFiles": ["missing.exe"]}, {"tag": "copy", "anotherTag": "app"}])",
       {{"{app}", app_text}},
       {}},
      {"a copy whose landmark is missing",
       R"([{"tag": "copy", "anotherTag": "app", "landmarkFiles": ["missing"]}])",
       {{"{app}", app_text}},
       {"{app}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const install_tags tags = detect_with_marks(R"({"detection": )" + c.detections + "}", c.custom);
    // Compares whole sets, so a mark too many fails just as a missing one does.
    EXPECT_EQ(tags.from_caller, c.from_caller);
    // Every marked key must exist in the map. Code that removes a key has to remove its mark with
    // it, or this count is 0.
    for (const auto& key : tags.from_caller) EXPECT_EQ(tags.map.count(key), 1u) << key;
  }
}

// A path that cannot be examined is not the same as one that is missing: a missing folder just
// drops the key, while this error has to come out of the detection as an exception.
TEST_F(DetectionTagsTest, AFailingExistenceTestReachesTheCaller) {
  // A link to itself cannot be examined (ELOOP).
  fs::create_symlink("loop", root_ / "loop");
  EXPECT_THROW(detect(R"({"detection": [{"tag": "app", "filePath": "C:\\loop\\x"}]})"),
               norv::filesystem::filesystem_error);
}

}  // namespace
}  // namespace norv::installer::test

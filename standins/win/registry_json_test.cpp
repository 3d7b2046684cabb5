/*
 * Checks the JSON import and export against a registry in a temporary system root, both through
 * direct calls and through the command-line tool. Most cases import a document and compare the
 * export with it; the refusal cases also export a neighbouring key to prove that nothing was
 * written. The exception type matters throughout: invalid_argument means the document was refused,
 * runtime_error that a registry call failed.
 */
#include "standins/registry_json.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "standins/identity.h"
#include "testing/temp_system_root.h"

namespace {

using standins::registry_json::export_json;
using standins::registry_json::import_json;

class RegistryJson : public testing_support::SystemRootTest {};

// Uses one value of each form, including the default value "", a character outside the basic
// plane, the largest dword and qword, and binary data with a type of its own.
TEST_F(RegistryJson, EveryValueFormRoundTrips) {
  const auto document = nlohmann::json::parse(R"({
    "HKLM\\SOFTWARE\\Fixture": {
      "": {"sz": "default"},
      "Text": {"sz": "grüß \ud83d\ude00"},
      "Path": {"expand_sz": "%ProgramFiles%\\X"},
      "List": {"multi_sz": ["a", "bc"]},
      "Number": {"dword": 4294967295},
      "Big": {"qword": 18446744073709551615},
      "Blob": {"binary": "00ff10"},
      "Odd": {"binary": "0102", "type": 8}
    },
    "HKLM\\SOFTWARE\\Fixture\\Empty": {}
  })");
  import_json(document);
  // The export is flat, so the subkey Empty must appear as its own entry beside its parent for the
  // two documents to be equal.
  EXPECT_EQ(export_json("HKLM\\SOFTWARE\\Fixture"), document);
  // Long hive names and other hives reach the same keys.
  EXPECT_EQ(export_json("HKEY_LOCAL_MACHINE\\SOFTWARE\\Fixture\\Empty").begin().value(),
            nlohmann::json::object());
  // Written through the current user's hive and read back under that user's SID in HKU, so both
  // paths must reach one key. The 1 is a signed int here, unlike the parsed numbers above.
  import_json({{"HKCU\\Software\\Mine", {{"V", {{"dword", 1}}}}}});
  EXPECT_EQ(export_json("HKU\\S-1-5-21-1000-1000-1000-1001\\Software\\Mine").begin().value(),
            nlohmann::json::parse(R"({"V": {"dword": 1}})"));
}

TEST_F(RegistryJson, BadDocumentsAreRefused) {
  EXPECT_THROW(import_json({{"HKXX\\A", nlohmann::json::object()}}), std::invalid_argument);
  EXPECT_THROW(import_json({{"HKLM\\A", {{"V", {{"float", 1}}}}}}), std::invalid_argument);
  // The path is well formed but the key does not exist, hence runtime_error.
  EXPECT_THROW(export_json("HKLM\\Missing"), std::runtime_error);
  // The document is valid, so the failure must come from the registry refusing this account. The
  // account is reset afterwards to keep it from affecting later calls on this thread.
  standins::set_thread_account("bob");
  EXPECT_THROW(import_json({{"HKLM\\SOFTWARE\\X", nlohmann::json::object()}}), std::runtime_error);
  standins::set_thread_account(std::nullopt);
}

// Each bad value is placed in a document next to a good key, which must not exist afterwards.
TEST_F(RegistryJson, MalformedValuesAreRefusedAndNothingIsImported) {
  // Nested far deeper than describe() is willing to dump, so building the error text must not
  // recurse through it.
  const std::string deep = std::string(10000, '[') + "0" + std::string(10000, ']');
  // clang-format off
  const std::string cases[] = {
      R"({"dword": 4294967296})", R"({"dword": -1})", R"({"dword": 1e20})", R"({"dword": 1.5})",
      R"({"dword": "7"})", R"({"qword": 18446744073709551616})", R"({"qword": -1})", R"({"qword": 1e20})",
      R"({"sz": 5})", R"({"expand_sz": null})", R"({"multi_sz": "a"})", R"({"multi_sz": ["a", 1]})",
      R"({"binary": "-1+f0x1g"})", R"({"binary": "0g"})", R"({"binary": " 1"})", R"({"binary": "abc"})",
      R"({"binary": 12})", R"({"binary": "00", "type": -3})", R"({"binary": "00", "type": 4294967296})",
      R"({"binary": "00", "type": "3"})", R"({"float": 1})", "[1]", R"({"nested": )" + deep + "}", deep};
  // clang-format on

  for (const auto& value : cases) {
    // Moved, never copied: copying a deeply nested value recurses as deep as it nests.
    auto parsed = nlohmann::json::parse(value);
    nlohmann::json document = nlohmann::json::object();
    // Object members are visited in name order, so First is converted before Second is refused. An
    // import that wrote as it went would leave First behind.
    document["HKLM\\SOFTWARE\\First"] = {{"Good", {{"dword", 1}}}};
    document["HKLM\\SOFTWARE\\Second"] = nlohmann::json::object();
    document["HKLM\\SOFTWARE\\Second"]["Bad"] = std::move(parsed);
    // The text is cut because the deep cases are over 20000 characters long.
    EXPECT_THROW(import_json(document), std::invalid_argument) << value.substr(0, 60);
    EXPECT_THROW(export_json("HKLM\\SOFTWARE\\First"), std::runtime_error) << value.substr(0, 60);
  }
  // Keys whose values are not an object, and names that are not UTF-8.
  EXPECT_THROW(import_json({{"HKLM\\SOFTWARE\\First", 3}}), std::invalid_argument);
  // A lone 0xFF byte is never valid UTF-8, so converting the value's name is what fails.
  EXPECT_THROW(import_json({{"HKLM\\SOFTWARE\\First", {{"\xFF", {{"dword", 1}}}}}}), std::invalid_argument);
  // The limits themselves are fine.
  import_json(nlohmann::json::parse(
      R"({"HKLM\\SOFTWARE\\Limits": {"D": {"dword": 4294967295}, "Q": {"qword": 18446744073709551615},
          "Z": {"dword": 0}, "B": {"binary": "00FFaB"}}})"));
  // Mixed-case digits are accepted and come back in lower case.
  EXPECT_EQ(export_json("HKLM\\SOFTWARE\\Limits").begin().value()["B"],
            nlohmann::json({{"binary", "00ffab"}}));
}

// The good key comes first in each text, so a partial import would be noticed.
TEST_F(RegistryJson, TextImportRefusesWhatIsNotJsonWithinTheBoundAndImportsNothing) {
  const std::string good = R"("HKLM\\SOFTWARE\\First": {"Good": {"dword": 1}})";
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"a value one level over the limit",
       "{" + good + R"(, "HKLM\\SOFTWARE\\Second": {"Bad": )" + std::string(63, '[') + std::string(63, ']') +
           "}}",
       "the registry document is not JSON: nesting deeper than 64 levels"},
      {"a number beyond a double", "{" + good + R"(, "HKLM\\SOFTWARE\\Second": {"Bad": {"qword": 1e999}}})",
       "the registry document is not JSON: [json.exception.out_of_range.406]"},
      {"an array where the document's object belongs", "[{" + good + "}]",
       "the registry document must be an object"},
  };
  for (const auto& c : cases) {
    std::string refused;
    try {
      standins::registry_json::import_text(c.text);
    } catch (const std::invalid_argument& error) {
      refused = error.what();
    }
    // Compares only the beginning, as the parser may add details. If nothing was thrown, the text
    // is empty and the check fails too.
    EXPECT_EQ(refused.rfind(c.reason, 0), 0u) << c.what << ": " << refused;
    EXPECT_THROW(export_json("HKLM\\SOFTWARE\\First"), std::runtime_error) << c.what;
  }
  // The same key imports once the bad part is gone, so the refusals above were not caused by it.
  standins::registry_json::import_text("{" + good + "}");
  EXPECT_EQ(export_json("HKLM\\SOFTWARE\\First").begin().value(),
            nlohmann::json::parse(R"({"Good": {"dword": 1}})"));
}

// The arguments pass through a shell, so key paths need single quotes to keep their backslashes.
// Error output is merged into the returned text. The status is the one from pclose, 0 for success,
// or -1 when the pipe could not be opened.
std::string run_tool(const std::string& arguments, int* status) {
  std::string output;
  FILE* pipe = popen((std::string(STANDIN_REG) + " " + arguments + " 2>&1").c_str(), "r");
  char chunk[256];
  while (pipe && fgets(chunk, sizeof chunk, pipe)) output += chunk;
  *status = pipe ? pclose(pipe) : -1;
  return output;
}

// The tool runs as a separate process, so matching results show that both sides use the same
// stored registry and the same JSON form.
TEST_F(RegistryJson, ToolWritesWhatThisProcessReads) {
  int status = 0;
  run_tool("set 'HKLM\\SOFTWARE\\Tool' Count dword 7", &status);
  EXPECT_EQ(status, 0);
  run_tool("set 'HKLM\\SOFTWARE\\Tool' Name sz 'a b'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(export_json("HKLM\\SOFTWARE\\Tool").begin().value(),
            nlohmann::json::parse(R"({"Count": {"dword": 7}, "Name": {"sz": "a b"}})"));

  import_json({{"HKLM\\SOFTWARE\\Tool\\Sub", {{"X", {{"qword", 5}}}}}});
  // This parses only if the tool prints nothing but the document, since its error output would
  // land in the same text.
  const auto exported = nlohmann::json::parse(run_tool("export 'HKLM\\SOFTWARE\\Tool'", &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(exported, export_json("HKLM\\SOFTWARE\\Tool"));

  // Another account may not write here; the later check that Count is still 7 covers this command
  // and the malformed numbers below.
  run_tool("--as bob set 'HKLM\\SOFTWARE\\Tool' Count dword 8", &status);
  EXPECT_NE(status, 0);
  // Numbers are read strictly: no sign, no trailing text, nothing out of range.
  for (const char* refused :
       {"dword -1", "dword 4294967296", "dword 7x", "qword -1", "qword 0x1g", "dword ''"}) {
    run_tool(std::string("set 'HKLM\\SOFTWARE\\Tool' Count ") + refused, &status);
    EXPECT_NE(status, 0) << refused;
  }
  // Hex is accepted with a 0x prefix, up to the full 64 bits.
  run_tool("set 'HKLM\\SOFTWARE\\Tool' Big qword 0xFFFFFFFFFFFFFFFF", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(export_json("HKLM\\SOFTWARE\\Tool").begin().value()["Big"],
            nlohmann::json::parse(R"({"qword": 18446744073709551615})"));
  EXPECT_EQ(export_json("HKLM\\SOFTWARE\\Tool").begin().value()["Count"], nlohmann::json({{"dword", 7}}));
  run_tool("delete 'HKLM\\SOFTWARE\\Tool' Big", &status);
  EXPECT_EQ(status, 0);
  run_tool("delete 'HKLM\\SOFTWARE\\Tool' Count", &status);
  EXPECT_EQ(status, 0);
  // Deleting the key also removes its subkey Sub and the value Name, which was never deleted
  // separately.
  run_tool("delete 'HKLM\\SOFTWARE\\Tool'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_THROW(export_json("HKLM\\SOFTWARE\\Tool\\Sub"), std::runtime_error);
}

}  // namespace

// The supported-devices data builder over real depot folders: root files of every form, the merge
// of plain and packed sub-files, and the capsule-file callback.

#include "updates/npi_data_builder.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "updates/depot_test_support.h"

namespace norv::resource_access {
namespace {

namespace fixture = testing_support::capsule_fixture;
using code = google::protobuf::util::StatusCode;
using norv::util::pipeline_uri;

// The address the builds start from. Tests rewrite the file behind it to change what is listed.
const pipeline_uri kRoot("pipeline://d1/data/devices.json");

class NpiDataBuilder : public testing::DepotTest {
 protected:
  // The builder can be neither copied nor moved; returning it works because the object is
  // constructed directly in the caller's variable.
  npi_data_builder make() const { return npi_data_builder(storage_, depot_folder()); }

  testing_support::LogCapture log_;
};

TEST_F(NpiDataBuilder, AFreshBuilderHasNothingAndSaysWhy) {
  const npi_data_builder builder = make();
  EXPECT_EQ(builder.get_status().code(), code::kUnavailable);
  // This call also logs the warning checked next, so it has to come first.
  EXPECT_EQ(builder.get_result_string(), "");
  EXPECT_TRUE(log_.contains(spdlog::level::warn,
                            "get_result_string failed due to an error status: Not initialized yet with "
                            "proto_from_sub_json_files or proto_from_root_json_file calls"));
}

TEST_F(NpiDataBuilder, RootFilesAndTheirOutcomes) {
  // Rows with `built` false keep the text of the earlier build; rows with `built` true replace it,
  // even when the list is empty. In the last row two sub-files fail: the parse error of bad.json
  // overwrites the status set for none.json, and the success of a.json afterwards does not clear
  // it.
  const struct {
    const char* why;
    const char* root;  // nullptr: no root file
    bool built;
    code status;
    const char* message;  // the status message's beginning
    const char* result;   // after a first build that gave "{"kept":1}"
  } cases[] = {
      {"no root", nullptr, false, code::kNotFound, "File doesn't exist", R"({"kept":1})"},
      {"files an object", R"({"files": {"a": "pipeline://d1/data/a.json"}})", false, code::kUnavailable,
       "Wrong JSON schema", R"({"kept":1})"},
      {"a root array", R"(["pipeline://d1/data/a.json"])", false, code::kUnavailable, "Wrong JSON schema",
       R"({"kept":1})"},
      {"no files", R"({"other": []})", false, code::kUnavailable, "Wrong JSON schema", R"({"kept":1})"},
      {"invalid JSON", R"({"files": [)", false, code::kUnavailable, "Unexpected error reading root json: ",
       R"({"kept":1})"},
      {"empty root", "", false, code::kUnavailable, "Error reading root json: File is empty data/devices.json",
       R"({"kept":1})"},
      {"an empty list", R"({"files": []})", true, code::kOk, "", "{}"},
      {"a number among the addresses", R"({"files": ["pipeline://d1/data/a.json", 7, "pipeline://d1/data/b.json"]})",
       true, code::kDataLoss, "One entry in the top-level json array is not a string", R"({"a":1,"b":2})"},
      {"another depot's name", R"({"files": ["pipeline://elsewhere/data/a.json"]})", true, code::kOk, "",
       R"({"a":1})"},
      {"an empty sub-file", R"({"files": ["pipeline://d1/data/empty.json", "pipeline://d1/data/b.json"]})", true,
       code::kDataLoss, "File is empty data/empty.json", R"({"b":2})"},
      {"a packed sub-file that decodes to nothing",
       R"({"files": ["pipeline://d1/data/b.json", "pipeline://d1/data/hollow.json"]})", true, code::kDataLoss,
       "One sub-file could not be opened or is empty: ", R"({"b":2})"},
      {"a missing and an invalid sub-file",
       R"({"files": ["pipeline://d1/data/none.json", "pipeline://d1/data/bad.json", "pipeline://d1/data/a.json"]})",
       true, code::kDataLoss, "[json.exception.parse_error", R"({"a":1})"},
  };
  put("data/kept.json", R"({"kept": 1})");
  put("data/a.json", R"({"a": 1})");
  put("data/b.json", R"({"b": 2})");
  put("data/empty.json", "");
  put("data/bad.json", "{");
  // Not empty on disk, so the read succeeds with no text and the builder's own empty check
  // answers. data/empty.json fails earlier, inside depot_file, with another message.
  put_packed("data/hollow.json", "");
  for (const auto& c : cases) {
    // A new builder per row, so no status or result carries over from the row before.
    npi_data_builder builder = make();
    put("data/devices.json", R"({"files": ["pipeline://d1/data/kept.json"]})");
    // Leaves {"kept":1} as the known earlier result. Without it the later check for an unchanged
    // result would prove nothing, hence ASSERT.
    ASSERT_TRUE(builder.proto_from_root_json_file(kRoot));
    if (c.root) {
      // The same builder must see the change: the root is read anew in each build.
      put("data/devices.json", c.root);
    } else {
      std::filesystem::remove(depot() / "data/devices.json");
    }
    EXPECT_EQ(builder.proto_from_root_json_file(kRoot), c.built) << c.why;
    EXPECT_EQ(builder.get_status().code(), c.status) << c.why;
    // rfind from position 0 can match only at the start, so this is a prefix test. An empty
    // message matches anything, which leaves the OK rows to the code check above.
    EXPECT_EQ(std::string(builder.get_status().message()).rfind(c.message, 0), 0u)
        << c.why << ": " << builder.get_status().message();
    EXPECT_EQ(builder.get_result_string(), c.result) << c.why;
  }
}

TEST_F(NpiDataBuilder, SubFilesMergeInListOrder) {
  const struct {
    const char* why;
    std::vector<std::string> sub_files;
    const char* result;
  } cases[] = {
      {"arrays extend, null removes, objects merge",
       {R"({"a": [1], "b": {"x": 1, "y": 2}})", R"({"a": [2], "b": {"y": null, "z": 3}})"},
       R"({"a":[1,2],"b":{"x":1,"z":3}})"},
      {"a number replaces the document, an object turns it back", {"5", R"({"n": "\u00e9"})"}, "{\"n\":\"\xC3\xA9\"}"},
      {"a lone number", {R"({"a": 1})", "5"}, "5"},
      {"an array replaces an object, a scalar replaces an array", {R"({"a": {"x": 1}})", R"({"a": [1]})", R"({"a": true})"},
       R"({"a":true})"},
      {"null members of a new object are not added", {R"({"a": null, "b": {"c": null}})"}, R"({"b":{}})"},
  };
  for (const auto& c : cases) {
    std::string root = R"({"files": [)";
    for (std::size_t i = 0; i < c.sub_files.size(); ++i) {
      const std::string name = "data/part" + std::to_string(i) + ".json";
      // Part files left by a longer earlier row stay on disk but are not listed, so they are not
      // read.
      put(name, c.sub_files[i]);
      root.append(i ? ", " : "").append("\"pipeline://d1/").append(name).append("\"");
    }
    put("data/devices.json", root.append("]}"));
    npi_data_builder builder = make();
    ASSERT_TRUE(builder.proto_from_root_json_file(kRoot)) << c.why;
    // Removing members and changing a value's type are ordinary merges and must leave the status
    // OK.
    EXPECT_TRUE(builder.get_status().ok()) << c.why << ": " << builder.get_status().message();
    EXPECT_EQ(builder.get_result_string(), c.result) << c.why;
  }
}

TEST_F(NpiDataBuilder, DocumentsNestedTooDeepOrOutOfRangeAreRefused) {
  // The object counts as a level too: 1 + 64 arrays makes 65, one more than allowed.
  const std::string too_deep = R"({"devices": )" + std::string(64, '[') + std::string(64, ']') + "}";
  // Deep enough to exhaust the stack of a parser that recurses per level, so the refusal has to
  // come before the nesting is followed down.
  const std::string stack_breaking = std::string(100000, '[') + std::string(100000, ']');
  // Correct JSON grammar, but the largest double is about 1.8e308, so the JSON library raises its
  // out-of-range error.
  const std::string out_of_range = R"({"devices": [1e999]})";
  // Valid JSON that parses, so it fails on the schema check and not as a parse error.
  const std::string wrong_type = R"("pipeline://d1/data/a.json")";
  // An empty `root` selects the good root, which lists a.json and then second.json. In the rows
  // with a bad root second.json is written empty but not reached, because the build ends at the
  // root.
  const struct {
    const char* why;
    std::string root;
    std::string sub_file;  // the second of two sub-files when the root is the good one
    bool built;
    code status;
    const char* message;
  } cases[] = {
      {"a root one level too deep", too_deep, "", false, code::kUnavailable,
       "Unexpected error reading root json: nesting deeper than 64 levels"},
      {"a stack-breaking root", stack_breaking, "", false, code::kUnavailable,
       "Unexpected error reading root json: nesting deeper than 64 levels"},
      {"a root with a number beyond a double", out_of_range, "", false, code::kUnavailable,
       "Unexpected error reading root json: [json.exception.out_of_range.406]"},
      {"a root that is a string", wrong_type, "", false, code::kUnavailable, "Wrong JSON schema"},
      {"a sub-file one level too deep", "", too_deep, true, code::kDataLoss, "nesting deeper than 64 levels"},
      {"a stack-breaking sub-file", "", stack_breaking, true, code::kDataLoss,
       "nesting deeper than 64 levels"},
      {"a sub-file with a number beyond a double", "", out_of_range, true, code::kDataLoss,
       "[json.exception.out_of_range.406]"},
  };
  put("data/a.json", R"({"a": 1})");
  const auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(depot()))
      names.push_back(entry.path().lexically_relative(depot()).string());
    // The order of directory iteration is unspecified; sorting makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const auto& c : cases) {
    put("data/second.json", c.sub_file);
    put("data/devices.json",
        c.root.empty() ? R"({"files": ["pipeline://d1/data/a.json", "pipeline://d1/data/second.json"]})"
                       : c.root);
    // Taken after the inputs are written, so that only what the build itself does could change the
    // listing.
    const auto before = listed();
    npi_data_builder builder = make();
    EXPECT_EQ(builder.proto_from_root_json_file(kRoot), c.built) << c.why;
    EXPECT_EQ(builder.get_status().code(), c.status) << c.why;
    EXPECT_EQ(std::string(builder.get_status().message()).rfind(c.message, 0), 0u)
        << c.why << ": " << builder.get_status().message();
    // A fresh builder whose root was refused has no text to compare. When built, a.json was merged
    // first and must survive the failure of the file after it.
    if (c.built) {
      EXPECT_EQ(builder.get_result_string(), R"({"a":1})") << c.why << ": the refused sub-file adds nothing";
    }
    EXPECT_EQ(listed(), before) << c.why << ": nothing is written into the depot";
  }
}

TEST_F(NpiDataBuilder, PackedSubFilesGoThroughTheCallbackFirst) {
  // The four sub-files take four ways through the builder: copied plain, decoded and accepted,
  // skipped for a missing key, and decoded but refused by the callback.
  put("data/devices.json",
      R"({"files": ["pipeline://d1/data/plain.json", "pipeline://d1/data/packed.json",
                    "pipeline://d1/data/locked.json", "pipeline://d1/data/refused.json"]})");
  put("data/plain.json", R"({"devices": ["plain"]})");
  put_packed("data/packed.json", R"({"devices": ["packed"]})");
  // Encrypted with k9, which the storage lacks, so the read raises before there is any text for
  // the callback.
  put_packed("data/locked.json", R"({"devices": ["locked"]})", fixture::content_key{"k9", std::string(16, 'k')});
  put_packed("data/refused.json", R"({"devices": ["refused"]})");

  // The callback holds a reference to this list; declared before the builder, it also outlives it.
  std::vector<std::string> seen;
  npi_data_builder builder = make();
  builder.set_capsule_file_callback(
      [&](npi_data_builder::storage_ptr storage, const std::string& folder, const std::string& content) {
        EXPECT_EQ(storage.get(), storage_.get());
        EXPECT_EQ(folder, depot_folder());
        // Recorded before the throw below, so the refused text is in the list as well.
        seen.push_back(content);
        // Runs while the builder's lock is held. The exception's text becomes the status message
        // unchanged.
        if (content.find("refused") != std::string::npos) throw std::runtime_error("Invalid NPIs formatting");
      });
  ASSERT_TRUE(builder.proto_from_root_json_file(kRoot));
  // The plain file is missing here because it was no capsule file, the locked one because it was
  // never decoded.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"devices": ["packed"]})", R"({"devices": ["refused"]})"}));
  // The refused sub-file never reached the merge: the callback ran before it.
  EXPECT_EQ(builder.get_result_string(), R"({"devices":["plain","packed"]})");
  // The locked file comes before the refused one in the list and sets no status, so the status
  // tells of the refusal alone.
  EXPECT_EQ(builder.get_status().code(), code::kDataLoss);
  EXPECT_EQ(builder.get_status().message(), "Invalid NPIs formatting");
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "No access key for a file data/locked.json. Key k9 not found\n"));

  std::filesystem::remove(depot() / "data/refused.json");
  // A second build on the same builder, with the callback still set. The DATA_LOSS status and the
  // two devices of the first build must both be gone: a build starts over and does not add to the
  // last result.
  put("data/devices.json", R"({"files": ["pipeline://d1/data/locked.json", "pipeline://d1/data/packed.json"]})");
  ASSERT_TRUE(builder.proto_from_root_json_file(kRoot));
  EXPECT_TRUE(builder.get_status().ok()) << "a missing key only skips its sub-file";
  EXPECT_EQ(builder.get_result_string(), R"({"devices":["packed"]})");
}

}  // namespace
}  // namespace norv::resource_access

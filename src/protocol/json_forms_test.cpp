// The stored JSON forms of the update and install records: the written form (camel-case names,
// enums by name, defaults printed, 64-bit numbers as strings) and the read form (both name styles,
// enums by exact name or number, unknown members skipped or refused as the caller asks).

#include "protocol/json_forms.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "norv/common_protocol/updates.pb.h"
#include "protocol/schema_test_support.h"

namespace {

namespace pb = google::protobuf;
using norv::protocol::json::FromJson;
using norv::protocol::json::Layout;
using norv::protocol::json::ToJson;
using norv::protocol::json::UnknownMembers;
using protocol_testing::NewMessage;

// Builds a record from text format; "updates.Key" is looked up as "norv.protocol.updates.Key".
// Text that does not parse throws, so a mistyped table row cannot be compared as a half-filled
// record.
std::unique_ptr<pb::Message> FromText(const std::string& type, const std::string& text) {
  auto record = NewMessage("norv.protocol." + type);
  if (!pb::TextFormat::ParseFromString(text, record.get())) throw std::invalid_argument(text);
  return record;
}

// Checked in both directions: text must print as json, and json must read back to the same record.
struct WrittenJson {
  const char* type;  // full name, relative to "norv.protocol."
  // Rows can differ in presence alone. installer.ConnectionWaitCheck with no text prints no
  // withFeatureFlag, while with_feature_flag: "" prints it as "", because that field knows whether
  // it was set.
  const char* text;  // the record in protobuf text format
  // Compared as one string, so member order counts and follows the schema: the
  // installer.Installation row sets extensions before files and still expects files first. 64-bit
  // numbers are quoted, as in "downloadSize":"5" beside the unquoted "percent":0.
  const char* json;  // its compact written form
};

// clang-format off
const WrittenJson kWritten[] = {
    {"updates.PeriodicCheck", "",
     R"({"checkPeriodically":false,"intervalInSeconds":0,"nextCheckDueDate":"","downloadAutomatically":false,"nextCheckDueTimestamp":""})"},
    {"updates.Key", R"(name: "k" last_modified: 18446744073709551615)",
     R"({"name":"k","version":0,"lastModified":"18446744073709551615","key":""})"},
    {"updates.Depot.Info", "state: SIGNATURE_PRESENT",
     R"({"name":"","state":"SIGNATURE_PRESENT","localFolder":"","buildId":"","files":[]})"},
    {"updates.Depot.Reinstall", R"(custom_tags { key: "k" value: "v" })",
     R"({"name":"","buildId":"","customTags":{"k":"v"},"fileGroups":[],"skipLaunchables":false})"},
    {"updates.Status", "progress { download_size: 5 }",
     R"({"state":"INVALID","progress":{"percent":0,"rate":0,"downloadSize":"5","expectedSize":"0","type":"DOWNLOAD"},"errorCode":0,"errorMessage":"","retryCountdown":0})"},
    {"updates.ContentRequest", R"(content: "ab")",
     R"({"type":"FILE","pipelineUrl":"","localUrl":"","content":"YWI="})"},
    {"updates.FeatureConditions", "flag_must_be_enabled { default: true } platform_only: win",
     R"({"flagMustBeEnabled":{"flag":"","default":true},"platformOnly":"win"})"},
    {"depot_extensions.ExtensionState", "state: 9", R"({"state":9,"error":""})"},
    {"depot_extensions.ExtensionInstall", "extension {} state {}",
     R"({"extension":{"name":"","version":"","autoInstall":false},"state":{"state":"INVALID_EXTENSION_STATE","error":""}})"},
    {"installer.Installation", R"(extensions { key: "main" value { extensions {} } } files { path: "p" register_library: true })",
     R"({"files":[{"path":"p","sha256":"","registerLibrary":true}],"folders":[],"services":[],"drivers":[],"shortcuts":[],)"
     R"("renamedItems":[],"autostartables":[],"uninstallCommands":[],"extensions":{"main":{"extensions":[{}]}}})"},
    {"installer.Installer.Launchable", "conditional_mask: 40 type: FRONTEND",
     R"({"service":"","asAgent":false,"asConsoleUser":false,"asKernel":false,"displayName":"","autostart":false,)"
     R"("registerPath":"","deferred":false,"conditionalMask":40,"type":"FRONTEND","alias":""})"},
    {"installer.ConnectionWaitCheck", "", R"({"identifier":"","withinSeconds":0})"},
    {"installer.ConnectionWaitCheck", R"(with_feature_flag: "")", R"({"identifier":"","withinSeconds":0,"withFeatureFlag":""})"},
};
// clang-format on

TEST(WrittenJsonForm, PrintsTheStoredFormAndReadsItBack) {
  for (const WrittenJson& c : kWritten) {
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    const auto record = FromText(c.type, c.text);
    EXPECT_EQ(ToJson(*record, Layout::compact), c.json);

    // The descriptor already gives the full name, so no prefix is added.
    auto read = NewMessage(record->GetDescriptor()->full_name());
    // Rejecting unknown members also proves that each printed name is one the reader accepts.
    // ASSERT ends the test at the first row that fails.
    ASSERT_TRUE(FromJson(c.json, *read, UnknownMembers::reject));
    // The JSON spells out defaults the text never set, such as "version":0. A plain field at zero
    // counts as unset again after reading, so both dumps still agree.
    EXPECT_EQ(read->DebugString(), record->DebugString());
  }
}

// Checked in one direction, because several spellings lead to one record: "ANY_INSTALL" and 49
// give the same conditional mask, and auto_install and autoInstall the same field.
struct ReadJson {
  const char* type;
  const char* json;  // text in the read form
  // The row with conditional_mask: 40 shows that a number without an enum name is kept as it is.
  const char* text;  // the record it must give, in protobuf text format
};

// clang-format off
const ReadJson kRead[] = {
    {"depot_extensions.Extension", R"({"autoInstall": true})", "auto_install: true"},
    {"depot_extensions.Extension", R"({"auto_install": true})", "auto_install: true"},
    {"depot_extensions.DepotExecutable", R"({"pipeline_uri": "pipeline://a", "arguments": ["x", ""]})",
     R"(pipeline_uri: "pipeline://a" arguments: "x" arguments: "")"},
    {"installer.Installer.Launchable", R"({"conditionalMask": "ANY_INSTALL"})", "conditional_mask: ANY_INSTALL"},
    {"installer.Installer.Launchable", R"({"conditional_mask": 49})", "conditional_mask: ANY_INSTALL"},
    {"installer.Installer.Launchable", R"({"conditionalMask": 40})", "conditional_mask: 40"},
    {"installer.Installer.Detection", R"({"another_tag": "", "tag": "t"})", R"(another_tag: "" tag: "t")"},
    {"manifest.Manifest", R"({"release_notes": {"content": "x"}})", R"(release_notes { content: "x" })"},
    {"manifest.Manifest", R"({"releaseNotes": {"content": "x"}})", R"(release_notes { content: "x" })"},
    {"manifest.Manifest", R"({"devices": [{"model_id": "m", "resources": [{}, {"key": "k"}]}]})",
     R"(devices { model_id: "m" resources {} resources { key: "k" } })"},
    {"updates.Depot", R"({"size": "18446744073709551615", "state": 10})", "size: 18446744073709551615 state: SIGNATURE_PRESENT"},
    {"updates.Depot", R"({"size": 7, "depends_on": ["a"]})", R"(size: 7 depends_on: "a")"},
};
// clang-format on

TEST(ReadJsonForm, AcceptsBothNameStylesAndEnumNumbers) {
  for (const ReadJson& c : kRead) {
    SCOPED_TRACE(std::string(c.type) + " " + c.json);
    const auto expected = FromText(c.type, c.text);
    auto read = NewMessage(expected->GetDescriptor()->full_name());
    ASSERT_TRUE(FromJson(c.json, *read, UnknownMembers::reject));
    EXPECT_EQ(read->DebugString(), expected->DebugString());
  }
}

TEST(ReadJsonForm, UnknownMembersAreRefusedOrSkippedAsAsked) {
  norv::protocol::updates::Channel channel;
  channel.set_name("kept");
  std::string error;
  EXPECT_FALSE(FromJson(R"({"name": "x", "colour": 1})", channel, UnknownMembers::reject, &error));
  // The wording comes from the protobuf library, so the test asks just for some text.
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(channel.name(), "kept");  // a failed read leaves the record as it was

  // The same text with one more member behind the unknown one: accessGroups arriving shows that
  // reading goes on after the skipped colour.
  ASSERT_TRUE(
      FromJson(R"({"name": "x", "colour": 1, "accessGroups": ["g"]})", channel, UnknownMembers::skip));
  // The new name replaces the old content, since FromJson swaps in a freshly parsed record.
  EXPECT_EQ(channel.name(), "x");
  ASSERT_EQ(channel.access_groups_size(), 1);
}

TEST(ReadJsonForm, EnumNamesMatchExactly) {
  norv::protocol::updates::Depot depot;
  // StoredParseOptions turns case-insensitive enum matching off, so the lower-case name matches
  // nothing and, with reject, fails the whole text.
  EXPECT_FALSE(FromJson(R"({"state": "present"})", depot, UnknownMembers::reject));
  // When unknown members are skipped, an unknown enum name is skipped too: the field stays zero.
  ASSERT_TRUE(FromJson(R"({"state": "present", "name": "d"})", depot, UnknownMembers::skip));
  // INVALID is what an unset state reads as, so after a tolerant read it can also mean that the
  // text held a name this schema does not know.
  EXPECT_EQ(depot.state(), norv::protocol::updates::Depot::INVALID);
  EXPECT_EQ(depot.name(), "d");
}

TEST(WrittenJsonForm, IndentedLayoutAddsWhitespaceOnly) {
  norv::protocol::updates::EnableUpdate update;
  update.set_enabled(true);
  const std::string indented = ToJson(update, Layout::indented);
  EXPECT_NE(indented, ToJson(update, Layout::compact));
  EXPECT_NE(indented.find('\n'), std::string::npos);
  norv::protocol::updates::EnableUpdate read;
  // Layout affects writing alone; there is one reader for both forms, and it ignores whitespace
  // between members.
  ASSERT_TRUE(FromJson(indented, read, UnknownMembers::reject));
  EXPECT_TRUE(read.enabled());
  // Printed as false although never set, and read back as false.
  EXPECT_FALSE(read.reset_to_defaults());
}

}  // namespace

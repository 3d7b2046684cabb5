// Reading a depot's manifest file: missing, empty, invalid and well-formed files, and the
// tolerance for members the schema does not know.

#include "protocol/manifest_reader.h"

#include <gtest/gtest.h>

#include "testing/temp_system_root.h"

namespace {

using norv::protocol::manifest::ManifestOutcome;
using norv::protocol::manifest::ReadManifestFile;

// Read writes the text under the test's root_ and loads it from the path write_file returns; a
// test that does not call it finds no file.
class ManifestReaderTest : public testing_support::SystemRootTest {
 protected:
  norv::protocol::manifest::LoadedManifest Read(const std::string& text) {
    return ReadManifestFile(root_.write_file("depot/manifest.json", text));
  }
};

TEST_F(ManifestReaderTest, MissingFileGivesAnEmptyManifest) {
  const auto loaded = ReadManifestFile(root_ / "depot/manifest.json");
  EXPECT_EQ(loaded.outcome, ManifestOutcome::missing);
  EXPECT_FALSE(loaded.manifest.has_installer());
  // A size of 0 says that no field at all is set, which the check of one section cannot.
  EXPECT_EQ(loaded.manifest.ByteSizeLong(), 0u);
}

TEST_F(ManifestReaderTest, EmptyFileGivesAnEmptyManifest) {
  const auto loaded = Read("");
  EXPECT_EQ(loaded.outcome, ManifestOutcome::empty);
  EXPECT_EQ(loaded.manifest.ByteSizeLong(), 0u);
}

TEST_F(ManifestReaderTest, InvalidTextLeavesTheManifestEmpty) {
  // The first two texts are not JSON. The others hold a value of the wrong type, which skipping
  // unknown members does not excuse. The last also carries a valid releaseNotes, so the size of 0
  // below shows that nothing is kept from a text that fails in part.
  for (const char* text : {"{", "not json", R"({"installer": {"files": [{"source": 5}]}})",
                           R"({"installer": [], "releaseNotes": {"content": "x"}})"}) {
    SCOPED_TRACE(text);
    const auto loaded = Read(text);
    EXPECT_EQ(loaded.outcome, ManifestOutcome::invalid);
    EXPECT_FALSE(loaded.error.empty());
    EXPECT_EQ(loaded.text, text);
    EXPECT_EQ(loaded.manifest.ByteSizeLong(), 0u);
  }
}

// An installer member makes the section present even when it is empty, so a caller can tell an
// empty section from an absent one.
TEST_F(ManifestReaderTest, InstallerSectionPresenceFollowsTheText) {
  EXPECT_FALSE(Read("{}").manifest.has_installer());
  const auto loaded = Read(R"({"installer": {}})");
  EXPECT_EQ(loaded.outcome, ManifestOutcome::parsed);
  EXPECT_TRUE(loaded.manifest.has_installer());
}

TEST_F(ManifestReaderTest, UnknownMembersAndEnumNamesAreSkippedAtAnyDepth) {
  const auto loaded = Read(R"({
    "future": {"a": 1},
    "installer": {
      "unknownMember": true,
      "installer": {"executable": "{depot}/setup", "arguments": ["--quiet"]},
      "launchables": [
        {"conditionalMask": "any_install", "service": "a"},
        {"conditional_mask": "ANY_INSTALL"},
        {"conditionalMask": 49, "extra": [1, 2]}
      ]
    },
    "release_notes": {"content": "notes"}
  })");
  ASSERT_EQ(loaded.outcome, ManifestOutcome::parsed) << loaded.error;
  const auto& installer = loaded.manifest.installer();
  EXPECT_EQ(installer.installer().executable(), "{depot}/setup");
  // Stops before the indexed reads below, which need three entries.
  ASSERT_EQ(installer.launchables_size(), 3);
  // The name any_install does not match ANY_INSTALL, so the mask stays 0, yet service in the same
  // object is read.
  EXPECT_EQ(installer.launchables(0).conditional_mask(), 0);
  EXPECT_EQ(installer.launchables(0).service(), "a");
  EXPECT_EQ(installer.launchables(1).conditional_mask(), 49);
  EXPECT_EQ(installer.launchables(2).conditional_mask(), 49);
  EXPECT_EQ(loaded.manifest.release_notes().content(), "notes");
}

}  // namespace

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "plugin_installer/adobe_plugin.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::SystemRootTest;
namespace payload = testing_support::plugin_payload;

class FolderCopyTest : public SystemRootTest {
 protected:
  void SetUp() override { payload::write_payload(root_.path()); }
  std::wstring cep_payload() const {
    return (payload::data_folder(root_.path()) / "Plugins/CEP/*").wstring();
  }
  std::wstring extension() const { return payload::cep_extension_folder(root_.path()).wstring(); }
  CAdobePlugIn plugin_;  // any plug-in object: the copy is the base class's
};

TEST_F(FolderCopyTest, AnInvalidSelectorTouchesNothing) {
  LogCapture log;
  EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 3), CPlugInBase::INVALID_COMMANDS);
  EXPECT_FALSE(fs::exists(root_ / "Program Files/Common Files/Adobe"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "AdobePlugIn::CopyDirectory: ERROR case INVALID_COMMANDS\n"));
  EXPECT_TRUE(log.matching("returning").empty());
}

TEST_F(FolderCopyTest, AMissingDestinationIsCreatedAndTheCopyVerified) {
  LogCapture log;
  EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), 0);
  EXPECT_EQ(root_.read_file(
                "Program Files/Common Files/Adobe/CEP/extensions/NorvCorvidaPlusAdobe/CSXS/manifest.xml"),
            payload::cep_manifest("1.70.4.0"));
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "AdobePlugIn::CopyDirectory: verified that the plug-in directory is present\n"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "AdobePlugIn::CopyDirectory: returning 0\n"));
}

TEST_F(FolderCopyTest, APresentPlugInFolderIsNotRefreshed) {
  root_.write_file("Program Files/Common Files/Adobe/CEP/extensions/NorvCorvidaPlusAdobe/CSXS/manifest.xml",
                   "old");
  EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), 0);
  EXPECT_EQ(root_.read_file(
                "Program Files/Common Files/Adobe/CEP/extensions/NorvCorvidaPlusAdobe/CSXS/manifest.xml"),
            "old");
  EXPECT_FALSE(fs::exists(payload::cep_extension_folder(root_.path()) / "index.html"));
}

// A copy that fails at any step leaves the host folder exactly as it was (no part of the plug-in
// folder, no staging folder, whatever stood at the plug-in's name put back), so the next call finds
// no plug-in folder and copies it; a copy that succeeds leaves exactly the payload, having
// replaced whatever stood at its names without following a link.
TEST_F(FolderCopyTest, APlugInFolderIsPutInPlaceWholeOrNotAtAll) {
  enum class Standing { kNothing, kFileAtPlugInName, kDanglingLinkAtPlugInName, kOlderSharedFolder };
  struct Case {
    const char* why;
    int selector;  // 0 the CEP extension, 1 the Lightroom plug-in (variant 1)
    Standing standing;
    std::string_view fault_point;  // empty: none
    const char* fault_match;
    int result;
  };
  const Case cases[] = {
      {"the second file in use", 0, Standing::kNothing, standins::faults::file_share, "*/index.html",
       CPlugInBase::COPY_FAILED},
      {"the first file in use", 0, Standing::kNothing, standins::faults::file_share, "*/CSXS/manifest.xml",
       CPlugInBase::COPY_FAILED},
      {"a Lightroom file in use", 1, Standing::kNothing, standins::faults::file_share, "*/PluginInit.lua",
       CPlugInBase::COPY_FAILED},
      {"the rename into place refused", 0, Standing::kNothing, standins::faults::file_rename,
       "*/extensions/NorvCorvidaPlusAdobe", CPlugInBase::COPY_FAILED},
      {"the copy cannot be written to the disk", 0, Standing::kNothing, standins::faults::fs_sync, "*/copy",
       CPlugInBase::COPY_FAILED},
      {"the host folder cannot be written to the disk after the renames", 1, Standing::kNothing,
       standins::faults::fs_sync, "*/Modules", CPlugInBase::COPY_FAILED},
      {"the host folder cannot be written to the disk, the older folder put back", 0,
       Standing::kOlderSharedFolder, standins::faults::fs_sync, "*/extensions", CPlugInBase::COPY_FAILED},
      {"a dangling link at the plug-in's name is replaced", 0, Standing::kDanglingLinkAtPlugInName, "", "",
       0},
      {"a file at the plug-in's name is replaced", 0, Standing::kFileAtPlugInName, "", "", 0},
      {"a file at the plug-in's name that cannot be set aside stays", 0, Standing::kFileAtPlugInName,
       standins::faults::file_rename, "*/extensions/NorvCorvidaPlusAdobe", CPlugInBase::COPY_FAILED},
      {"a file set aside is put back when the copy cannot take its place", 0, Standing::kFileAtPlugInName,
       standins::faults::file_rename, "*/copy/NorvCorvidaPlusAdobe", CPlugInBase::COPY_FAILED},
      {"an older folder of the payload is replaced whole", 0, Standing::kOlderSharedFolder, "", "", 0},
      {"the entry moved in before a failure is taken out again, the older folder put back", 0,
       Standing::kOlderSharedFolder, standins::faults::file_rename, "*/copy/Shared",
       CPlugInBase::COPY_FAILED},
  };
  const fs::path elsewhere = root_ / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(root_ / "Program Files");
    payload::write_payload(root_.path());
    // A second entry of the CEP payload besides the extension folder, placed after it (names sort).
    root_.write_file((payload::data_folder(root_.path()) / "Plugins/CEP/Shared/notes.txt")
                         .lexically_relative(root_.path()),
                     "new notes");
    const bool cep = c.selector == 0;
    const fs::path payload_folder =
        payload::data_folder(root_.path()) / (cep ? "Plugins/CEP" : "Plugins/LightroomClassic");
    const fs::path plugin_folder =
        cep ? payload::cep_extension_folder(root_.path()) : payload::lightroom_plugin_folder(root_.path(), 1);
    const fs::path host = plugin_folder.parent_path();
    switch (c.standing) {
      case Standing::kNothing:
        break;
      case Standing::kFileAtPlugInName:
        root_.write_file(plugin_folder.lexically_relative(root_.path()), "not a folder");
        break;
      case Standing::kDanglingLinkAtPlugInName:
        fs::create_directories(host);
        fs::create_directory_symlink(elsewhere, plugin_folder);
        break;
      case Standing::kOlderSharedFolder:
        root_.write_file((host / "Shared/old notes.txt").lexically_relative(root_.path()), "old notes");
        break;
    }
    const auto before = payload::snapshot(host);
    const std::wstring source = (payload_folder / "*").wstring();

    {
      std::optional<standins::faults::armed> fault;
      if (!c.fault_point.empty())
        fault.emplace(standins::faults::arm(c.fault_point, {.match = c.fault_match}));
      EXPECT_EQ(plugin_.CopyDirectory(source, plugin_folder.wstring(), c.selector), c.result);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    if (c.result != 0) {
      EXPECT_EQ(payload::snapshot(host), before);
      EXPECT_EQ(plugin_.CopyDirectory(source, plugin_folder.wstring(), c.selector), 0) << "the next copy";
    }
    EXPECT_EQ(payload::snapshot(host), payload::snapshot(payload_folder));
  }
}

TEST_F(FolderCopyTest, FailuresGiveTheirCodes) {
  {
    SCOPED_TRACE("missing payload");
    fs::remove_all(payload::data_folder(root_.path()) / "Plugins/CEP");
    LogCapture log;
    EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), CPlugInBase::COPY_FAILED);
    EXPECT_TRUE(
        log.contains(spdlog::level::debug, "AdobePlugIn::CopyDirectory: SHFileOperation returned 124\n"));
    EXPECT_FALSE(fs::exists(root_ / "Program Files/Common Files/Adobe"));
  }
  payload::write_payload(root_.path());
  {
    SCOPED_TRACE("the copy reports success but the plug-in folder is another");
    LogCapture log;
    EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension() + L"Elsewhere", 0),
              CPlugInBase::PLUGIN_FOLDER_MISSING);
    EXPECT_FALSE(log.matching("WARNING: could not find the plug-in directory").empty());
  }
  fs::remove_all(root_ / "Program Files");
  {
    SCOPED_TRACE("a file the copy cannot write");
    const auto held = standins::faults::arm(standins::faults::file_share, {.match = "*/manifest.xml"});
    EXPECT_EQ(plugin_.CopyDirectory(cep_payload(), extension(), 0), CPlugInBase::COPY_FAILED);
  }
  {
    SCOPED_TRACE("a source too long for the shell request is refused, not cut");
    const std::wstring long_source = payload::data_folder(root_.path()).wstring() + L"/" +
                                     std::wstring(200, L'a') + L"/" + std::wstring(200, L'b') + L"/" +
                                     std::wstring(200, L'c') + L"/*";
    EXPECT_EQ(plugin_.CopyDirectory(long_source, extension() + L"X", 0), CPlugInBase::COPY_FAILED);
  }
}

}  // namespace

#include <filesystem>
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

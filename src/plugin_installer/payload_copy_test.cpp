// What the Adobe and Lightroom plug-ins copy out of the payload folders: only a payload that
// passes the payload check, and scratch copies that never write through a link.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "plugin_installer/adobe_plugin.h"
#include "plugin_installer/lightroom_plugin.h"
#include "standins/clock.h"
#include "standins/faults.h"
#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;
namespace payload = testing_support::plugin_payload;
using testing_support::LogCapture;

constexpr const wchar_t* kAdobeGuid = L"18f4ca02ad3f3a1b";
constexpr const wchar_t* kIllustratorGuid = L"5c018ceeb4979712";

class PayloadCopyTest : public testing_support::SystemRootTest {
 protected:
  fs::path data() const { return payload::data_folder(root_.path()); }
  void Plant(const fs::path& file, const std::string& content) const {
    root_.write_file(fs::relative(file, root_.path()), content);
  }
  static void Chmod(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
  standins::clock::virtual_time clock_ = standins::clock::use_virtual();
};

enum class PlugIn { kCep, kIllustrator, kLightroom };

// Payload folders that other accounts may write, with files planted in them: the install of that
// plug-in fails with an error line and puts nothing of the plug-in where the host applications
// load it.
TEST_F(PayloadCopyTest, APayloadThatFailsTheCheckIsNotInstalled) {
  struct Case {
    const char* what;
    PlugIn plugin;
    std::function<void()> arrange;
    int result;
  };
  const Case cases[] = {
      {"the CEP extension's payload writable by anyone, with a planted script", PlugIn::kCep,
       [&] {
         Chmod(data() / "Plugins/CEP/NorvCorvidaPlusAdobe", 0777);
         Plant(data() / "Plugins/CEP/NorvCorvidaPlusAdobe/planted.js", "planted");
       },
       CPlugInBase::COPY_FAILED},
      {"the Plugins folder writable by anyone", PlugIn::kCep, [&] { Chmod(data() / "Plugins", 0777); },
       CPlugInBase::COPY_FAILED},
      {"a link in the CEP extension's payload", PlugIn::kCep,
       [&] { fs::create_symlink("/etc/passwd", data() / "Plugins/CEP/NorvCorvidaPlusAdobe/passwd.txt"); },
       CPlugInBase::COPY_FAILED},
      {"the AIP folder writable by anyone, with a planted plug-in", PlugIn::kIllustrator,
       [&] {
         Chmod(data() / "Plugins/AIP", 0777);
         Plant(data() / "Plugins/AIP/NorvCorvidaPlusAi2020.aip", "planted");
       },
       CPlugInBase::PLUGIN_FILE_COPY_FAILED},
      {"the plug-in file writable by its group", PlugIn::kIllustrator,
       [&] { Chmod(data() / "Plugins/AIP/NorvCorvidaPlusAi2020.aip", 0664); },
       CPlugInBase::PLUGIN_FILE_COPY_FAILED},
      {"the Lightroom plug-in's payload writable by anyone, with a planted script", PlugIn::kLightroom,
       [&] {
         Chmod(data() / "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin", 0777);
         Plant(data() / "Plugins/LightroomClassic/NorvCorvidaPlusLrC.lrplugin/planted.lua", "planted");
       },
       CPlugInBase::PLUGIN_FILE_COPY_FAILED},
      {"the Plugins folder writable by anyone", PlugIn::kLightroom, [&] { Chmod(data() / "Plugins", 0777); },
       CPlugInBase::PLUGIN_FILE_COPY_FAILED},
  };
  const fs::path program_files = root_ / "Program Files";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(program_files);
    if (fs::exists(data())) Chmod(data() / "Plugins", 0755);
    fs::remove_all(data());
    payload::write_payload(root_.path());
    payload::add_cep_host(root_.path());
    payload::add_illustrator(root_.path(), 2022);
    payload::add_lightroom(root_.path(), 1);
    const auto before = payload::snapshot(program_files);
    c.arrange();

    LogCapture log;
    std::unique_ptr<CPlugInBase> plugin;
    if (c.plugin == PlugIn::kLightroom) {
      plugin = std::make_unique<CLightRoomPlugIn>();
      plugin->IsThisYou(L"d53155da84dfb749");
    } else {
      plugin = std::make_unique<CAdobePlugIn>();
      plugin->IsThisYou(c.plugin == PlugIn::kCep ? kAdobeGuid : kIllustratorGuid);
    }
    EXPECT_EQ(plugin->Install(false), c.result);
    EXPECT_TRUE(log.contains_prefix(spdlog::level::err, "Payload check: refused "))
        << "the refusal is logged";
    const auto after = payload::snapshot(program_files);
    if (c.plugin == PlugIn::kIllustrator) {
      // The extension is a plug-in of its own, copied from a payload that passed.
      EXPECT_TRUE(fs::exists(payload::cep_extension_folder(root_.path()) / "CSXS/manifest.xml"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(payload::illustrator_plugin_file(root_.path(), 2022))));
      EXPECT_EQ(payload::snapshot(payload::illustrator_plugin_file(root_.path(), 2022).parent_path()),
                (std::map<std::string, std::string>{}));
    } else {
      EXPECT_EQ(after, before) << "nothing of the plug-in, and no staging folder, is left";
    }
  }
  Chmod(data() / "Plugins", 0755);
}

// The version checks copy an installed plug-in's description into the payload's Plugins folder to
// read it. A link standing at the scratch name (here one that the deletion before the copy could
// not remove) is replaced by the copy, and the file it leads to is left alone.
TEST_F(PayloadCopyTest, AScratchCopyReplacesALinkAtItsNameRatherThanWriteThroughIt) {
  struct Case {
    const char* what;
    const char* scratch;                     // below the data folder
    std::function<fs::path()> install;       // lays down the installed plug-in, gives its description
    std::function<int(const wchar_t*)> ask;  // IsUpgradeNeeded of the plug-in
  };
  const Case cases[] = {
      {"the CEP manifest", "Plugins/manifest.xml",
       [&] {
         const fs::path manifest = payload::cep_extension_folder(root_.path()) / "CSXS/manifest.xml";
         Plant(manifest, payload::cep_manifest("1.70.4.0"));
         return manifest;
       },
       [](const wchar_t* incoming) { return CAdobePlugIn().IsUpgradeNeeded(incoming); }},
      {"the Lightroom description", "Plugins/Info.lua",
       [&] {
         // In both variants, so that the plug-in counts as current.
         for (const int variant : {2, 1})
           Plant(payload::lightroom_plugin_folder(root_.path(), variant) / "Info.lua",
                 payload::lightroom_info("VERSION = { major=1, minor=70, revision=0, build=4, },"));
         return payload::lightroom_plugin_folder(root_.path(), 1) / "Info.lua";
       },
       [](const wchar_t* incoming) { return CLightRoomPlugIn().IsUpgradeNeeded(incoming); }},
  };
  payload::write_payload(root_.path());
  const fs::path victim = root_.write_file("Windows/System32/drivers/etc/hosts", "untouched");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path description = c.install();
    const fs::path scratch = data() / c.scratch;
    fs::remove(scratch);
    fs::create_symlink(victim, scratch);
    int result = 0;
    {
      const auto stuck = standins::faults::arm(standins::faults::file_delete, {.match = scratch.string()});
      result = c.ask(L"1.70.4");
    }
    EXPECT_EQ(result, CPlugInBase::UPGRADE_NOT_NEEDED);
    EXPECT_EQ(root_.read_file("Windows/System32/drivers/etc/hosts"), "untouched");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(scratch)));
    EXPECT_EQ(root_.read_file(fs::relative(scratch, root_.path())),
              root_.read_file(fs::relative(description, root_.path())));
  }
}

}  // namespace

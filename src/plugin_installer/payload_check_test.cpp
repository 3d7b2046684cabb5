// The payload check on the payload of a fresh system root: every folder from "/" down, a payload
// folder copied whole, and the file handed on being the file that was checked.

#include "plugin_installer/payload_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace {

namespace fs = std::filesystem;
namespace payload = testing_support::plugin_payload;
using testing_support::LogCapture;

// Runs the payload check against real files in a temporary system root whose modes, owners and
// links are changed to suit. The payload is laid down before each test, and the table test lays it
// again for each case. That test asks for two answers each time, because a file handed on by its
// path and a folder copied whole are judged differently at the last folder. The later tests cover
// links on the way and a file swapped between the check and its use.
class PayloadCheckTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { LayDown(); }
  // The payload as the product's installer lays it down: folders 0755, files 0644.
  void LayDown() {
    fs::remove_all(root_ / "ProgramData/Norrvale");
    // A case may have moved the folder here and left a link in its place, and remove_all on a link
    // removes only the link. Left behind, this folder would make the next case's rename onto
    // "elsewhere" fail, as it is not empty.
    fs::remove_all(root_ / "elsewhere");
    payload::write_payload(root_.path());
    root_.write_file(fs::relative(data() / "Plugins/NorvCorvidaPlus.cer", root_.path()), "certificate");
  }
  fs::path data() const { return payload::data_folder(root_.path()); }
  // A failed ASSERT_EQ returns from Chmod only: the failure is recorded, but the calling test goes
  // on.
  static void Chmod(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
};

// Each case arranges the payload, then checks the certificate file (a file handed on by its path)
// and the CEP payload folder (a folder copied whole).
TEST_F(PayloadCheckTest, EveryFolderFromTheTopDownIsChecked) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool file_accepted;
    bool folder_accepted;
  };
  const Case cases[] = {
      {"as laid down", [] {}, true, true},
      {"the maker's folder above the data folder writable by anyone",
       [&] { Chmod(root_ / "ProgramData/Norrvale", 0777); }, false, false},
      {"ProgramData writable by its group", [&] { Chmod(root_ / "ProgramData", 0775); }, false, false},
      {"the system root writable by anyone", [&] { Chmod(root_.path(), 0777); }, false, false},
      {"a sticky maker's folder that anyone may write", [&] { Chmod(root_ / "ProgramData/Norrvale", 01777); },
       true, true},
      {"the maker's folder a link of root's to a folder elsewhere",
       [&] {
         fs::rename(root_ / "ProgramData/Norrvale", root_ / "elsewhere");
         fs::create_directory_symlink(root_ / "elsewhere", root_ / "ProgramData/Norrvale");
       },
       true, true},
      {"the maker's folder a link of root's to a folder anyone may write",
       [&] {
         fs::rename(root_ / "ProgramData/Norrvale", root_ / "elsewhere");
         fs::create_directory_symlink(root_ / "elsewhere", root_ / "ProgramData/Norrvale");
         // The mode is set on the link's target, since that is what the walk must judge after
         // following an acceptable link.
         Chmod(root_ / "elsewhere", 0777);
       },
       false, false},

      {"a sticky Plugins folder that anyone may write: only the entry below is used",
       [&] { Chmod(data() / "Plugins", 01777); }, true, true},
      {"a sticky CEP folder that anyone may write: every entry is copied",
       [&] { Chmod(data() / "Plugins/CEP", 01777); }, true, false},
      {"a folder inside the CEP payload writable by anyone, with a planted file",
       [&] {
         Chmod(data() / "Plugins/CEP/NorvCorvidaPlusAdobe", 0777);
         root_.write_file(fs::relative(data() / "Plugins/CEP/NorvCorvidaPlusAdobe/planted.js", root_.path()),
                          "planted");
       },
       true, false},
      {"a file inside the CEP payload writable by its group",
       [&] { Chmod(data() / "Plugins/CEP/NorvCorvidaPlusAdobe/index.html", 0664); }, true, false},
      {"a link inside the CEP payload",
       [&] {
         // The link is refused for being a link, wherever it leads; the certificate lies outside
         // the CEP folder and still passes.
         fs::create_symlink(root_ / "ProgramData", data() / "Plugins/CEP/NorvCorvidaPlusAdobe/CSXS/data");
       },
       true, false},
      {"a pipe inside the CEP payload",
       [&] { ASSERT_EQ(::mkfifo((data() / "Plugins/CEP/NorvCorvidaPlusAdobe/pipe").c_str(), 0600), 0); },
       true, false},
      {"the certificate a link",
       [&] {
         // The real file stays in the same folder with its mode unchanged, so the link in the last
         // place is the only ground for refusal.
         fs::rename(data() / "Plugins/NorvCorvidaPlus.cer", data() / "Plugins/real.cer");
         fs::create_symlink(data() / "Plugins/real.cer", data() / "Plugins/NorvCorvidaPlus.cer");
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // LayDown does not recreate the root or ProgramData, so modes set on them would carry over.
    // For example, a root left at 0777 would get the sticky case refused, though it expects both
    // answers to be true.
    Chmod(root_.path(), 0700);
    if (fs::exists(root_ / "ProgramData/Norrvale")) Chmod(root_ / "ProgramData/Norrvale", 0755);
    Chmod(root_ / "ProgramData", 0755);
    LayDown();
    c.arrange();
    // A new capture for each case, started after the arranging, covers both calls below: two
    // refusals must give two lines, and two acceptances none.
    LogCapture log;
    EXPECT_EQ(
        IsTrustedPayloadFile((data() / "Plugins/NorvCorvidaPlus.cer").wstring(), PayloadFileKind::kData),
        c.file_accepted);
    EXPECT_EQ(IsTrustedPayloadFolder((data() / "Plugins/CEP").wstring()), c.folder_accepted);
    // Each refusal is one error line naming what was refused.
    EXPECT_EQ(log.matching("Payload check: refused ").size(),
              static_cast<std::size_t>(!c.file_accepted) + static_cast<std::size_t>(!c.folder_accepted));
  }
  Chmod(root_.path(), 0700);
}

// A system root below a link of root's (as with "/home" a link to "var/home") is found the same.
TEST_F(PayloadCheckTest, ASystemRootBelowALinkOfRootsIsWalkedThrough) {
  LayDown();
  const fs::path via = root_.path().string() + "-via";
  fs::create_directory_symlink(root_.path(), via);
  // fs::relative resolves links, so the relative part is worked out on the real root and only then
  // joined to the link's path.
  const fs::path certificate = via / fs::relative(data() / "Plugins/NorvCorvidaPlus.cer", root_.path());
  const fs::path cep = via / fs::relative(data() / "Plugins/CEP", root_.path());
  EXPECT_TRUE(IsTrustedPayloadFile(certificate.wstring(), PayloadFileKind::kData));
  EXPECT_TRUE(IsTrustedPayloadFolder(cep.wstring()));
  // The link stands beside the root, not in it, so it is removed here; fs::remove deletes the link
  // and leaves its target.
  fs::remove(via);
}

TEST_F(PayloadCheckTest, ALinkAnotherAccountOwnsIsRefusedByItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  LayDown();
  fs::rename(root_ / "ProgramData/Norrvale", root_ / "elsewhere");
  const fs::path link = root_ / "ProgramData/Norrvale";
  fs::create_directory_symlink(root_ / "elsewhere", link);
  // lchown changes the link itself, where chown would follow it and give away the target folder.
  ASSERT_EQ(::lchown(link.c_str(), 4321, 4321), 0);
  LogCapture log;
  EXPECT_FALSE(IsTrustedPayloadFolder((data() / "Plugins/CEP").wstring()));
  EXPECT_EQ(log.matching(link.string() + ": a link another account owns").size(), 1u);
  // The link must go first, as a folder cannot be renamed onto a link.
  fs::remove(link);
  fs::rename(root_ / "elsewhere", root_ / "ProgramData/Norrvale");
}

TEST_F(PayloadCheckTest, WhatIsHandedOnIsTheFileThatWasChecked) {
  const fs::path aip = data() / "Plugins/AIP/NorvCorvidaPlusAi2020.aip";
  // Right after the check, the file at the path is replaced by another.
  payload_check_testing::SetAfterPayloadCheck([&](const std::string& path) {
    // Renaming keeps the checked file intact under another name, so the new file is a separate
    // one. Writing straight to the path could change the checked file's own content, which the
    // open descriptor would then show.
    fs::rename(path, data() / "Plugins/AIP/checked.aip");
    root_.write_file(fs::relative(aip, root_.path()), "replaced");
  });
  const auto checked = OpenTrustedPayloadFile(aip.wstring(), PayloadFileKind::kData);
  // The hook outlives the call and holds references to this test's locals, so it is removed before
  // the ASSERT below can return early.
  payload_check_testing::SetAfterPayloadCheck(nullptr);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Path(), aip.string());
  std::ostringstream content;
  content << std::ifstream(checked->DescriptorPath(), std::ios::binary).rdbuf();
  EXPECT_EQ(content.str(), "aip payload");
  // Shows that the swap really took place; without it, the content read above would prove nothing.
  EXPECT_EQ(root_.read_file(fs::relative(aip, root_.path())), "replaced");
}

}  // namespace

// The Start-menu and desktop links of manifest shortcuts through a real installer object, in a
// fresh system root with the brand "Nova".

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/filesystem/filesystem_error.h"
#include "installer/branded_root_test_support.h"
#include "installer/installer.h"
#include "installer/product_entries_test_access.h"
#include "platform/paths/paths.h"
#include "standins/faults.h"

namespace norv::installer::test {
namespace {

using access = product_entries_test_access;
using norv::protocol::installer::Shortcut;
using spdlog::level::err;

// Planted links are handed to this uid so that they belong to another account than the one running
// the test. Changing an owner needs a privileged process; without that the tests stop at their
// lchown assertion.
constexpr uid_t kNobody = 65534;

Shortcut make_shortcut(const std::string& name, const std::string& path, bool on_start_menu,
                       bool on_desktop) {
  Shortcut shortcut;
  shortcut.set_name(name);
  // The installer reads only the name, the path and the two flags of a shortcut, so this text is
  // expected in no link.
  shortcut.set_description("not used");
  shortcut.set_path(path);
  shortcut.set_on_start_menu(on_start_menu);
  shortcut.set_on_desktop(on_desktop);
  return shortcut;
}

class ShortcutsTest : public BrandedRootTest {
 protected:
  // Must stay equal to what _create_shortcuts builds: the common Start menu folder followed by
  // "Programs" and "Norv". The folder need not exist before a link is made.
  std::filesystem::path start_menu_folder() const {
    return root_ / "ProgramData/Microsoft/Windows/Start Menu/Programs/Norv";
  }
  std::filesystem::path desktop_folder() const { return root_ / "Users/Public/Desktop"; }

  // The links in `folder` by file name, each with its target; a link without the product's
  // application id shows as "<no app id>".
  static std::map<std::string, std::string> links_in(const std::filesystem::path& folder) {
    std::map<std::string, std::string> links;
    // With an error code a missing folder gives an empty map instead of an exception. Cases that
    // expect no Start menu link depend on it, since the installer makes that folder only for a
    // link.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::ifstream in(entry.path());
      std::string line, target;
      bool app_id = false;
      while (std::getline(in, line)) {
        // "Target=" is seven characters long, so "Target=x.exe" leaves "x.exe".
        if (line.rfind("Target=", 0) == 0) target = line.substr(7);
        // The whole line has to match; an id with anything before or after it still counts as
        // missing.
        if (line == "AppUserModelID=Norv.CorvidaPlus.App") app_id = true;
      }
      links[entry.path().filename().string()] = app_id ? target : "<no app id>";
    }
    return links;
  }
  // The Start menu folder goes as a whole, so that the next call has to make it again. The desktop
  // folder itself stays and is only emptied, because the installer does not create it; it must
  // exist here, or the iterator throws.
  void remove_links() const {
    std::filesystem::remove_all(start_menu_folder());
    for (const auto& entry : std::filesystem::directory_iterator(desktop_folder()))
      std::filesystem::remove(entry);
  }
};

TEST_F(ShortcutsTest, LinksFollowTheFlagsTheBrandAndTheBuiltInFolders) {
  using links = std::map<std::string, std::string>;
  const std::string backend = norv::paths::install_root();
  struct Case {
    const char* name;
    Shortcut shortcut;
    // Unset behaves as false, since the installer reads it with value_or(false).
    std::optional<bool> desktop_option;
    links start_menu;
    links desktop;
  } cases[] = {
      {"Start menu only while the desktop option is unset",
       make_shortcut("{brand} Center", "{backend_root}\\NorvCorvidaPlus.exe", true, true),
       std::nullopt,
       {{"Nova Center.lnk", backend + "\\NorvCorvidaPlus.exe"}},
       {}},
      {"the desktop option adds the desktop link",
       make_shortcut("{brand} Center", "{backend_root}\\NorvCorvidaPlus.exe", true, true),
       true,
       {{"Nova Center.lnk", backend + "\\NorvCorvidaPlus.exe"}},
       {{"Nova Center.lnk", backend + "\\NorvCorvidaPlus.exe"}}},
      {"desktop only, option false",
       make_shortcut("Center", "{backend_root}\\a.exe", false, true),
       false,
       {},
       {}},
      {"desktop only, option true",
       make_shortcut("Center", "{backend_root}\\a.exe", false, true),
       true,
       {},
       {{"Center.lnk", backend + "\\a.exe"}}},
      {"neither flag", make_shortcut("Center", "{backend_root}\\a.exe", false, false), true, {}, {}},
      {"a custom tag is not replaced",
       make_shortcut("App", "{app}\\app.exe", true, false),
       std::nullopt,
       {{"App.lnk", "{app}\\app.exe"}},
       {}},
      {"forward slashes stay as written",
       make_shortcut("App", "{backend_root}/bin/app.exe", true, false),
       std::nullopt,
       {{"App.lnk", backend + "/bin/app.exe"}},
       {}},
      {"every brand placeholder is replaced",
       make_shortcut("{brand} and {brand}", "x.exe", true, false),
       std::nullopt,
       {{"Nova and Nova.lnk", "x.exe"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_options options;
    options.desktop_shortcut = c.desktop_option;
    // The options enter through the constructor, so each case needs an installer of its own.
    const installer object(nullptr, options);
    EXPECT_TRUE(access::create_shortcuts(object, c.shortcut));
    EXPECT_EQ(links_in(start_menu_folder()), c.start_menu);
    EXPECT_EQ(links_in(desktop_folder()), c.desktop);
    // Both maps are compared whole, so a link left by one case would fail the next.
    remove_links();
  }
  // A link that the flags or the option leave out is no skipped link and logs nothing.
  EXPECT_TRUE(log_.matching("skipped").empty());
}

// Every user's Start menu shows the folder's links: the folder the install makes is 0755 whatever
// the umask, never open to other accounts' links nor closed to the users.
TEST_F(ShortcutsTest, TheStartMenuFolderIsMadeWithItsModeWhateverTheUmask) {
  const installer object(nullptr, install_options{});
  // A plain creation with mode 0777 would give 0777 under the first mask and 0700 under the
  // second; both rounds must end at 0755.
  for (const mode_t umask : {0000, 0077}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << umask);
    // The folder of the first round would keep its mode and hide what the second mask does.
    std::filesystem::remove_all(start_menu_folder());
    // The loop variable hides the function of the same name, hence the "::". The mask belongs to
    // the whole process, so it is put back before the expectations run.
    const mode_t saved = ::umask(umask);
    const bool created = access::create_shortcuts(object, make_shortcut("App", "x.exe", true, false));
    ::umask(saved);
    EXPECT_TRUE(created);
    EXPECT_EQ(std::filesystem::symlink_status(start_menu_folder()).permissions(),
              static_cast<std::filesystem::perms>(0755));
    EXPECT_EQ(links_in(start_menu_folder()).size(), 1u);
  }
}

// The exception of create_directories_with_mode passes through _create_shortcuts uncaught. The
// second call asks for a desktop link only and leaves the desktop option unset, so it touches
// neither folder and returns true.
TEST_F(ShortcutsTest, AStartMenuFolderThatCannotBeCreatedEndsTheInstall) {
  // A file where the product's Start-menu folder belongs.
  root_.write_file("ProgramData/Microsoft/Windows/Start Menu/Programs/Norv", "not a folder");
  const installer object(nullptr, install_options{});
  EXPECT_THROW(access::create_shortcuts(object, make_shortcut("App", "x.exe", true, false)),
               norv::filesystem::filesystem_error);
  // Without a Start-menu link nothing is created.
  EXPECT_TRUE(access::create_shortcuts(object, make_shortcut("App", "x.exe", false, true)));
}

// Each folder is resolved on its own: while one fails, the other link is still written and the
// call still returns true.
TEST_F(ShortcutsTest, ALinkWhoseFolderIsUnknownIsSkippedAndNeverWrittenByItsBareName) {
  install_options options;
  options.desktop_shortcut = true;
  const installer object(nullptr, options);
  const auto shortcut = make_shortcut("{brand} Center", "x.exe", true, true);
  struct Case {
    const char* folder;  // the known folder that cannot be resolved
    const char* error;   // the line naming the skipped link
    bool start_menu_link;
    bool desktop_link;
  } cases[] = {
      {"CommonStartMenu", "Shortcut 'Nova Center.lnk' skipped: the Start menu folder could not be resolved\n",
       false, true},
      {"PublicDesktop",
       "Shortcut 'Nova Center.lnk' skipped: the public desktop folder could not be resolved\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Lives for one iteration. The second case expects its Start menu link, so the first fault
    // must not outlast its round.
    const auto armed = standins::faults::arm(standins::faults::knownfolder, {.match = c.folder});
    EXPECT_TRUE(access::create_shortcuts(object, shortcut));
    EXPECT_TRUE(log_.contains(err, c.error));
    EXPECT_EQ(links_in(start_menu_folder()).size(), c.start_menu_link ? 1u : 0u);
    EXPECT_EQ(links_in(desktop_folder()).size(), c.desktop_link ? 1u : 0u);
    // A relative path: this is where an empty folder joined with the link name would have put the
    // file.
    EXPECT_FALSE(std::filesystem::exists("Nova Center.lnk"));
    remove_links();
  }
}

TEST_F(ShortcutsTest, ANameThatWouldLeaveTheFolderIsRefused) {
  install_options options;
  options.desktop_shortcut = true;
  const installer object(nullptr, options);
  // The name is checked after the brand is filled in and before ".lnk" is added. Checked later, ""
  // would pass as ".lnk" and ".." as "...lnk".
  const char* names[] = {"../Nova", "..\\..\\Nova", "{brand}/Center", "", "..", "a\nb"};
  for (const char* name : names)
    EXPECT_TRUE(access::create_shortcuts(object, make_shortcut(name, "x.exe", true, true))) << name;

  // The check comes before both links, so a refused name logs one line although two links were
  // asked for: six names, six lines.
  std::size_t refused = 0;
  for (const auto& record : log_.records())
    if (record.level == err && record.text.find("skipped: its name is not a file name") != std::string::npos)
      ++refused;
  EXPECT_EQ(refused, std::size(names));
  // The walk covers the whole root, since a name with "../" would land outside the two link
  // folders.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path()))
    EXPECT_NE(entry.path().extension(), ".lnk") << entry.path();
}

// The public desktop and the product's Start-menu folder are every user's to see; where another
// account may write one, it may have put a link at a shortcut's name, to a file of root's. The
// shortcut is put in place beside the name and renamed over the link: what the link names stays
// as it was.
TEST_F(ShortcutsTest, ALinkAtAShortcutsNameInAnOpenFolderLeavesItsTargetUntouched) {
  install_options options;
  options.desktop_shortcut = true;
  const installer object(nullptr, options);
  const auto secret = root_.write_file("secret", "root's alone\n");
  std::filesystem::permissions(secret, std::filesystem::perms(0600));
  // Made by hand because the mode and the planted link must be in place before the installer runs.
  std::filesystem::create_directories(start_menu_folder());
  const struct {
    const char* name;
    std::filesystem::path folder;
    // The sticky bit of 01777 lets only an entry's owner, the folder's owner or a privileged
    // process rename or remove the entry, so replacing the link is tried under that rule too.
    mode_t mode;
    bool on_desktop;
  } cases[] = {
      {"the public desktop open to all", desktop_folder(), 0777, true},
      {"the public desktop open to all, sticky", desktop_folder(), 01777, true},
      {"the product's Start-menu folder open to all", start_menu_folder(), 0777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    const auto link = c.folder / "Center.lnk";
    std::filesystem::create_symlink(secret, link);
    // lchown changes the link itself; chown would follow it and give away the secret file.
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);

    // Just one of the two flags is set, so the link goes to the folder of this case and nowhere
    // else.
    EXPECT_TRUE(
        access::create_shortcuts(object, make_shortcut("Center", "x.exe", !c.on_desktop, c.on_desktop)));
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "root's alone\n");
    // symlink_status does not follow links, so a regular file here means that the planted link was
    // replaced and not written through.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link)));
    EXPECT_EQ(links_in(c.folder), (std::map<std::string, std::string>{{"Center.lnk", "x.exe"}}));
    // The desktop serves two cases, and create_symlink fails on a name that is taken.
    std::filesystem::remove(link);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0755), 0);
  }
}

// With the Start menu's Programs folder open to all, another account put a link in place of the
// product's folder, to a folder of root's: no shortcut is written through it.
TEST_F(ShortcutsTest, ALinkInPlaceOfTheProductsStartMenuFolderIsNotWrittenThrough) {
  const installer object(nullptr, install_options{});
  const auto elsewhere = root_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  // Programs has to exist already, while the Norv folder below it must not, or the link could not
  // take its place.
  ASSERT_EQ(::chmod(start_menu_folder().parent_path().c_str(), 0777), 0);
  std::filesystem::create_directory_symlink(elsewhere, start_menu_folder());
  ASSERT_EQ(::lchown(start_menu_folder().c_str(), kNobody, kNobody), 0);

  // The call returns true even though no link was made, because _create_shortcuts does not act on
  // the outcome of make_link. Only the log tells of the failure.
  EXPECT_TRUE(access::create_shortcuts(object, make_shortcut("App", "x.exe", true, false)));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_FALSE(log_.matching("Operation failed").empty()) << "the link that was not made is logged";
}

}  // namespace
}  // namespace norv::installer::test

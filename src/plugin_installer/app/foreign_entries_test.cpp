// Runs of the built program, one switch after another, on a machine whose host folders hold entries
// that are not the plug-ins': another vendor's plug-ins, copies under other names, names of other
// letter case, set-aside names of the wrong shape, and another account's link and folder. Installs,
// upgrades (also of an Illustrator file of an older version), queries and uninstalls work on the
// plug-ins' own names alone: every foreign entry stands as it was after every run, down to its
// inode, mode, owner, times and bytes.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_installer/app/program_test_support.h"
#include "testing/installer_harness/fixture_machine.h"
#include "testing/installer_harness/standin_process.h"
#include "testing/plugin_payload/plugin_payload.h"
#include "testing/temp_system_root.h"

namespace plugin_installer_app_testing {
namespace {

namespace installer = testing_support::installer;
namespace payload = testing_support::plugin_payload;

constexpr uid_t kOtherAccount = 65534;
constexpr int kYears[] = {2020, 2021, 2022, 2023};

// A plug-in's entry in one host folder: the folder, and whether the plug-in is a folder there (the
// CEP extension, the Lightroom plug-in) or a file (the Illustrator plug-in file).
struct host_slot {
  fs::path plugin;
  bool folder;
};

std::vector<host_slot> host_slots(const fs::path& root) {
  std::vector<host_slot> slots{{payload::cep_extension_folder(root), true}};
  for (const int year : kYears) slots.push_back({payload::illustrator_plugin_file(root, year), false});
  for (const int variant : {1, 2}) slots.push_back({payload::lightroom_plugin_folder(root, variant), true});
  return slots;
}

std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Puts the foreign entries beside the plug-in's name in its host folder and returns their paths.
std::vector<fs::path> put_foreign_entries(const testing_support::TempSystemRoot& root, const host_slot& slot) {
  const fs::path host = slot.plugin.parent_path();
  const std::string ours = slot.plugin.filename().string();
  std::vector<fs::path> entries;
  const auto file = [&](const std::string& name, const std::string& text) {
    root.write_file(fs::relative(host / name, root.path()), text);
    entries.push_back(host / name);
  };
  const auto folder = [&](const std::string& name) {
    root.write_file(fs::relative(host / name / "inside.txt", root.path()), name + " holds this");
    entries.push_back(host / name);
  };
  // As the plug-in itself is: a folder, or a file.
  const auto like_ours = [&](const std::string& name) {
    if (slot.folder) {
      folder(name);
    } else {
      file(name, name + " is not ours");
    }
  };

  file("OtherVendor.aip", "another vendor's Illustrator plug-in");
  folder("com.othervendor.panel");
  folder("OtherVendor.lrplugin");
  like_ours(ours + ".bak");
  like_ours(ours + " copy");
  like_ours(upper_case(ours));
  like_ours(lower_case(ours));
  // Set-aside and temporary names of a shape the installer never makes: too short, upper-case
  // digits, one digit too many, not hexadecimal.
  folder(".plugin-copy-0123");
  folder(".plugin-copy-0123456789ABCDEF");
  folder(".plugin-remove-0123456789abcdef0");
  folder(".plugin-remove-0123456789abcdeg");
  file("." + ours + ".0123", "a temporary name of the wrong shape");
  file("." + ours + ".0123456789ABCDEF", "a temporary name of the wrong shape");

  // Another account's link (leading nowhere) and folder.
  const fs::path link = host / "nobodys-link";
  fs::create_symlink(root / "nowhere", link);
  EXPECT_EQ(::lchown(link.c_str(), kOtherAccount, kOtherAccount), 0);
  entries.push_back(link);
  folder("nobodys-folder");
  EXPECT_EQ(::chown((host / "nobodys-folder").c_str(), kOtherAccount, kOtherAccount), 0);
  EXPECT_EQ(::chown((host / "nobodys-folder/inside.txt").c_str(), kOtherAccount, kOtherAccount), 0);
  return entries;
}

// Everything about an entry and what it holds that a run could change, a link not followed.
std::string describe_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  std::ostringstream out;
  out << "ino " << info.st_ino << " mode " << std::oct << info.st_mode << std::dec << " owner " << info.st_uid
      << ":" << info.st_gid << " size " << info.st_size << " mtime " << info.st_mtim.tv_sec << "."
      << info.st_mtim.tv_nsec << " ctime " << info.st_ctim.tv_sec << "." << info.st_ctim.tv_nsec;
  if (S_ISLNK(info.st_mode)) out << " link to " << fs::read_symlink(path).string();
  if (S_ISREG(info.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    out << " bytes " << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (S_ISDIR(info.st_mode))
    for (const auto& [name, what] : payload::snapshot(path)) out << " [" << name << ": " << what << "]";
  return out.str();
}

std::map<std::string, std::string> describe_entries(const std::vector<fs::path>& entries) {
  std::map<std::string, std::string> described;
  for (const fs::path& entry : entries) described[entry.string()] = describe_entry(entry);
  return described;
}

class ForeignEntriesTest : public testing_support::SystemRootTest {
 protected:
  program_run run(const std::string& identity, const std::string& command_line) {
    root_.run_as(identity);
    return run_program(NORV_QUILLET2, command_line, root_.path());
  }

  // Turns every part of the Adobe and Lightroom plug-ins into an older version's.
  void make_older() {
    const fs::path& r = root_.path();
    root_.write_file(fs::relative(payload::cep_extension_folder(r) / "CSXS/manifest.xml", r),
                     payload::cep_manifest("1.60.0.0"));
    for (const int year : kYears)
      root_.write_file(fs::relative(payload::illustrator_plugin_file(r, year), r), "the old version's aip");
    for (const int variant : {1, 2})
      root_.write_file(fs::relative(payload::lightroom_plugin_folder(r, variant) / "Info.lua", r),
                       payload::lightroom_info("VERSION = { major=1, minor=60, revision=0, build=0, },"));
  }

  // Whether every part of both plug-ins stands, each the payload's.
  void every_part_is_the_payloads() {
    const fs::path& r = root_.path();
    const fs::path plugins = payload::data_folder(r) / "Plugins";
    EXPECT_EQ(payload::snapshot(payload::cep_extension_folder(r)),
              payload::snapshot(plugins / "CEP/NorvCorvidaPlusAdobe"));
    for (const int year : kYears)
      EXPECT_EQ(root_.read_file(fs::relative(payload::illustrator_plugin_file(r, year), r)),
                root_.read_file(fs::relative(plugins / "AIP/NorvCorvidaPlusAi2020.aip", r)))
          << year;
    for (const int variant : {1, 2})
      EXPECT_EQ(payload::snapshot(payload::lightroom_plugin_folder(r, variant)),
                payload::snapshot(plugins / "LightroomClassic/NorvCorvidaPlusLrC.lrplugin"))
          << variant;
  }
};

TEST_F(ForeignEntriesTest, EverySwitchLeavesWhatIsNotThePlugInsAsItStands) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an entry to another account needs root";
  installer::machine state;
  state.runtime_installed = true;
  state.certificate_marker = true;
  state.illustrator_years = {std::begin(kYears), std::end(kYears)};
  state.lightroom_variants = {1, 2};
  // The Lightroom plug-in of the payload carries the incoming version, so that it counts as current.
  state.payload.lightroom_version_table = "VERSION = { major=1, minor=70, revision=0, build=4, },";
  installer::prepare_machine(root_, state);
  std::vector<fs::path> foreign;
  for (const host_slot& slot : host_slots(root_.path())) {
    const std::vector<fs::path> beside = put_foreign_entries(root_, slot);
    foreign.insert(foreign.end(), beside.begin(), beside.end());
  }
  const std::map<std::string, std::string> before = describe_entries(foreign);
  installer::updater_standin_process standin(root_.path());

  // Each run as the identity such a run has, with the exit status it answers on what the runs
  // before it left.
  struct step {
    const char* identity;
    const char* command_line;
    int exit_status;
  };
  const auto run_steps = [&](const std::vector<step>& steps) {
    for (const step& s : steps) {
      SCOPED_TRACE(s.command_line);
      const program_run done = run(s.identity, s.command_line);
      EXPECT_EQ(done.exit_status, s.exit_status) << done.output;
      EXPECT_EQ(describe_entries(foreign), before);
    }
  };

  run_steps({{"alice", "/q", 0}, {"alice", "/qnu", 0}, {"SYSTEM", "/ic 5c018ceeb4979712", 0},
             {"SYSTEM", "/i d53155da84dfb749", 0}, {"alice", "/q", 24}, {"alice", "/qnu", 0},
             {"alice", "/p", 5}});
  every_part_is_the_payloads();

  make_older();
  run_steps({{"alice", "/qnu", 24}, {"alice", "/p", 5}});
  every_part_is_the_payloads();

  // No Office add-in stands, so /k finds nothing to upgrade for other accounts and changes nothing;
  // the silent update as administrator then upgrades both plug-ins and answers their bits.
  make_older();
  run_steps({{"SYSTEM", "/k", 0}, {"SYSTEM", "/su priv-admin", 24}});
  every_part_is_the_payloads();

  // Illustrator files of an older version beside the current extension (an upgrade could not
  // replace them): the query counts them, and the install replaces them, and nothing beside them.
  for (const int year : kYears)
    root_.write_file(fs::relative(payload::illustrator_plugin_file(root_.path(), year), root_.path()),
                     "the old version's aip");
  run_steps({{"alice", "/qnu", 8}, {"SYSTEM", "/ic 5c018ceeb4979712", 0}});
  every_part_is_the_payloads();

  run_steps({{"alice", "/au", 0}, {"alice", "/q", 0}});
  for (const host_slot& slot : host_slots(root_.path()))
    EXPECT_FALSE(fs::exists(fs::symlink_status(slot.plugin))) << slot.plugin;
}

}  // namespace
}  // namespace plugin_installer_app_testing

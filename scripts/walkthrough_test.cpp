// README's walk-through as a reader follows it, as root: the commands it gives are taken from
// README.md as written (every line of its sh blocks, and every inline command that starts a
// program of the build folder or sets the root), so the test follows README wherever it goes.
// bash runs them in a folder whose build/ holds this build's programs (hard links, so that each
// program's own folder, where it looks for norv_features.cfg, is that folder) and a folder of its
// own for what the commands write there; the demo root, which README puts at /tmp/quillet2-demo,
// is the test's own, and so is /tmp/result, the fixed name where README once had the result
// written.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/folder_modes.h"
#include "testing/script_process.h"
#include "testing/temp_system_root.h"

namespace walkthrough_testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr uid_t kNobody = 65534;
constexpr const char* kReadmeRoot = "/tmp/quillet2-demo";
constexpr const char* kReadmeResult = "/tmp/result";
constexpr seconds kRunLimit{150};

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The walk-through: README from its heading to the next one.
std::string walkthrough_section(const std::string& readme) {
  const std::size_t start = readme.find("\n## A first walk through\n");
  if (start == std::string::npos) return {};
  const std::size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The inline code spans of `prose` that are commands of their own: they start a program of the
// build folder, or set a variable.
void add_inline_commands(const std::string& prose, std::vector<std::string>& commands) {
  for (std::size_t open = prose.find('`'); open != std::string::npos;) {
    const std::size_t close = prose.find('`', open + 1);
    if (close == std::string::npos) return;
    const std::string span = prose.substr(open + 1, close - open - 1);
    if (span.rfind("build/", 0) == 0 || span.rfind("export ", 0) == 0) commands.push_back(span);
    open = prose.find('`', close + 1);
  }
}

// The commands of `section`, in README's order: its inline commands and the lines of its sh
// blocks (other fenced blocks show output).
std::vector<std::string> commands_of(const std::string& section) {
  std::vector<std::string> commands;
  std::string prose;  // since the last fence: a span may run over a line's end
  enum { outside, in_sh_block, in_other_block } where = outside;
  for (std::size_t at = 0; at < section.size();) {
    std::size_t end = section.find('\n', at);
    if (end == std::string::npos) end = section.size();
    const std::string line = section.substr(at, end - at);
    at = end + 1;
    const std::size_t text = line.find_first_not_of(' ');
    const std::string trimmed = text == std::string::npos ? "" : line.substr(text);
    if (trimmed.rfind("```", 0) == 0) {
      if (where == outside) {
        add_inline_commands(prose, commands);
        prose.clear();
        where = trimmed == "```sh" ? in_sh_block : in_other_block;
      } else {
        where = outside;
      }
    } else if (where == in_sh_block) {
      if (!trimmed.empty()) commands.push_back(trimmed);
    } else if (where == outside) {
      prose += line + "\n";
    }
  }
  add_inline_commands(prose, commands);
  return commands;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class WalkthroughTest : public testing_support::SystemRootTest {
 protected:
  void SetUp() override {
    const std::string section = walkthrough_section(read_text(NORV_README));
    ASSERT_NE(section.find(std::string("export NORV_SYSTEM_ROOT=") + kReadmeRoot), std::string::npos)
        << "README's walk-through no longer sets the demo root it names";
    commands_ = commands_of(section);
    ASSERT_FALSE(commands_.empty());
    // A build folder of this build's programs and library, in a folder of the test's: hard links
    // (copies on another file system), so that a program's folder is this one.
    work_ = root_ / "reader";
    for (const char* folder : {"bin", "lib"}) {
      fs::create_directories(work_ / "build" / folder);
      for (const auto& entry : fs::directory_iterator(fs::path(NORV_BUILD_FOLDER) / folder)) {
        if (!entry.is_regular_file()) continue;
        const fs::path placed = work_ / "build" / folder / entry.path().filename();
        std::error_code not_linked;
        fs::create_hard_link(entry.path(), placed, not_linked);
        if (not_linked) fs::copy_file(entry.path(), placed);
      }
    }
  }

  // Runs the walk-through's commands with the demo root at `demo_root`, under the umask `umask`
  // (text for the shell's umask command); their output.
  std::string run_walkthrough(const fs::path& demo_root, const std::string& umask = "0022") {
    std::string script = "umask " + umask + "\n";
    for (const auto& command : commands_)
      script += replaced(replaced(command, kReadmeRoot, demo_root.string()), kReadmeResult,
                         (work_ / "result").string()) +
                "\n";
    testing_support::ScriptProcess reader({"/bin/bash", "-c", script}, {{"NORV_SYSTEM_ROOT", ""}}, work_);
    EXPECT_NE(reader.wait_for_exit(kRunLimit), -1) << "the commands did not end";
    return reader.output();
  }

  std::vector<std::string> commands_;
  fs::path work_;
};

// After a reboot or a cleaner, another account may make the demo root and put a program where the
// demo keeps the updater service: none of the walk-through's commands runs anything of it, and
// nothing is written in that root.
TEST_F(WalkthroughTest, NothingOfARootAnotherAccountMadeRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  const fs::path demo_root = root_ / "quillet2-demo";
  const fs::path ran = work_ / "ran";
  const std::string program = "#!/bin/sh\necho \"$0\" >> " + ran.string() + "\n";
  for (const char* relative :
       {"Program Files/Norrvale/updater-standin", "Program Files/Norrvale/updater-standin.json"})
    root_.write_file(fs::relative(demo_root / relative, root_.path()), program);
  fs::permissions(demo_root / "Program Files/Norrvale/updater-standin", fs::perms(0755));
  // What another account leaves for a reader to take as the program's: a log file in its root,
  // and a result file at the fixed name /tmp/result (the test's own stand-in for it).
  const fs::path planted_log = demo_root /
                               "Users/alice/AppData/Local/Temp/com.norv.corvidaplus.plugin_installer.logs/"
                               "20240101T000000-plugin_installer-1.log";
  root_.write_file(fs::relative(planted_log, root_.path()), "planted log\n");
  std::ofstream(work_ / "result") << "planted result\n";
  ASSERT_EQ(::chown((work_ / "result").c_str(), kNobody, kNobody), 0);
  for (const auto& entry : fs::recursive_directory_iterator(demo_root))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(demo_root.c_str(), kNobody, kNobody), 0);
  const std::vector<std::string> before = testing_support::entries_below(demo_root);

  const std::string output = run_walkthrough(demo_root);
  EXPECT_EQ(output.find("planted"), std::string::npos) << "read what another account left:\n" << output;
  EXPECT_FALSE(fs::exists(ran)) << "ran as root: " << read_text(ran) << "\n" << output;
  EXPECT_EQ(testing_support::entries_below(demo_root), before);
  EXPECT_NE(output.find("the system root \"" + demo_root.string() + "\" cannot be used: \"" +
                        demo_root.string() + "\" is owned by another account"),
            std::string::npos)
      << output;
}

// On the root the demo made, the same commands are true, under any umask (0000 here, the demo's
// run too): the switch run by hand gives the result README shows under it, and with the flag file
// of step 5 the run's records are logged to a file as well as to the console, and read back.
TEST_F(WalkthroughTest, OnTheDemosRootTheCommandsGiveWhatReadmeShowsUnderUmask0000) {
  const fs::path demo_root = root_ / "quillet2-demo";
  {
    testing_support::ScriptProcess demo(
        {"/bin/bash", "-c", "umask 0000 && exec /bin/bash \"$0\"", NORV_DEMO_SCRIPT},
        {{"NORV_DEMO_ROOT", demo_root.string()},
         {"NORV_BUILD_DIR", NORV_BUILD_FOLDER},
         {"NORV_DEMO_NO_BUILD", "1"},
         {"NORV_DEMO_STOP_AFTER", "service"}},
        root_.path());
    ASSERT_EQ(demo.wait_for_exit(kRunLimit), 0) << demo.output();
  }
  std::string shown;  // README's "# exit 0, result 8192"
  for (const auto& command : commands_)
    if (command.rfind("# exit ", 0) == 0) shown = command.substr(2);
  ASSERT_FALSE(shown.empty()) << "README shows no result under the switch run by hand";

  const std::string output = run_walkthrough(demo_root, "0000");
  EXPECT_NE(output.find(shown + "\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("cannot be used"), std::string::npos) << output;
  // The run's last record, once on the console and once more from its log file.
  const std::string last_record = "Finished executing plugin install function: 0";
  const std::size_t first = output.find(last_record);
  ASSERT_NE(first, std::string::npos) << "step 5 logged nothing:\n" << output;
  EXPECT_NE(output.find(last_record, first + 1), std::string::npos) << "no log file was read:\n" << output;
  EXPECT_FALSE(fs::exists(work_ / "build/bin/norv_features.cfg"));
}

// Every file the commands read or write is one the reader's own commands made: no fixed name in
// the shared temporary folder but the demo root's.
TEST_F(WalkthroughTest, TheCommandsNameNoFixedFileInTheTemporaryFolder) {
  for (const auto& command : commands_) {
    const std::string without_root = replaced(command, kReadmeRoot, "");
    EXPECT_EQ(without_root.find("/tmp/"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace walkthrough_testing

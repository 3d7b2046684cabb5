/*
 * Makes a temporary folder the system root of this process and its children, and puts the earlier
 * state back at the end. The constructor saves the old environment before it changes it; run_as
 * does the same for the identity when first used. The destructor goes in the other direction: it
 * ends the processes still running from the root, restores identity and root, and removes the
 * folder last. In between, the helpers place tools and their scripts below the root and read the
 * journal back.
 */
#include "testing/temp_system_root.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "standins/default_machine.h"
#include "standins/identity.h"
#include "standins/journal.h"
#include "standins/layout_files.h"
#include "standins/system_root.h"
#include "testing/process_ends.h"
#include "testing/waits.h"

namespace testing_support {

TempSystemRoot::TempSystemRoot() {
  char name[] = "/tmp/nr-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed for the system root");
  root_ = name;

  if (const char* env = std::getenv("NORV_SYSTEM_ROOT")) {
    // Kept beside the text, so that a variable that was set but empty is told from one that was
    // not set.
    had_env_ = true;
    previous_env_ = env;
  }
  // Comes before the calls below that fill the root, so that they work on the new folder.
  standins::root::set_for_testing(root_);
  setenv("NORV_SYSTEM_ROOT", root_.c_str(), 1);
  standins::root::ensure_layout();

  standins::write_default_machine_json();
}

TempSystemRoot::~TempSystemRoot() {
  // Every program a test starts out of the root runs a file below it. One that still runs now
  // outlived its test, and would go on without the root for good (a tool waiting for an event of
  // the root makes a new one that nobody sets): the test failed to wait for it.
  for (const auto& left : end_processes_running_from(root_, kGenerousWait))
    ADD_FAILURE() << "still running from the system root when the test ended, killed: " << left;
  if (identity_changed_) {
    if (previous_identity_) setenv("NORV_IDENTITY", previous_identity_->c_str(), 1);
    else unsetenv("NORV_IDENTITY");
    standins::set_thread_account(std::nullopt);
  }
  standins::root::clear_override();
  if (had_env_) setenv("NORV_SYSTEM_ROOT", previous_env_.c_str(), 1);
  else unsetenv("NORV_SYSTEM_ROOT");
  // Looked at last: a root that is kept still has its processes ended and the variables restored.
  const char* keep = std::getenv("NORV_KEEP_ROOT");
  if (keep && std::string(keep) == "1") return;
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TempSystemRoot::write_file(const std::filesystem::path& relative,
                                                 const std::string& content) const {
  // `relative` must not start with "/": joined to an absolute path, root_ would be dropped and the
  // file written outside the root.
  const auto full = root_ / relative;
  standins::layout::write_file(full, content);
  return full;
}

std::string TempSystemRoot::read_file(const std::filesystem::path& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (root_ / relative).string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void TempSystemRoot::run_as(const std::string& account) {
  // Only the first call saves the old value. After run_as("alice") and run_as("bob") the
  // destructor restores what was there before alice.
  if (!identity_changed_) {
    if (const char* env = std::getenv("NORV_IDENTITY")) previous_identity_ = env;
    identity_changed_ = true;
  }
  setenv("NORV_IDENTITY", account.c_str(), 1);
  standins::set_thread_account(std::nullopt);
}

std::filesystem::path TempSystemRoot::install_tool(const std::filesystem::path& relative) const {
  const auto target = root_ / relative;
  standins::layout::create_folders(target.parent_path());
  // A real copy, because a symbolic link would run a program file outside the root, and the
  // destructor's search for processes below the root would miss it.
  std::filesystem::copy_file(NORV_STANDIN_TOOL, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms(standins::layout::kProgramMode));
  return target;
}

void TempSystemRoot::script(const std::string& tool, const nlohmann::json& script) const {
  write_file(std::filesystem::path(".system/scripts") / (tool + ".json"), script.dump(2));
}

std::vector<nlohmann::json> TempSystemRoot::journal(const std::string& tool) const {
  auto lines = standins::journal::read("tools.jsonl");
  if (tool.empty()) return lines;
  std::vector<nlohmann::json> mine;
  // A line without a "tool" entry counts as an empty name, so it matches no tool asked for.
  for (auto& line : lines)
    if (line.value("tool", std::string()) == tool) mine.push_back(std::move(line));
  return mine;
}

bool TempSystemRoot::wait_for_tool_start(std::uint32_t pid) const {
  // The journal is read afresh on each look, and lines of every tool count, since only the pid is
  // compared.
  return WaitUntil([&] {
    for (const auto& line : journal())
      if (line["pid"] == pid) return true;
    return false;
  });
}

}  // namespace testing_support

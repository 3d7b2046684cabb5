#include "standins/system_root.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "standins/layout_files.h"
#include "standins/root_only_objects.h"
#include "standins/root_only_walk.h"

namespace standins::root {
namespace {

std::mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;
std::atomic<unsigned> g_generation{0};

// The last root that passed its judgement (and was there): asked again, it is not walked again.
std::mutex g_judged_mutex;
std::string g_judged;

std::filesystem::path default_root() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "norv" / "system-root";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/root") / ".local" / "share" / "norv" / "system-root";
}

// The folders every root has; profiles of accounts are made when an account is first used.
constexpr const char* kLayout[] = {
    "Program Files",
    "Program Files/Common Files",
    "Program Files (x86)",
    "ProgramData",
    "ProgramData/Microsoft/Windows/Start Menu/Programs",
    "Users/Public/Desktop",
    "Windows/System32",
    "Windows/SystemApps",
    "Windows/Temp",
    ".system",
    ".system/objects",
    ".system/pipe",
    ".system/journal",
    ".system/scripts",
    ".system/exit",
};

// The root in force as its text, before it is judged.
std::filesystem::path chosen_root() {
  std::filesystem::path chosen;
  {
    std::lock_guard lock(g_override_mutex);
    if (g_override) chosen = *g_override;
  }
  if (chosen.empty()) {
    const char* env = std::getenv("NORV_SYSTEM_ROOT");
    chosen = (env && *env) ? std::filesystem::path(env) : default_root();
  }
  std::string why;
  if (!is_valid(chosen.string(), &why)) throw std::runtime_error(why + ": \"" + chosen.string() + "\"");
  return chosen.lexically_normal();
}

// Why another account could change the root at `root` (or, while it is missing, the folder it
// would be made in), or empty; `there` tells whether the root exists. The walk runs in its default
// mode: a sticky folder on the way (/tmp) shelters the root's own entry while it is there, which
// is all this process needs. The walk's strict mode asks for the root itself, so it is not used
// here.
std::string refusal_of(const std::filesystem::path& root, bool& there) {
  const root_only::walked_path walked =
      root_only::walk_from_top(root, root_only::when_missing::stop_at_parent);
  const auto refused = [&root](const std::filesystem::path& what, const char* reason) {
    return "the system root \"" + root.string() + "\" cannot be used: \"" + what.string() + "\" is " + reason;
  };
  if (!walked.passed()) return refused(walked.refused, walked.reason);
  there = !walked.missing;
  // Every entry of the root is the machine's: the root itself has no sticky exception.
  const root_only::object_kind kind =
      there ? root_only::object_kind::whole_folder : root_only::object_kind::folder_on_path;
  if (const char* reason = root_only::objection(walked.info, kind)) return refused(walked.reached, reason);
  return {};
}

// Throws std::runtime_error naming the root (and the folder at fault) when another account could
// change it. A root that passed is judged once per process; a missing one each time it is asked
// for, until it is there.
void judge(const std::filesystem::path& root) {
  std::lock_guard lock(g_judged_mutex);
  if (root.native() == g_judged) return;
  bool there = false;
  const std::string refusal = refusal_of(root, there);
  if (!refusal.empty()) throw std::runtime_error(refusal);
  if (there) g_judged = root.native();
}

}  // namespace

bool is_valid(const std::string& text, std::string* why) {
  auto refuse = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (text.empty()) return refuse("the system root is empty");
  if (text.front() != '/') return refuse("the system root must be an absolute path");
  if (text.find_first_of(" \"\\") != std::string::npos)
    return refuse("the system root must not contain a blank, a double quote or a backslash");
  return true;
}

std::filesystem::path path() {
  std::filesystem::path chosen = chosen_root();
  judge(chosen);
  return chosen;
}

bool usable_at_start(const char* program) noexcept {
  try {
    path();
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", program, error.what());
  } catch (...) {
    std::fprintf(stderr, "%s: the system root cannot be used\n", program);
  }
  return false;
}

void set_for_testing(const std::filesystem::path& root) {
  std::lock_guard lock(g_override_mutex);
  g_override = root;
  g_generation.fetch_add(1, std::memory_order_release);
}

void clear_override() {
  std::lock_guard lock(g_override_mutex);
  g_override.reset();
  g_generation.fetch_add(1, std::memory_order_release);
}

unsigned generation() noexcept { return g_generation.load(std::memory_order_acquire); }

void ensure_layout() {
  // The root itself first, made by this process when missing, then judged as it is there: a
  // folder another account made at its name meanwhile is refused before anything is made in it.
  layout::create_folders(path());
  const auto root = path();
  for (const char* folder : kLayout) layout::create_folders(root / folder);
}

std::filesystem::path system_folder() { return path() / ".system"; }
std::filesystem::path users_folder() { return path() / "Users"; }

}  // namespace standins::root

#include "standins/system_root.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "standins/layout_files.h"

namespace standins::root {
namespace {

std::mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;
std::atomic<unsigned> g_generation{0};

std::filesystem::path default_root() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "norv" / "system-root";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/root") / ".local" / "share" / "norv" /
         "system-root";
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
  if (!is_valid(chosen.string(), &why))
    throw std::runtime_error(why + ": \"" + chosen.string() + "\"");
  return chosen.lexically_normal();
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
  const auto root = path();
  for (const char* folder : kLayout) layout::create_folders(root / folder);
}

std::filesystem::path system_folder() { return path() / ".system"; }
std::filesystem::path users_folder() { return path() / "Users"; }

}  // namespace standins::root

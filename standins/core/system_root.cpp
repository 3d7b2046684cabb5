#include "standins/system_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "standins/faults.h"
#include "standins/layout_files.h"
#include "standins/root_only_objects.h"
#include "standins/root_only_walk.h"
#include "standins/unique_fd.h"

namespace standins::root {
namespace {

std::mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;
std::atomic<unsigned> g_generation{0};

// The last root that passed its judgement (and was there): asked again, it is not walked again.
// Its descriptor (O_PATH) is the folder the walk judged, for what is read from it (open_below).
std::mutex g_judged_mutex;
std::string g_judged;
unique_fd g_judged_folder;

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

// Why another account could change the folder `target` of the root at `root` (the root itself,
// or the folder it is made in), or, while `target` is missing, the folder it would be made in, or
// empty, from the walk to it; `there` tells whether `target` exists, and `kind` is how it is judged
// then. The walk runs in its default mode: a sticky folder on the way (/tmp) shelters the root's
// own entry while it is there, which is all this process needs. The walk's strict mode asks for
// the root itself, so it is not used here.
std::string refusal_of(const std::filesystem::path& root, const root_only::walked_path& walked,
                       root_only::object_kind kind, bool& there) {
  const auto refused = [&root](const std::filesystem::path& what, const char* reason) {
    return "the system root \"" + root.string() + "\" cannot be used: \"" + what.string() + "\" is " + reason;
  };
  if (!walked.passed()) return refused(walked.refused, walked.reason);
  there = !walked.missing;
  if (!there) kind = root_only::object_kind::folder_on_path;
  if (const char* reason = root_only::objection(walked.info, kind)) return refused(walked.reached, reason);
  return {};
}

// Every entry of the root is the machine's: the root itself has no sticky exception.
constexpr root_only::object_kind kRootKind = root_only::object_kind::whole_folder;

root_only::walked_path walk_to(const std::filesystem::path& target) {
  return root_only::walk_from_top(target, root_only::when_missing::stop_at_parent);
}

void remember_judged(const std::filesystem::path& root, unique_fd folder) {
  std::lock_guard lock(g_judged_mutex);
  g_judged = root.native();
  g_judged_folder = std::move(folder);
}

// A descriptor of its own of the folder judged as `root`, or an invalid one when another root was
// judged last.
unique_fd judged_folder_of(const std::filesystem::path& root) {
  std::lock_guard lock(g_judged_mutex);
  if (root.native() != g_judged || !g_judged_folder.valid()) return unique_fd();
  return unique_fd(::fcntl(g_judged_folder.get(), F_DUPFD_CLOEXEC, 0));
}

// Whether `root` was judged last and its folder is still there: a root removed since (and perhaps
// made again at its name) is judged afresh.
bool judged_before(const std::filesystem::path& root) {
  std::lock_guard lock(g_judged_mutex);
  if (root.native() != g_judged) return false;
  struct stat info {};
  if (::fstat(g_judged_folder.get(), &info) == 0 && info.st_nlink > 0) return true;
  g_judged.clear();
  g_judged_folder = unique_fd();
  return false;
}

// Throws std::runtime_error naming the root (and the folder at fault) when another account could
// change it. A root that passed is judged once per process; a missing one each time it is asked
// for, until it is there.
void judge(const std::filesystem::path& root) {
  if (judged_before(root)) return;
  bool there = false;
  root_only::walked_path walked = walk_to(root);
  const std::string refusal = refusal_of(root, walked, kRootKind, there);
  if (!refusal.empty()) throw std::runtime_error(refusal);
  if (there) remember_judged(root, std::move(walked.object));
}

// Makes the folder `name` in the folder open at `parent`, which the walk judged, with the layout's
// mode whatever the umask: owner-only first, then given its mode through a descriptor of what
// stands at the name. A name taken meanwhile is left as it is: the next walk judges what stands
// there, as the walk at the start would have.
void make_folder_in(int parent, const std::string& name, const std::filesystem::path& path) {
  const auto fail = [&path](int error) {
    throw std::filesystem::filesystem_error("cannot create folder", path,
                                            std::error_code(error, std::generic_category()));
  };
  if (const auto fault = faults::hit(faults::folder_create, path.native()))
    fail(static_cast<int>(fault->error_or(EACCES)));
  if (::mkdirat(parent, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return;
    fail(errno);
  }
  const unique_fd made(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!made.valid() || ::fstat(made.get(), &info) != 0 || info.st_uid != ::geteuid()) return;
  if (::fchmod(made.get(), layout::kFolderMode) != 0) fail(errno);
}

// Makes `target` (the root `root`, or the folder it is made in) with the folders above it that are
// missing, and judges what stands at it as `kind`: the walk's descriptor (O_PATH) of that folder.
// One folder each round, from the top down; every round walks from "/" again, so whatever stands
// at a name once it is taken (made here, or by another process meanwhile) is judged before
// anything is made below it. Each round makes the first missing folder or finds its name taken,
// so a path of n elements is there within n + 1 rounds; twice that many allow for folders another
// process of this account removes meanwhile, and no more.
unique_fd make_and_judge(const std::filesystem::path& root, const std::filesystem::path& target,
                         root_only::object_kind kind) {
  const std::size_t rounds = 2 * (static_cast<std::size_t>(std::distance(target.begin(), target.end())) + 1);
  for (std::size_t round = 0; round < rounds; ++round) {
    root_only::walked_path walked = walk_to(target);
    bool there = false;
    const std::string refusal = refusal_of(root, walked, kind, there);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    if (there) return std::move(walked.object);
    if (walked.missing_name.empty())
      throw std::runtime_error("the system root \"" + root.string() +
                               "\" cannot be made: a link on its way leads nowhere");
    make_folder_in(walked.object.get(), walked.missing_name, walked.reached / walked.missing_name);
  }
  throw std::runtime_error("the system root \"" + root.string() +
                           "\" cannot be made: what was made on its way kept disappearing");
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
    ensure_made();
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

std::filesystem::path ensure_made() {
  const std::filesystem::path root = chosen_root();
  if (judged_before(root)) return root;
  remember_judged(root, make_and_judge(root, root, kRootKind));
  return root;
}

std::filesystem::path ensure_parent_made() {
  const std::filesystem::path root = chosen_root();
  // The root's own name, without the empty element a trailing separator gives.
  const std::filesystem::path named = root.has_filename() ? root : root.parent_path();
  if (!named.has_filename())
    throw std::runtime_error("the system root \"" + root.string() +
                             "\" cannot be used: it has no folder above it");
  const std::filesystem::path parent = named.parent_path();
  make_and_judge(root, parent, root_only::object_kind::folder_on_path);
  return parent;
}

void ensure_layout() {
  const auto root = ensure_made();
  for (const char* folder : kLayout) layout::create_folders(root / folder);
}

unique_fd judged_folder() { return judged_folder_of(path()); }

unique_fd open_below(const std::filesystem::path& relative, int flags) {
  unique_fd at = judged_folder();
  if (!at.valid()) {
    errno = ENOENT;  // a missing root: judged by the folder it would be made in, and not there
    return at;
  }
  std::vector<std::string> names;
  for (const auto& element : relative) {
    const std::string name = element.string();
    if (name.empty() || name == "." || name == ".." || name == "/") {
      errno = EINVAL;
      return unique_fd();
    }
    names.push_back(name);
  }
  if (names.empty()) {
    errno = EINVAL;
    return unique_fd();
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    at = unique_fd(::openat(at.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at.valid()) return at;
  }
  return unique_fd(::openat(at.get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

std::filesystem::path system_folder() { return path() / ".system"; }
std::filesystem::path users_folder() { return path() / "Users"; }

}  // namespace standins::root

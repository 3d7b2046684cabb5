#include "standins/root_only_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "standins/root_only_objects.h"
#include "standins/system_root.h"

namespace standins::root_only {
namespace {

namespace stdfs = std::filesystem;

// O_PATH: only an object's place is needed, not the right to read it; O_NOFOLLOW: a link yields
// a descriptor of the link itself, which the walk then judges before it follows it.
constexpr int kOpenFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

constexpr const char* kProcessFileSystem = "on a process file system";
constexpr const char* kNotAPath = "a link whose target is not a path";

bool has_dot_elements(const stdfs::path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const stdfs::path& element) { return element == "." || element == ".."; });
}

// A link followed on the way, as the kernel follows it: what it reaches, if anything. The walk of
// its target text must end at that very object.
struct followed_link {
  stdfs::path path;  // as walked
  bool reaches = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// One step still to walk: an element of the path or of a link's target, or, after the last
// element of a link's target, the check of that link (an index into the walk's followed links).
struct step {
  static constexpr std::size_t kNoCheck = static_cast<std::size_t>(-1);
  std::string element;
  std::size_t link_check = kNoCheck;
  bool is_check() const { return link_check != kNoCheck; }
};

// The elements of `text` to walk next, in order; empty and "." elements name nothing.
void push_elements_front(const std::string& text, std::deque<step>& pending) {
  std::vector<step> elements;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start && text.compare(start, end - start, ".") != 0)
      elements.push_back({text.substr(start, end - start)});
    start = end + 1;
  }
  pending.insert(pending.begin(), std::make_move_iterator(elements.begin()),
                 std::make_move_iterator(elements.end()));
}

bool only_checks_remain(const std::deque<step>& pending) {
  return std::all_of(pending.begin(), pending.end(), [](const step& next) { return next.is_check(); });
}

// The target of the link open at `link` (an O_PATH descriptor of the link itself).
bool read_link(int link, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(link, "", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

// The link `name` in the folder open at `folder`, as the kernel follows it. Any failure (nothing
// there, a loop) means it reaches nothing: then neither may the walk of its target.
followed_link follow_as_the_kernel_does(int folder, const std::string& name, stdfs::path path) {
  followed_link link;
  link.path = std::move(path);
  const unique_fd reached(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (reached.valid() && ::fstat(reached.get(), &info) == 0) {
    link.reaches = true;
    link.device = info.st_dev;
    link.inode = info.st_ino;
  }
  return link;
}

bool is_object(const followed_link& link, const struct stat& info) {
  return link.reaches && link.device == info.st_dev && link.inode == info.st_ino;
}

// A folder the walk stands in, already judged as a folder on the way.
struct walked_folder {
  unique_fd fd;
  stdfs::path path;
  struct stat info {};
  // A sticky folder others may write, let pass (sticky_folders::refuse) only on the way down to
  // the system root: the next element must lead there.
  bool only_towards_system_root = false;
};

// The elements of `path`, without the empty one a trailing separator gives.
std::vector<stdfs::path> elements_of(const stdfs::path& path) {
  std::vector<stdfs::path> elements;
  for (const stdfs::path& element : path)
    if (!element.empty()) elements.push_back(element);
  return elements;
}

// Whether `walked` is the system root or a folder above it, spelt as the root is. The system root
// holds the whole machine, and every process judges it at its start (standins/system_root.h); a
// sticky folder above it (a root in /tmp) shelters it as long as it is there, and a root made
// again there by another account is refused at the next start. So what is kept for later below
// the root rests on that check, not on the sticky folder. A root reached by another spelling (a
// link on its way) gets no such allowance.
bool leads_to_system_root(const stdfs::path& walked) {
  stdfs::path system_root;
  try {
    system_root = root::path();
  } catch (const std::exception&) {
    return false;
  }
  const std::vector<stdfs::path> root_elements = elements_of(system_root);
  const std::vector<stdfs::path> walked_elements = elements_of(walked);
  return walked_elements.size() <= root_elements.size() &&
         std::equal(walked_elements.begin(), walked_elements.end(), root_elements.begin());
}

// Why the folder at `folder` (as walked, its fstat in `info`) may not be walked through, or null;
// a sticky folder that `sticky` refuses but that lies above the system root is marked to be let
// through only towards it.
const char* on_the_way_objection(walked_folder& folder, sticky_folders sticky) {
  const char* reason = objection(folder.info, object_kind::folder_on_path, sticky);
  if (reason == nullptr || objection(folder.info, object_kind::folder_on_path) != nullptr) return reason;
  // Refused only for being sticky.
  if (!leads_to_system_root(folder.path)) return reason;
  folder.only_towards_system_root = true;
  return nullptr;
}

walked_path refusal(stdfs::path path, const char* reason) {
  walked_path result;
  result.refused = std::move(path);
  result.reason = reason;
  return result;
}

// Why the object open at `fd` may not be walked through or ended at for the file system it lies
// on, or null. In a process file system (/proc, and /dev/fd and /dev/stdin, which lead there) a
// link is not a path: its text ("/memfd:x (deleted)", "pipe:[7]", another process's folder) names
// something else than what an open of the link reaches, and what it reaches changes with the
// process that opens it ("self"). Judged on the object, not on its spelling: /proc may be mounted
// anywhere.
const char* file_system_objection(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return "unreadable";
  if (info.f_type == PROC_SUPER_MAGIC) return kProcessFileSystem;
  return nullptr;
}

// Why the folder of `top` (just opened) may not be walked through, or null.
const char* top_objection(walked_folder& top, sticky_folders sticky) {
  if (!top.fd.valid() || ::fstat(top.fd.get(), &top.info) != 0) return "unreadable";
  if (const char* reason = file_system_objection(top.fd.get())) return reason;
  return on_the_way_objection(top, sticky);
}

}  // namespace

walked_path walk_from_top(const stdfs::path& path, when_missing missing, sticky_folders sticky) {
  if (!path.is_absolute() || has_dot_elements(path)) return refusal(path, "not a plain absolute path");

  std::vector<walked_folder> folders;
  std::vector<followed_link> links;
  const auto enter_top = [&folders, sticky]() -> const char* {
    folders.clear();
    walked_folder top{unique_fd(::open("/", kOpenFlags)), "/"};
    if (const char* reason = top_objection(top, sticky)) return reason;
    folders.push_back(std::move(top));
    return nullptr;
  };
  if (const char* reason = enter_top()) return refusal("/", reason);

  std::deque<step> pending;
  push_elements_front(path.relative_path().string(), pending);
  while (!pending.empty()) {
    step next = std::move(pending.front());
    pending.pop_front();
    if (next.is_check()) {  // a link's target named a folder, and the walk goes on below it
      const followed_link& link = links[next.link_check];
      if (!is_object(link, folders.back().info)) return refusal(link.path, kNotAPath);
      continue;
    }
    const std::string& element = next.element;
    if (element == "..") {  // only inside a link's target: back to a folder already walked
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    walked_folder& here = folders.back();
    const stdfs::path walked = here.path / element;
    if (here.only_towards_system_root && !leads_to_system_root(walked))
      return refusal(here.path, objection(here.info, object_kind::folder_on_path, sticky));
    unique_fd entry(::openat(here.fd.get(), element.c_str(), kOpenFlags));
    if (!entry.valid()) {
      if (errno != ENOENT || missing == when_missing::refuse) return refusal(walked, "unreadable");
      // A link whose target is not there reaches nothing as the kernel follows it either.
      for (const step& later : pending)
        if (later.is_check() && links[later.link_check].reaches)
          return refusal(links[later.link_check].path, kNotAPath);
      walked_path result;
      result.missing = true;
      // With no link's check pending, the element is the path's own: no link's target holds it.
      if (std::none_of(pending.begin(), pending.end(), [](const step& later) { return later.is_check(); }))
        result.missing_name = element;
      result.reached = here.path;
      result.object = std::move(here.fd);
      result.info = here.info;
      return result;
    }
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) return refusal(walked, "unreadable");
    if (const char* reason = file_system_objection(entry.get())) return refusal(walked, reason);

    if (S_ISLNK(info.st_mode)) {
      // The folder holding the link passed as a folder on the way; the link's own owner decides.
      if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return refusal(walked, "a link another account owns");
      if (links.size() >= static_cast<std::size_t>(kMaxLinksFollowed))
        return refusal(walked, "a link in a chain of too many links");
      std::string target;
      if (!read_link(entry.get(), target)) return refusal(walked, "an unreadable link");
      links.push_back(follow_as_the_kernel_does(here.fd.get(), element, walked));
      pending.push_front({std::string(), links.size() - 1});
      if (target.front() == '/') {
        if (const char* reason = enter_top()) return refusal("/", reason);
      }
      push_elements_front(target, pending);
      continue;
    }

    if (only_checks_remain(pending)) {
      // Every link still open led here, to the object the path names.
      for (const step& later : pending)
        if (!is_object(links[later.link_check], info))
          return refusal(links[later.link_check].path, kNotAPath);
      walked_path result;
      result.object = std::move(entry);
      result.info = info;
      result.folder = std::move(here.fd);
      result.name = element;
      result.reached = walked;
      return result;
    }
    walked_folder below{std::move(entry), walked, info};
    if (const char* reason = on_the_way_objection(below, sticky)) return refusal(walked, reason);
    folders.push_back(std::move(below));
  }
  // The path is "/" itself, or a link's target led back to it.
  walked_path result;
  result.reached = folders.back().path;
  result.object = std::move(folders.back().fd);
  result.info = folders.back().info;
  return result;
}

opened_folder open_folder(const stdfs::path& folder, sticky_folders sticky) {
  opened_folder result;
  walked_path walked = walk_from_top(folder, when_missing::refuse, sticky);
  if (!walked.passed()) {
    result.refused = std::move(walked.refused);
    result.reason = walked.reason;
    return result;
  }
  if (const char* reason = objection(walked.info, object_kind::folder_on_path, sticky)) {
    result.refused = walked.reached;
    result.reason = reason;
    return result;
  }
  result.fd = std::move(walked.object);
  return result;
}

}  // namespace standins::root_only

#include "standins/root_only_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include "standins/root_only_objects.h"

namespace standins::root_only {
namespace {

using standins::unique_fd;
namespace stdfs = std::filesystem;

// O_PATH: only an object's place is needed, not the right to read it; O_NOFOLLOW: a link yields
// a descriptor of the link itself, which the walk then judges before it follows it.
constexpr int kOpenFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

bool has_dot_elements(const stdfs::path& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const stdfs::path& element) { return element == "." || element == ".."; });
}

// The elements of `text` still to walk, in order; empty and "." elements name nothing.
void push_elements_front(const std::string& text, std::deque<std::string>& pending) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start && text.compare(start, end - start, ".") != 0)
      elements.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.begin(), elements.begin(), elements.end());
}

// The target of the link open at `link` (an O_PATH descriptor of the link itself).
bool read_link(int link, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(link, "", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

// A folder the walk stands in, already judged as a folder on the way.
struct walked_folder {
  unique_fd fd;
  stdfs::path path;
};

walked_path refusal(stdfs::path path, const char* reason) {
  walked_path result;
  result.refused = std::move(path);
  result.reason = reason;
  return result;
}

// Why the folder open at `fd` may not be walked through, or null.
const char* folder_objection(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return "unreadable";
  return objection(info, object_kind::folder_on_path);
}

}  // namespace

walked_path walk_from_top(const stdfs::path& path, when_missing missing) {
  if (!path.is_absolute() || has_dot_elements(path)) return refusal(path, "not a plain absolute path");

  std::vector<walked_folder> folders;
  const auto enter_top = [&folders]() -> const char* {
    folders.clear();
    unique_fd top(::open("/", kOpenFlags));
    if (const char* reason = folder_objection(top.get())) return reason;
    folders.push_back({std::move(top), "/"});
    return nullptr;
  };
  if (const char* reason = enter_top()) return refusal("/", reason);

  std::deque<std::string> pending;
  push_elements_front(path.relative_path().string(), pending);
  int links_followed = 0;
  while (!pending.empty()) {
    const std::string element = std::move(pending.front());
    pending.pop_front();
    if (element == "..") {  // only inside a link's target: back to a folder already walked
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    walked_folder& here = folders.back();
    const stdfs::path walked = here.path / element;
    unique_fd entry(::openat(here.fd.get(), element.c_str(), kOpenFlags));
    if (!entry.valid()) {
      if (errno != ENOENT || missing == when_missing::refuse) return refusal(walked, "unreadable");
      walked_path result;
      result.missing = true;
      result.reached = here.path;
      result.object = std::move(here.fd);
      if (::fstat(result.object.get(), &result.info) != 0) return refusal(here.path, "unreadable");
      return result;
    }
    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) return refusal(walked, "unreadable");

    if (S_ISLNK(info.st_mode)) {
      // The folder holding the link passed as a folder on the way; the link's own owner decides.
      if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return refusal(walked, "a link another account owns");
      if (++links_followed > kMaxLinksFollowed) return refusal(walked, "a link in a chain of too many links");
      std::string target;
      if (!read_link(entry.get(), target)) return refusal(walked, "an unreadable link");
      if (target.front() == '/') {
        if (const char* reason = enter_top()) return refusal("/", reason);
      }
      push_elements_front(target, pending);
      continue;
    }

    if (pending.empty()) {
      walked_path result;
      result.object = std::move(entry);
      result.info = info;
      result.folder = std::move(here.fd);
      result.name = element;
      result.reached = walked;
      return result;
    }
    if (const char* reason = objection(info, object_kind::folder_on_path)) return refusal(walked, reason);
    folders.push_back({std::move(entry), walked});
  }
  // The path is "/" itself, or a link's target led back to it.
  walked_path result;
  result.reached = folders.back().path;
  result.object = std::move(folders.back().fd);
  if (::fstat(result.object.get(), &result.info) != 0) return refusal(result.reached, "unreadable");
  return result;
}

opened_folder open_folder(const stdfs::path& folder) {
  opened_folder result;
  walked_path walked = walk_from_top(folder, when_missing::refuse);
  if (!walked.passed()) {
    result.refused = std::move(walked.refused);
    result.reason = walked.reason;
    return result;
  }
  if (const char* reason = objection(walked.info, object_kind::folder_on_path)) {
    result.refused = walked.reached;
    result.reason = reason;
    return result;
  }
  result.fd = std::move(walked.object);
  return result;
}

}  // namespace standins::root_only

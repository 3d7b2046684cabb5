#include "plugin_installer/payload_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "logging/log.h"
#include "platform/signatures/api_utils.h"
#include "platform_security/root_only_objects.h"
#include "platform_security/root_only_walk.h"
#include "standins/utf.h"

namespace {

namespace fs = std::filesystem;
namespace root_only = norv::util::platform::root_only;
using norv::filesystem::unique_fd;

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_after_check;

void RunAfterCheckHook(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_after_check;
  }
  if (hook) hook(path);
}

// The native form of `path`, made normal; nothing (logged) when it is empty or not valid text.
std::optional<fs::path> NativePath(const std::wstring& path) {
  const auto native = standins::utf::to_utf8(path);
  if (!native || native->empty()) {
    NORV_LOG_ERROR("Payload check: refused a path that is empty or not valid text\n");
    return std::nullopt;
  }
  fs::path normal = fs::path(*native).lexically_normal();
  // A trailing separator leaves an empty last element; the object is the folder itself.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Opens the folder `folder` with every folder from "/" down to it checked as a folder on the way;
// an invalid descriptor (logged as a refusal of `object`) when one fails.
unique_fd OpenCheckedFolder(const fs::path& folder, const fs::path& object) {
  root_only::opened_folder opened = root_only::open_folder(folder);
  if (!opened.fd.valid())
    NORV_LOG_ERROR("Payload check: refused %s: its folder %s: %s\n", object.c_str(), opened.refused.c_str(),
                   opened.reason);
  return std::move(opened.fd);
}

// Why the entry `name` of the folder open at `folder` may not be used as `kind`, or null; `info`
// receives its status (the entry itself, a link not followed).
const char* EntryObjection(int folder, const char* name, root_only::object_kind kind, struct stat& info) {
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return "unreadable";
  return root_only::objection(info, kind);
}

// Whether the descriptor `fd` names the object `expected` describes.
bool SameObject(int fd, const struct stat& expected) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == expected.st_dev && info.st_ino == expected.st_ino;
}

struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// Checks every entry of the folder at `path`, open for reading at `fd` (taken over), and of every
// folder below it; logs the first refusal.
bool IsTrustedContent(int fd, const fs::path& path) {
  const std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(fd));
  if (!directory) {
    ::close(fd);
    NORV_LOG_ERROR("Payload check: refused %s: unreadable\n", path.c_str());
    return false;
  }
  const int folder = ::dirfd(directory.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const fs::path entry_path = path / name;
    struct stat info {};
    const char* objection =
        ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0
            ? "unreadable"
            : root_only::objection(info, S_ISDIR(info.st_mode) ? root_only::object_kind::whole_folder
                                                               : root_only::object_kind::file);
    if (objection != nullptr) {
      NORV_LOG_ERROR("Payload check: refused %s: %s\n", entry_path.c_str(), objection);
      return false;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    const int below = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below < 0 || !SameObject(below, info)) {
      if (below >= 0) ::close(below);
      NORV_LOG_ERROR("Payload check: refused %s: unreadable\n", entry_path.c_str());
      return false;
    }
    if (!IsTrustedContent(below, entry_path)) return false;
  }
  if (errno != 0) {
    NORV_LOG_ERROR("Payload check: refused %s: unreadable\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<TrustedPayloadFile> OpenTrustedPayloadFile(const std::wstring& path, PayloadFileKind kind) {
  const auto file = NativePath(path);
  if (!file) return std::nullopt;
  const unique_fd folder = OpenCheckedFolder(file->parent_path(), *file);
  if (!folder.valid()) return std::nullopt;
  // The entry is looked at before it is opened, so that nothing but a regular file is ever opened
  // (opening a device can act on it); the folder lets nobody else swap it in between, and the
  // opened file is compared with what was looked at anyway. Non-blocking: a pipe cannot hold the
  // open.
  const std::string name = file->filename().string();
  struct stat info {};
  const char* objection = EntryObjection(folder.get(), name.c_str(), root_only::object_kind::file, info);
  unique_fd fd;
  if (objection == nullptr) {
    fd = unique_fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || !SameObject(fd.get(), info)) objection = "unreadable";
  }
  if (objection != nullptr) {
    NORV_LOG_ERROR("Payload check: refused %s: %s\n", file->c_str(), objection);
    return std::nullopt;
  }
  if (kind == PayloadFileKind::kProgram && !norv::api::VerifyFileSignature(fd.get(), file->string())) {
    NORV_LOG_ERROR("Payload check: refused %s: its signature is not valid\n", file->c_str());
    return std::nullopt;
  }
  // The signature check reads through the descriptor; whoever reads it next starts at the
  // beginning.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
    NORV_LOG_ERROR("Payload check: refused %s: unreadable\n", file->c_str());
    return std::nullopt;
  }
  RunAfterCheckHook(file->string());
  return TrustedPayloadFile(std::move(fd), file->string());
}

bool IsTrustedPayloadFile(const std::wstring& path, PayloadFileKind kind) {
  return OpenTrustedPayloadFile(path, kind).has_value();
}

bool IsTrustedPayloadFolder(const std::wstring& folder) {
  const auto top = NativePath(folder);
  if (!top) return false;
  const unique_fd opened = OpenCheckedFolder(*top, *top);
  if (!opened.valid()) return false;
  struct stat info {};
  const char* objection = ::fstat(opened.get(), &info) != 0
                              ? "unreadable"
                              : root_only::objection(info, root_only::object_kind::whole_folder);
  if (objection != nullptr) {
    NORV_LOG_ERROR("Payload check: refused %s: %s\n", top->c_str(), objection);
    return false;
  }
  const int readable = ::openat(opened.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) {
    NORV_LOG_ERROR("Payload check: refused %s: unreadable\n", top->c_str());
    return false;
  }
  return IsTrustedContent(readable, *top);
}

namespace payload_check_testing {

void SetAfterPayloadCheck(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_check = std::move(hook);
}

}  // namespace payload_check_testing

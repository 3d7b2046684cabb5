#include "dpapi_keys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "standins/file_bytes.h"
#include "standins/layout_files.h"
#include "standins/root_only_objects.h"
#include "standins/root_only_walk.h"
#include "standins/system_root.h"
#include "standins/unique_fd.h"

namespace win::dpapi {
namespace {

namespace root_only = standins::root_only;
using standins::unique_fd;

constexpr mode_t kKeyFolderMode = 0700;
constexpr mode_t kKeyMode = 0600;

std::filesystem::path keys_folder() { return standins::root::system_folder() / "dpapi"; }

std::filesystem::path key_path(const std::string& sid) {
  return sid.empty() ? keys_folder() / "machine.key" : keys_folder() / "users" / (sid + ".key");
}

// A SID text is "S-" followed by digits and hyphens: nothing that could leave the folder.
bool plain_sid(const std::string& sid) {
  if (sid.size() < 3 || sid.size() > 184 || sid.compare(0, 2, "S-") != 0) return false;
  for (std::size_t i = 2; i < sid.size(); ++i)
    if (!(sid[i] >= '0' && sid[i] <= '9') && sid[i] != '-') return false;
  return true;
}

ScopeKey failed(KeyFailure failure) { return ScopeKey{std::nullopt, failure}; }

// A refused walk: the walk could not open a part ("unreadable"), or found one others may change.
KeyFailure walk_failure(const char* reason) {
  return std::strcmp(reason, "unreadable") == 0 ? KeyFailure::unreadable : KeyFailure::unsafe;
}

// The key in the file open at `fd`: exactly its size in bytes.
bool read_exactly(int fd, Key& key) {
  std::string bytes;
  if (!standins::read_descriptor_bytes(fd, key.size(), bytes) || bytes.size() != key.size()) return false;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return true;
}

// The key in `file`, when it and every folder above it can be changed by root alone. It is read
// through the folder the walk judged, and must be the very file judged.
ScopeKey read_key(const std::filesystem::path& file) {
  const root_only::walked_path walked =
      root_only::walk_from_top(file, root_only::when_missing::stop_at_parent);
  if (!walked.passed()) return failed(walk_failure(walked.reason));
  if (walked.missing) return failed(KeyFailure::missing);
  if (root_only::objection(walked.info, root_only::object_kind::file) != nullptr)
    return failed(KeyFailure::unsafe);
  const unique_fd fd(::openat(walked.folder.get(), walked.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return failed(KeyFailure::unreadable);
  if (opened.st_dev != walked.info.st_dev || opened.st_ino != walked.info.st_ino)
    return failed(KeyFailure::unsafe);
  Key key{};
  if (!read_exactly(fd.get(), key)) return failed(KeyFailure::unreadable);
  return ScopeKey{key, KeyFailure::missing};
}

bool fill_random(unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the folders of `file` that are missing: the root where every root is made
// (root::ensure_made), .system as the layout has it, the keys' folders root's alone. False when
// one could not be made.
bool make_key_folders(const std::filesystem::path& file) {
  try {
    standins::layout::create_folders(standins::root::ensure_made() / ".system");
    standins::layout::create_folders(file.parent_path(), kKeyFolderMode);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes a new key beside `target` and links it into place, in the folder of `target` as the
// walk judged it. link() refuses an existing name: whoever linked first wins, the others read
// that key, and no key is ever replaced.
KeyFailure publish_new_key(const std::filesystem::path& target) {
  const root_only::opened_folder folder = root_only::open_folder(target.parent_path());
  if (!folder.fd.valid()) return walk_failure(folder.reason);
  Key key{};
  unsigned char suffix[8];
  if (!fill_random(key.data(), key.size()) || !fill_random(suffix, sizeof suffix))
    return KeyFailure::unreadable;
  std::string name(1, '.');
  name.append(target.filename().string());
  name.push_back('.');
  for (const unsigned char byte : suffix) name.push_back("0123456789abcdef"[byte & 0xF]);

  // Opened for writing through the judged folder's O_PATH descriptor.
  const unique_fd writable_folder(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!writable_folder.valid()) return KeyFailure::unreadable;
  unique_fd file(::openat(writable_folder.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kKeyMode));
  if (!file.valid()) return KeyFailure::unreadable;
  // open applied the umask to the mode; the key gets exactly its own.
  const bool written = ::fchmod(file.get(), kKeyMode) == 0 &&
                       ::write(file.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                       ::fsync(file.get()) == 0;
  file.close();
  const std::string target_name = target.filename().string();
  const bool linked = written && (::linkat(writable_folder.get(), name.c_str(), writable_folder.get(),
                                           target_name.c_str(), 0) == 0 ||
                                  errno == EEXIST);
  ::unlinkat(writable_folder.get(), name.c_str(), 0);
  if (linked) ::fsync(writable_folder.get());
  return linked ? KeyFailure::missing : KeyFailure::unreadable;
}

}  // namespace

ScopeKey scope_key(const std::string& sid, bool create) {
  if (!sid.empty() && !plain_sid(sid)) return failed(KeyFailure::missing);
  const auto file = key_path(sid);
  ScopeKey found = read_key(file);
  if (found.key || found.failure != KeyFailure::missing || !create) return found;
  if (!make_key_folders(file)) return failed(KeyFailure::unreadable);
  if (const KeyFailure failure = publish_new_key(file); failure != KeyFailure::missing)
    return failed(failure);
  return read_key(file);
}

}  // namespace win::dpapi

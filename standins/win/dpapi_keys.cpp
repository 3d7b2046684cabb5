#include "dpapi_keys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "standins/system_root.h"

namespace win::dpapi {
namespace {

std::filesystem::path key_path(const std::string& sid) {
  const auto folder = standins::root::system_folder() / "dpapi";
  return sid.empty() ? folder / "machine.key" : folder / "users" / (sid + ".key");
}

// A SID text is "S-" followed by digits and hyphens: nothing that could leave the folder.
bool plain_sid(const std::string& sid) {
  if (sid.size() < 3 || sid.size() > 184 || sid.compare(0, 2, "S-") != 0) return false;
  for (std::size_t i = 2; i < sid.size(); ++i)
    if (!(sid[i] >= '0' && sid[i] <= '9') && sid[i] != '-') return false;
  return true;
}

std::optional<Key> read_key(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  const bool exact = got == key.size() && ::read(fd, &extra, 1) == 0;
  ::close(fd);
  if (!exact) return std::nullopt;
  return key;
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

bool publish_new_key(const std::filesystem::path& target) {
  Key key{};
  if (!fill_random(key.data(), key.size())) return false;
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return false;
  unsigned char suffix[8];
  if (!fill_random(suffix, sizeof suffix)) return false;
  std::string name(1, '.');
  name.append(target.filename().string());
  name.push_back('.');
  for (const unsigned char byte : suffix) name.push_back("0123456789abcdef"[byte & 0xF]);
  const auto temporary = target.parent_path() / name;

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() refuses an existing name: whoever linked first wins, the others read that key.
  const bool linked = written && (::link(temporary.c_str(), target.c_str()) == 0 || errno == EEXIST);
  ::unlink(temporary.c_str());
  return linked;
}

}  // namespace

std::optional<Key> scope_key(const std::string& sid, bool create) {
  if (!sid.empty() && !plain_sid(sid)) return std::nullopt;
  const auto file = key_path(sid);
  if (auto key = read_key(file)) return key;
  if (!create || !publish_new_key(file)) return std::nullopt;
  return read_key(file);
}

}  // namespace win::dpapi

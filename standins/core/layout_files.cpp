#include "standins/layout_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "standins/faults.h"
#include "standins/unique_fd.h"

namespace standins::layout {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

bool create_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return false;
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) create_folders(parent, mode);
  }
  if (const auto fault = faults::hit(faults::folder_create, folder.native()))
    fail("cannot create folder", folder, static_cast<int>(fault->error_or(EACCES)));
  // Owner-only at first (a umask can only narrow 0700): nobody else can use the folder before it
  // has its mode.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    std::error_code ec;
    if (error == EEXIST && fs::is_directory(folder, ec)) return false;
    fail("cannot create folder", folder, error);
  }
  // The mode is set through a descriptor of what stands at the name, never through a link
  // another account swapped in meanwhile: what root would then change is what the link names.
  const unique_fd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!made.valid() || ::fstat(made.get(), &info) != 0) {
    // A link or a file in its place is not ours to remove.
    if (errno == ELOOP || errno == ENOTDIR) fail("not the folder made", folder, EPERM);
    fail("cannot open the folder made", folder, errno);
  }
  // Another account's folder in its place: that account could write there whatever the mode.
  if (info.st_uid != ::geteuid()) fail("not the folder made", folder, EPERM);
  if (::fchmod(made.get(), mode) != 0) fail("cannot set the mode of", folder, errno);
  return true;
}

void write_file(const fs::path& file, std::string_view content, mode_t mode) {
  if (file.has_parent_path()) create_folders(file.parent_path());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write", file, errno);
  int error = 0;
  for (std::size_t done = 0; done < content.size() && error == 0;) {
    const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno != EINTR) error = errno;
    if (written > 0) done += static_cast<std::size_t>(written);
  }
  // open applied the umask to the new file's mode.
  if (error == 0 && created && ::fchmod(fd, mode) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail("cannot write", file, error);
}

}  // namespace standins::layout

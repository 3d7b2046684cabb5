#include "standins/layout_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "standins/faults.h"
#include "standins/root_only_objects.h"
#include "standins/unique_fd.h"

namespace standins::layout {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Judges what stands at `folder`, a name this process found free and went to make, and that
// another process took in between. It is used only as root's or this account's folder that no
// other account may write, as a folder on the way is judged (root_only_objects.h: a sticky one
// such as /tmp passes); a link there is not followed.
void judge_taken(const fs::path& folder) {
  const unique_fd there(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!there.valid() || ::fstat(there.get(), &info) != 0) fail("cannot open the folder there", folder, errno);
  if (const char* reason = root_only::objection(info, root_only::object_kind::folder_on_path))
    fail(std::string("what stands there is ") + reason, folder, EPERM);
}

}  // namespace

bool create_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return false;
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) create_folders(parent, mode);
  if (const auto fault = faults::hit(faults::folder_create, folder.native()))
    fail("cannot create folder", folder, static_cast<int>(fault->error_or(EACCES)));
  // Owner-only at first (a umask can only narrow 0700): nobody else can use the folder before it
  // has its mode.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    if (error != EEXIST) fail("cannot create folder", folder, error);
    judge_taken(folder);
    return false;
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

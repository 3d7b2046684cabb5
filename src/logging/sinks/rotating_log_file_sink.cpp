#include "logging/sinks/rotating_log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <spdlog/details/file_helper.h>

#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/path.h"
#include "logging/sinks/log_files_made.h"

namespace norv::logging {
namespace {

using norv::filesystem::unique_fd;

// A log is its writer's alone: it may hold whatever the program logs.
constexpr mode_t kLogFileMode = 0600;
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

// The last element of `file_name`: its name in the folder.
std::string name_in_folder(const std::string& file_name) {
  const std::size_t slash = file_name.rfind('/');
  return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

// A new file `name` in the folder open at `folder`, made exclusively (never through a link, never
// a file that was there) with exactly the log's mode, and recorded as made here; invalid, with
// errno set, when none was made.
unique_fd make_new_file(int folder, const std::string& name) {
  unique_fd fd(::openat(folder, name.c_str(), kAppendFlags | O_CREAT | O_EXCL, kLogFileMode));
  struct stat info {};
  // open applied the umask to the new file's mode: the log gets exactly its own.
  if (!fd.valid() || ::fchmod(fd.get(), kLogFileMode) != 0 || ::fstat(fd.get(), &info) != 0)
    return unique_fd();
  NoteLogFileMade(info);
  return fd;
}

// The file `name` in the folder open at `folder` when a sink of this process made it (another
// set-up of the same log), checked again once open; invalid otherwise. O_NONBLOCK: a pipe put at
// the name meanwhile does not hold the open, and is refused by the check after it.
unique_fd open_file_made_here(int folder, const std::string& name) {
  struct stat there {};
  if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !IsLogFileThisProcessMade(there))
    return unique_fd();
  unique_fd fd(::openat(folder, name.c_str(), kAppendFlags | O_NONBLOCK));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != there.st_dev ||
      opened.st_ino != there.st_ino)
    return unique_fd();
  return fd;
}

// `fd` as a stream for appending; null, with `fd` closed, when that fails.
std::FILE* as_stream(unique_fd fd) {
  std::FILE* file = ::fdopen(fd.get(), "a");
  if (file != nullptr) fd.release();
  return file;
}

}  // namespace

RotatingLogFileSink::RotatingLogFileSink(norv::filesystem::unique_fd folder, std::string file_name,
                                         std::size_t max_size, std::size_t max_files)
    : folder_(std::move(folder)),
      file_name_(std::move(file_name)),
      max_size_(max_size),
      max_files_(max_files) {
  const std::string name = name_in_folder(file_name_);
  unique_fd fd = make_new_file(folder_.get(), name);
  if (!fd.valid() && errno == EEXIST) {
    fd = open_file_made_here(folder_.get(), name);
    if (!fd.valid())
      spdlog::throw_spdlog_ex("Failed opening file " + file_name_ +
                              " for writing: a file that this process did not make stands at its name");
  }
  if (!fd.valid()) spdlog::throw_spdlog_ex("Failed opening file " + file_name_ + " for writing", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0) written_since_rotation_ = static_cast<std::size_t>(info.st_size);
  file_ = as_stream(std::move(fd));
  if (file_ == nullptr) spdlog::throw_spdlog_ex("Failed opening file " + file_name_ + " for writing", errno);
}

RotatingLogFileSink::~RotatingLogFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingLogFileSink::KeptFileName(const std::string& file_name, std::size_t index) {
  if (index == 0) return file_name;
  const auto [stem, extension] = spdlog::details::file_helper::split_by_extension(file_name);
  return stem + "." + std::to_string(index) + extension;
}

void RotatingLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string failure;
  if (written_since_rotation_ + formatted.size() > max_size_ && written_since_rotation_ > 0) {
    failure = Rotate();
    written_since_rotation_ = 0;
  }
  if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size())
    spdlog::throw_spdlog_ex("Failed writing to file " + file_name_, errno);
  written_since_rotation_ += formatted.size();
  if (!failure.empty()) spdlog::throw_spdlog_ex(failure);
}

void RotatingLogFileSink::flush_() {
  if (std::fflush(file_) != 0) spdlog::throw_spdlog_ex("Failed flushing file " + file_name_, errno);
}

std::string RotatingLogFileSink::Rotate() {
  // What the stream holds belongs to the file before it moves.
  std::fflush(file_);
  if (max_files_ == 0) {  // nothing is kept: the file starts again empty
    if (::ftruncate(::fileno(file_), 0) != 0)
      return "log rotation failed emptying " + file_name_ + ": " + std::strerror(errno);
    return {};
  }
  // The current file stays open while it moves: a refused move, or a new file that cannot be
  // made, loses nothing, the records going on to the file that is open.
  for (std::size_t index = max_files_; index > 0; --index) {
    const std::string source = KeptFileName(file_name_, index - 1);
    const std::string target = KeptFileName(file_name_, index);
    struct stat info {};
    if (::fstatat(folder_.get(), name_in_folder(source).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::error_code error = norv::filesystem::rename_at(
        folder_.get(), name_in_folder(source), folder_.get(), name_in_folder(target),
        norv::filesystem::at_target::replace, norv::filesystem::path(source), norv::filesystem::path(target));
    if (error)
      return "log rotation failed renaming " + source + ": " + error.message() + "; records go on to " +
             file_name_;
  }
  // The name was just moved away: whatever stands there now is not opened.
  unique_fd fd = make_new_file(folder_.get(), name_in_folder(file_name_));
  std::FILE* fresh = fd.valid() ? as_stream(std::move(fd)) : nullptr;
  if (fresh == nullptr)
    return "log rotation failed making a new " + file_name_ + ": " + std::strerror(errno) +
           "; records go on to " + KeptFileName(file_name_, 1);
  std::fclose(file_);
  file_ = fresh;
  return {};
}

}  // namespace norv::logging

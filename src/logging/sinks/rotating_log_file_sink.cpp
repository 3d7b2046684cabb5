#include "logging/sinks/rotating_log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <spdlog/details/file_helper.h>

#include "foundation/filesystem/folder_relative.h"
#include "foundation/filesystem/path.h"

namespace norv::logging {
namespace {

// A log is its writer's alone: it may hold whatever the program logs.
constexpr mode_t kLogFileMode = 0600;

// The last element of `file_name`: its name in the folder.
std::string name_in_folder(const std::string& file_name) {
  const std::size_t slash = file_name.rfind('/');
  return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

}  // namespace

RotatingLogFileSink::RotatingLogFileSink(norv::filesystem::unique_fd folder, std::string file_name,
                                         std::size_t max_size, std::size_t max_files)
    : folder_(std::move(folder)),
      file_name_(std::move(file_name)),
      max_size_(max_size),
      max_files_(max_files) {
  Open(/*truncate=*/false);
  struct stat info {};
  if (::fstat(::fileno(file_), &info) == 0) written_since_rotation_ = static_cast<std::size_t>(info.st_size);
}

RotatingLogFileSink::~RotatingLogFileSink() { Close(); }

std::string RotatingLogFileSink::KeptFileName(const std::string& file_name, std::size_t index) {
  if (index == 0) return file_name;
  const auto [stem, extension] = spdlog::details::file_helper::split_by_extension(file_name);
  return stem + "." + std::to_string(index) + extension;
}

void RotatingLogFileSink::Open(bool truncate) {
  const std::string name = name_in_folder(file_name_);
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::openat(folder_.get(), name.c_str(), flags, kLogFileMode);
  if (fd < 0) spdlog::throw_spdlog_ex("Failed opening file " + file_name_ + " for writing", errno);
  // open applied the umask to a new file's mode: the log gets exactly its own.
  file_ = ::fchmod(fd, kLogFileMode) == 0 ? ::fdopen(fd, "a") : nullptr;
  if (file_ == nullptr) {
    const int error = errno;
    ::close(fd);
    spdlog::throw_spdlog_ex("Failed opening file " + file_name_ + " for writing", error);
  }
}

void RotatingLogFileSink::Close() noexcept {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void RotatingLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string failure;
  if (written_since_rotation_ + formatted.size() > max_size_ && written_since_rotation_ > 0) {
    failure = Rotate();
    written_since_rotation_ = 0;
  }
  if (file_ == nullptr) spdlog::throw_spdlog_ex("Failed writing to file " + file_name_ + ": it is not open");
  if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size())
    spdlog::throw_spdlog_ex("Failed writing to file " + file_name_, errno);
  written_since_rotation_ += formatted.size();
  if (!failure.empty()) spdlog::throw_spdlog_ex(failure);
}

void RotatingLogFileSink::flush_() {
  if (file_ != nullptr && std::fflush(file_) != 0)
    spdlog::throw_spdlog_ex("Failed flushing file " + file_name_, errno);
}

std::string RotatingLogFileSink::Rotate() {
  Close();
  for (std::size_t index = max_files_; index > 0; --index) {
    const std::string source = KeptFileName(file_name_, index - 1);
    const std::string target = KeptFileName(file_name_, index);
    struct stat info {};
    if (::fstatat(folder_.get(), name_in_folder(source).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::error_code error = norv::filesystem::rename_at(
        folder_.get(), name_in_folder(source), folder_.get(), name_in_folder(target),
        norv::filesystem::at_target::replace, norv::filesystem::path(source), norv::filesystem::path(target));
    if (error) {
      Open(/*truncate=*/false);
      return "log rotation failed renaming " + source + ": " + error.message() + "; records go on to " +
             file_name_;
    }
  }
  Open(/*truncate=*/true);
  return {};
}

}  // namespace norv::logging

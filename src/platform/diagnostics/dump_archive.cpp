/*
 * Gathers a process dump, sample metadata and logs into one ZIP archive in the staging folder,
 * then deletes the sources. A request resolves its origin first, optionally cleans old files, and
 * makes the folder private before anything is written into it. The archive is built in memory and
 * written through a helper that removes a half-written file. The sources are removed last, so a
 * failed archive leaves them in place.
 */
#include "platform/diagnostics/dump_archive.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "foundation/filesystem/directory_iterator.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "foundation/filesystem/private_folder.h"
#include "logging/controller.h"
#include "logging/log.h"
#include "logging/zip/zip_writer.h"
#include "platform/diagnostics/private_file.h"
#include "platform/diagnostics/process_dump.h"
#include "platform/paths/paths.h"
#include "standins/faults.h"

namespace norv::util::platform {
namespace {

namespace fs = norv::filesystem;

// Used both as the component to compare with and as the name from which the high-CPU archive's
// path is made.
constexpr const char* kHighCpuComponent = "high_cpu";

// Where one origin's files belong; neither has to exist yet.
struct origin_files {
  std::string dump;
  std::string sample_meta;
};

// The match is exact and case-sensitive. An empty optional lets the caller turn the origin down
// before it touches the disk.
std::optional<origin_files> files_of(const std::string& origin, const std::string& component) {
  if (origin == "backend") return origin_files{paths::agent_dump_path(component), paths::agent_sample_meta_path(component)};
  if (origin == "updater")
    return origin_files{paths::updater_dump_path(component), paths::updater_sample_meta_path(component)};
  if (origin == "voice") return origin_files{paths::voice_dump_path(component), paths::voice_sample_meta_path(component)};
  return std::nullopt;
}

// Creates the staging folder and makes it private; false (logged) when it cannot be used.
bool prepare_staging_folder() {
  try {
    const fs::path folder(paths::log_staging_dir());
    // A missing parent is made writable by its owner alone, whatever the umask, so that no
    // other account can move the staging folder aside.
    fs::create_directories_with_mode(folder.parent_path(), static_cast<fs::perms>(0755));
    std::error_code ec;
    if (!fs::make_private_folder(folder, ec)) {
      NORV_LOG_ERROR("The dump directory %s cannot be used: %s\n", folder.string().c_str(), ec.message().c_str());
      return false;
    }
    return true;
  } catch (const fs::filesystem_error& error) {
    NORV_LOG_ERROR("An exception has been occurred during dump directory creation: %s\n", error.what());
    return false;
  }
}

// Writes `bytes` into a new private file at `path`; false with the error in `ec`. A file left
// half written is removed.
bool write_private_file(const std::string& path, const std::string& bytes, std::error_code& ec) {
  // An armed fault answers before the file is created, so there is nothing to remove; without an
  // error of its own it reports ENOSPC.
  if (const auto fault = standins::faults::hit(standins::faults::fs_write, path)) {
    ec = std::error_code(static_cast<int>(fault->error_or(ENOSPC)), std::generic_category());
    return false;
  }
  const int fd = create_private_file(path);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // write may take fewer bytes than offered, so the loop goes on from `done`: if 4096 of 10000
  // bytes went out, the next call offers the remaining 5904. Empty content skips the loop and
  // leaves an empty file.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before anything was written; the same range is offered again.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      // errno is saved before close and unlink, which may overwrite it.
      ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so an error here also counts as not
  // written.
  if (::close(fd) != 0) {
    ec = std::error_code(errno, std::generic_category());
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Unreadable and non-regular files are passed over one by one, so one bad source does not cost the
// others their place. Contents and archive are held in memory until the final write.
bool create_zip_archive(const std::vector<fs::path>& files, const std::string& archive_path,
                        const std::string& base_folder) {
  zip::ZipWriter writer;
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    const auto content = fs::read_file(file);
    if (!content) continue;
    // With base folder "/a/staging", the file "/a/staging/x.dmp" is stored as "x.dmp".
    const std::string name = base_folder.empty() ? file.string() : file.lexically_relative(fs::path(base_folder)).string();
    writer.AddFile(name, *content);  // a refused entry is left out
  }
  auto archive = writer.Finalize();
  if (!archive) {
    NORV_LOG_ERROR("Failed to build the dump archive %s: %s\n", archive_path.c_str(), archive.GetError().message.c_str());
    return false;
  }
  std::error_code ec;
  if (!write_private_file(archive_path, archive.Value(), ec)) {
    NORV_LOG_ERROR("Failed to write the dump archive %s: %s\n", archive_path.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// Exceptions are logged at info level and end the clean-up, leaving the remaining files; callers
// are not told, as cleaning is only a side task.
void delete_sentry_dump(bool keep_recent) {
  try {
    const fs::path folder(paths::log_staging_dir());
    // A missing folder means nothing to clean. A link is not followed, so files in its target are
    // not deleted.
    if (!fs::exists(folder) || !fs::is_directory(folder) || fs::is_symlink(folder)) return;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    for (const auto& entry : fs::directory_iterator(folder)) {
      const fs::path file = entry.path();
      if (fs::is_directory(file)) continue;
      if (keep_recent) {
        const auto written = std::chrono::system_clock::to_time_t(fs::last_write_time(file));
        // Both times are whole seconds: 3599 seconds give about 59.98 minutes and the file stays,
        // 3600 give 60.0 and it goes.
        const double minutes = static_cast<double>(now - written) / 60.0;
        if (minutes < 60.0) continue;
      }
      fs::remove(file);
    }
  } catch (const fs::filesystem_error& error) {
    NORV_LOG_INFO("An exception has been occurred during reports removal: %s\n", error.what());
  } catch (const std::filesystem::filesystem_error& error) {  // from the iterator's increment
    NORV_LOG_INFO("An exception has been occurred during reports removal: %s\n", error.what());
  }
}

bool create_sentry_dump(const std::string& origin, const std::string& component, bool clean_old_files) {
  if (origin.empty()) {
    NORV_LOG_WARN("An empty origin string has been provided\n");
    return false;
  }
  const auto origin_paths = files_of(origin, component);
  if (!origin_paths) {
    NORV_LOG_WARN("Unsupported origin has been provided: %s\n", origin.c_str());
    return false;
  }
  // Runs before the new dump is written. Passing true spares files less than an hour old, among
  // them the sources a recent failed attempt left for another try.
  if (clean_old_files) delete_sentry_dump(true);
  if (!prepare_staging_folder()) return false;

  // A failed dump only warns, because the metadata and logs may still be worth archiving; the
  // checks below take whatever is there.
  if (!write_current_process_dump_into_file(origin_paths->dump)) NORV_LOG_WARN("Failed to write current process dumps\n");

  std::vector<fs::path> files;
  if (fs::exists(fs::path(origin_paths->dump))) files.emplace_back(origin_paths->dump);
  if (fs::exists(fs::path(origin_paths->sample_meta))) files.emplace_back(origin_paths->sample_meta);
  const std::string high_cpu_archive = paths::logs_archive_path(kHighCpuComponent);
  // Looked up for every component, since the archive is deleted below even when it was not added.
  // The stored answer also limits that deletion to an archive seen at this point.
  const bool high_cpu_found = fs::exists(fs::path(high_cpu_archive));
  if (component == kHighCpuComponent && high_cpu_found) files.emplace_back(high_cpu_archive);
  const std::string in_memory_log = paths::inmemory_log_path(component);
  // The locked pointer keeps the controller alive while it saves; if it is already gone, the
  // in-memory log is left out.
  if (const auto controller = logging::Controller::GetInstance().lock()) {
    // The controller writes its records itself; start from a fresh private file.
    remove_stale_own_file(in_memory_log);
    if (controller->SaveInMemoryLogs(in_memory_log)) files.emplace_back(in_memory_log);
  }

  // Returns before the removal step, and an archive from an earlier request stays as it was.
  if (files.empty()) {
    NORV_LOG_WARN("Nothing to add to the dump archive\n");
    return true;
  }
  if (!create_zip_archive(files, paths::process_log_archive_path(component), paths::log_staging_dir()))
    return false;  // the sources stay for another attempt

  // The archive is already written, so a failed removal is logged and the answer stays true. The
  // first exception skips the removals after it.
  try {
    fs::remove(fs::path(origin_paths->dump));
    fs::remove(fs::path(origin_paths->sample_meta));
    if (high_cpu_found) fs::remove(fs::path(high_cpu_archive));
    if (fs::exists(fs::path(in_memory_log))) fs::remove(fs::path(in_memory_log));
  } catch (const fs::filesystem_error& error) {
    NORV_LOG_ERROR("An exception has been occurred during dump files removal: %s\n", error.what());
  }
  return true;
}

}  // namespace norv::util::platform

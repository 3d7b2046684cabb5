/*
 * Creates the process's log file, turns log records into tab-separated lines in it and clears out
 * old ones. open_logfile stores the process id and short name that the later lines carry, then
 * publishes the stream under the mutex. Writing, flushing and closing share that one state; a
 * failed write or flush goes to LogFpErrorAndClose, which drops the stream so that later records
 * are skipped. The mutex is not recursive and logging may lead back into output_to_file on the
 * same thread, so it is released before anything is logged.
 */
#include "logging/xlog/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/filesystem/private_folder.h"
#include "logging/xlog/message_text.h"
#include "logging/xlog/process_info.h"
#include "logging/xlog/safe_format.h"
#include "logging/xlog/settings.h"
#include "logging/xlog/xlog.h"
#include "standins/utf.h"
#include "standins/windows_error.h"
#include "win/known_folders.h"

namespace xlog {
namespace {

constexpr std::size_t kPathBuffer = 300;
constexpr const char* kNamespace = "xlog";

struct LogFileState {
  std::mutex mutex;  // guards `file`
  std::FILE* file = nullptr;
  // Changes together with `file` under the mutex: set once a file is open, emptied when it is
  // closed.
  std::string path;
  // Zero, like the empty short name, until open_logfile has run.
  unsigned pid = 0;
  std::string short_name;
};

LogFileState& state() {
  static auto* const instance = new LogFileState;  // never destroyed: logging runs until exit
  return *instance;
}

// An empty string comes back when the formatted time does not fit in the buffer, because strftime
// then returns 0 and leaves the contents unspecified.
std::string local_time(std::time_t when, const char* format) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[128];
  return std::strftime(text, sizeof text, format, &local) ? text : "";
}

std::optional<std::string> temporary_folder() {
  wchar_t buffer[kPathBuffer];
  const win::DWORD length = win::GetTempPathW(kPathBuffer - 11, buffer);
  // A length above the size passed in means that the path did not fit, so the buffer holds nothing
  // usable.
  if (length == 0 || length > kPathBuffer - 11) return std::nullopt;
  return standins::utf::to_utf8(std::wstring_view(buffer, length));
}

}  // namespace

std::optional<std::string> log_folder() {
  auto temporary = temporary_folder();
  if (!temporary) return std::nullopt;
  // "/tmp" and "/tmp/" must both lead to "/tmp/xlog_norrvale".
  if (temporary->back() != '/') *temporary += '/';
  const std::string folder = *temporary + "xlog_norrvale";
  std::error_code ec;  // the folder must be a real folder of ours, kept owner-only
  if (!norv::filesystem::make_private_folder(norv::filesystem::path(folder), ec)) return std::nullopt;
  return folder + "/";
}

void open_logfile(const char* path) {
  auto& file = state();
  // Stored before anything is logged or opened, because xlog_info prints the short name and
  // output_to_file puts both values into its lines.
  file.pid = static_cast<unsigned>(::getpid());
  file.short_name = process_short_name(executable_path());
  std::string target;
  if (path) {
    target = path;
  } else {
    const auto folder = log_folder();
    if (!folder) {
      xlog_printf("xlog", 0, "xlog::open_logfile", "Could not get path for log files");
      return;
    }
    char name[kPathBuffer];
    // purgeOldLogFiles recognises files by the leading "xlog_" and by the tail from the short name
    // on, so a change to this pattern needs the same change there. The zero-padded time stands
    // first so that names sort by start.
    safe_snprintf(name, sizeof name, "xlog_%s_%u_%s_%s.dblog",
                  local_time(std::time(nullptr), "%Y%m%d_%H%M%S").c_str(), file.pid, file.short_name.c_str(),
                  kNamespace);
    target = *folder + name;
  }
  bool opened = false;
  {
    // A unique_lock, because the early return has to release the mutex before it logs.
    std::unique_lock lock(file.mutex);
    if (file.file) {
      lock.unlock();
      xlog_printf("xlog", 0, "xlog::open_logfile", "Logfile already open, not reopening");
      return;
    }
    // A new file only: never an existing file or a link planted in its place.
    const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    file.file = fd >= 0 ? ::fdopen(fd, "w+") : nullptr;
    // fdopen takes over the descriptor only when it succeeds; after a failure it still has to be
    // closed here.
    if (fd >= 0 && !file.file) ::close(fd);
    if (file.file) file.path = target;
    opened = file.file != nullptr;
  }
  // The temporary folder's path may contain the account name, so only the masked form is logged.
  const std::string shown = hide_user_name(target);
  if (opened) {
    xlog_info();
    xlog_printf("xlog", 2, "xlog::open_logfile", "logfile=%s", shown.c_str());
  } else {
    xlog_printf("xlog", 0, "xlog::open_logfile", "Could not create log file %s", shown.c_str());
  }
}

void xlog_info() {
  constexpr const char* kFunction = "xlog::xlog_info";
  auto& file = state();
  auto& current = settings();
  xlog_printf("xlog", 2, kFunction, "----------------------------------------");
  xlog_printf("xlog", 2, kFunction, "%s", local_time(std::time(nullptr), "%c %Z").c_str());
  // Both thresholds are held at 2, the level of the lines in this block, and exchange hands back
  // the configured values. Those are what the next line prints; reading the settings again would
  // show 2.
  const std::uint32_t level = current.logginglevel.exchange(2);
  const std::uint32_t file_level = current.fileLevel.exchange(2);
  xlog_printf("xlog", 2, kFunction, "procname=%s namespace=%s logginglevel=%d loggingoutput=%d fileLevel=%d",
              file.short_name.c_str(), kNamespace, static_cast<int>(level),
              static_cast<int>(current.loggingoutput.load()), static_cast<int>(file_level));
  xlog_printf("xlog", 2, kFunction,
              "defaultEnabled=%d, defaultOutput=%d, defaultLevel=%d, defaultFileLevel=%d",
              static_cast<int>(Settings::kDefaultEnabled), static_cast<int>(Settings::kDefaultOutput),
              static_cast<int>(Settings::kDefaultLevel), static_cast<int>(Settings::kDefaultFileLevel));
  current.logginglevel = level;
  current.fileLevel = file_level;
  if (executable_path() != file.short_name)
    xlog_printf("xlog", 2, kFunction, "exe=%s", executable_path().c_str());
  // Without a readable start time the line is left out.
  if (const auto start = process_start_time())
    xlog_printf("xlog", 2, kFunction, "procstart=%s",
                local_time(static_cast<std::time_t>(*start), "%c %Z").c_str());
  xlog_printf("xlog", 2, kFunction, "tags=%s", current.tags_text().c_str());
}

// Finds the three parts of the record by their terminating zeros, so all three must be present.
// With "-net-", "ns::run" and "run started", the function begins at offset 6 and the message at
// 14; the repeated "run" is then dropped and "started" is written.
void output_to_file(std::uint64_t steady_us, std::uint64_t wall_us, std::uint32_t thread_id,
                    std::uint32_t level, const char* record) {
  auto& file = state();
  const std::string_view record_tag(record);
  const char* function = record + record_tag.size() + 1;
  std::string_view message(function + std::string_view(function).size() + 1);
  std::string_view tag_column = record_tag;
  // A tag inside the message overrides the record's own. "-DB- open failed" gives the column
  // "-DB-" (tag length 2 plus both dashes) and the message "open failed". This comes before the
  // name removal, which looks only at the start of the message.
  if (const auto prefix = find_tag_prefix(message)) {
    tag_column = message.substr(0, prefix->tag.size() + 2);
    message = prefix->rest;
  }
  const std::string_view short_name = short_function_name(function);
  message = strip_function_names(message, short_name);

  const std::time_t wall_seconds = static_cast<std::time_t>(wall_us / 1000000);
  const std::string wall = local_time(wall_seconds, "%Y/%m/%d %H:%M:%S");
  char steady[32];
  // The fraction is zero-padded: 1000005 microseconds become "1.000005", not "1.5".
  safe_snprintf(steady, sizeof steady, "%llu.%06u", static_cast<unsigned long long>(steady_us / 1000000),
                static_cast<unsigned>(steady_us % 1000000));
  char wall_text[64];
  // Milliseconds within the second: 1234567 microseconds give 1234, and modulo 1000 leaves 234.
  safe_snprintf(wall_text, sizeof wall_text, "%s.%03u", wall.c_str(),
                static_cast<unsigned>(wall_us / 1000 % 1000));

  bool first = true;
  // `first` makes an empty message still produce one line. "a\nb" gives two lines, the second with
  // ">" as its function, while the line feed at the end of "a\n" adds no empty line.
  while (first || !message.empty()) {
    const std::size_t end = message.find('\n');
    // Copied because "%s" below needs a terminating zero, which a piece of the message does not
    // have.
    const std::string line(message.substr(0, end));
    message = end == std::string_view::npos ? std::string_view{} : message.substr(end + 1);
    const std::string_view function_column = first ? short_name : std::string_view(">");
    first = false;
    char text[1024];
    // A line too long for the buffer is cut with the truncation mark but keeps its line feed,
    // since the format ends in one. The views are passed with explicit lengths for want of a
    // terminating zero.
    safe_snprintf(text, sizeof text, "%s\t%s\t%d\t<%05d>.%s.%s\t%d\t%-20.*s\t%.*s %s\n", steady, wall_text,
                  static_cast<int>(file.pid), static_cast<int>(thread_id), kNamespace,
                  file.short_name.c_str(), static_cast<int>(level), static_cast<int>(tag_column.size()),
                  tag_column.data(), static_cast<int>(function_column.size()), function_column.data(),
                  line.c_str());
    // Taken per line, not per record, so the file may be closed between two lines; hence the check
    // for an open file each time.
    std::unique_lock lock(file.mutex);
    if (!file.file) return;
    if (std::fputs(text, file.file) < 0) {
      lock.unlock();
      LogFpErrorAndClose("fputs", "output_to_file");
      return;
    }
  }
}

void flush_logfile(const char* caller) {
  auto& file = state();
  std::unique_lock lock(file.mutex);
  // Having no open file counts as success.
  if (!file.file || std::fflush(file.file) == 0) return;
  // LogFpErrorAndClose locks the same mutex, so holding it here would deadlock.
  lock.unlock();
  LogFpErrorAndClose("fflush", caller);
}

// Call without holding the mutex. The stream is gone before the messages are logged, so they
// cannot run into the same failing file again.
void LogFpErrorAndClose(const char* what, const char* where) {
  // Saved first, because locking and fclose may change errno.
  const int error = errno;
  int close_error = 0;
  {
    auto& file = state();
    std::lock_guard lock(file.mutex);
    if (file.file && std::fclose(file.file) != 0) close_error = errno;
    // Cleared even if fclose failed, since the stream must not be used after fclose either way.
    file.file = nullptr;
    file.path.clear();
  }
  constexpr const char* kFunction = "xlog::LogFpErrorAndClose";
  xlog_printf("xlog", 0, kFunction, "%s failed in %s, errno=%d", what, where, error);
  if (close_error != 0)
    xlog_printf("xlog", 0, kFunction, "fclose failed after %s failure in %s, errno=%d", what, where,
                close_error);
}

std::string logfile_path() {
  auto& file = state();
  std::lock_guard lock(file.mutex);
  // The copy is made while the lock is still held.
  return file.path;
}

void close_logfile() {
  auto& file = state();
  std::lock_guard lock(file.mutex);
  if (file.file) std::fclose(file.file);
  file.file = nullptr;
  file.path.clear();
}

namespace XLogPlatformSpecific {

// Age is measured against the newest matching file, not the clock, so that newest file is always
// kept, however long ago the program last ran.
void purgeOldLogFiles(const char* process_short_name, const char* name_space) {
  constexpr const char* kFunction = "xlog::XLogPlatformSpecific::purgeOldLogFiles";
  constexpr std::uint64_t kHundredNanosecondsPerDay = 864000000000ULL;
  const auto folder = log_folder();
  if (!folder) return;
  const int folder_fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) return;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and folder_fd
  // stays usable for fstatat and unlinkat.
  DIR* listing = ::fdopendir(::dup(folder_fd));
  if (!listing) {
    ::close(folder_fd);
    return;
  }
  const std::string prefix = "xlog_";
  // Short names hold no underscore, so the leading one keeps the files of "mytool" out of a purge
  // for "tool".
  const std::string suffix = std::string("_") + process_short_name + "_" + name_space + ".dblog";
  struct Candidate {
    std::string name;
    std::uint64_t written;  // 100-nanosecond units
  };
  std::vector<Candidate> files;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // The length test comes first so that the subtraction cannot wrap and the two parts cannot
    // share characters: for "tool", "xlog_tool_xlog.dblog" has 20 characters where 21 are needed.
    if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    struct stat info {};
    // Links are examined themselves, not their targets, so they fail the regular-file test.
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;  // only our own regular files are ever deleted
    files.push_back({name, static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 10000000ULL +
                               static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100});
  }
  ::closedir(listing);
  // readdir gives no particular order; by name, the files are handled and logged by start time.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::uint64_t newest = 0;
  for (const auto& file : files) newest = std::max(newest, file.written);
  for (const auto& file : files) {
    // `newest` is the maximum, so the unsigned difference cannot wrap. Division drops part days: 6
    // days and 23 hours count as 6, and the file stays.
    const int days = static_cast<int>((newest - file.written) / kHundredNanosecondsPerDay);
    // Built before the deletion, so errno still belongs to unlinkat when a failure is logged.
    const std::string shown = hide_user_name(*folder + file.name);
    if (days < 7) {
      xlog_printf("Untagged", 4, kFunction, "Keeping %d day old log file %s", days, shown.c_str());
    } else if (::unlinkat(folder_fd, file.name.c_str(), 0) == 0) {
      xlog_printf("Untagged", 4, kFunction, "Purging %d day old log file %s", days, shown.c_str());
    } else {
      xlog_printf("Untagged", 1, kFunction, "DeleteFile failed on %s, err=%d", shown.c_str(),
                  static_cast<int>(standins::windows_error_from_errno(errno)));
    }
  }
  ::close(folder_fd);
}

}  // namespace XLogPlatformSpecific

}  // namespace xlog

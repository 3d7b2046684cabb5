#include "logging/sinks/log_files_made.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

namespace norv::logging {
namespace {

struct MadeFiles {
  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> files;
};

// Never destroyed: a sink may open or rotate its file while the process's statics go away.
MadeFiles& Made() {
  static auto* made = new MadeFiles;
  return *made;
}

}  // namespace

void NoteLogFileMade(const struct stat& info) {
  MadeFiles& made = Made();
  const std::lock_guard<std::mutex> lock(made.mutex);
  made.files.emplace(info.st_dev, info.st_ino);
}

bool IsLogFileThisProcessMade(const struct stat& info) {
  // An inode number comes back once its file is gone: the owner and the single name make sure that
  // what stands there now is still a file of this account that nobody linked elsewhere.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) return false;
  MadeFiles& made = Made();
  const std::lock_guard<std::mutex> lock(made.mutex);
  return made.files.count({info.st_dev, info.st_ino}) != 0;
}

}  // namespace norv::logging

#include "standins/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "standins/bounded_json.h"
#include "standins/system_root.h"

namespace standins::journal {

bool append(const std::string& file, const nlohmann::json& record) noexcept {
  try {
    const auto folder = root::system_folder() / "journal";
    root::ensure_made();  // a missing root is made there alone, judged as it is made
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const int fd = ::open((folder / file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = false;
    if (::flock(fd, LOCK_EX) == 0) {
      written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return written;
  } catch (...) {
    return false;
  }
}

std::vector<nlohmann::json> read(const std::string& file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(root::system_folder() / "journal" / file);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written has no line feed yet
    if (auto record = bounded_json::parse(line)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace standins::journal

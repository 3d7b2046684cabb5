#include "standins/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "standins/bounded_json.h"
#include "standins/coordination_lock.h"
#include "standins/layout_files.h"
#include "standins/system_root.h"
#include "standins/unique_fd.h"

namespace standins::journal {
namespace {

// A line is written in a moment; a holder that keeps the lock this long is stuck.
constexpr std::chrono::seconds kLockWait{10};

}  // namespace

bool append(const std::string& file, const nlohmann::json& record) noexcept {
  try {
    const auto folder = root::system_folder() / "journal";
    root::ensure_made();  // a missing root is made there alone, judged as it is made
    layout::create_folders(folder);
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const unique_fd fd(
        ::open((folder / file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    // Lines of several processes never interleave. The lock is the journal's coordination lock, not
    // a flock on the journal (which every account may open for reading), so no other account can
    // keep a tool from its line.
    const coordination::lock locked =
        coordination::lock_object(fd.get(), coordination::mode::exclusive, kLockWait);
    return locked.held() && ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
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

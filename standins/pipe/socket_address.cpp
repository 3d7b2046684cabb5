/*
 * Builds the sockaddr_un for a pipe socket, either from a path, which is used as it stands when it
 * fits, or from an open folder and a name; a failure is reported through `error` and leaves
 * sun_path empty.
 */
#include "socket_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "standins/windows_error.h"
#include "win/last_error.h"

namespace standins::pipe {
namespace {

// Strictly less, to leave room for the terminator: 107 characters fit, 108 do not.
bool fits(const std::string& text) { return text.size() < sizeof(sockaddr_un::sun_path); }

}  // namespace

socket_address::socket_address(const std::filesystem::path& path, win::DWORD& error) {
  address_.sun_family = AF_UNIX;
  std::string text = path.native();
  if (!fits(text)) {
    // O_PATH needs no read permission on the folder itself.
    folder_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) {
      error = windows_error_from_errno(errno);
      return;
    }
    text = "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + path.filename().native();
    if (!fits(text)) {
      // The folder descriptor stays open here; the destructor closes it.
      error = win::ERROR_FILENAME_EXCED_RANGE;
      return;
    }
  }
  std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
  error = win::ERROR_SUCCESS;
}

socket_address::socket_address(int folder, const std::string& name, win::DWORD& error) {
  address_.sun_family = AF_UNIX;
  const std::string text = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  if (!fits(text)) {
    error = win::ERROR_FILENAME_EXCED_RANGE;
    return;
  }
  std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
  error = win::ERROR_SUCCESS;
}

socket_address::~socket_address() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

}  // namespace standins::pipe

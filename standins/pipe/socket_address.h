#pragma once
// The address of a pipe socket. sun_path holds 108 bytes with the terminator; a longer path is
// reached through an O_PATH descriptor of its folder as /proc/self/fd/<n>/<name>, which connect
// and bind both follow. The descriptor lives as long as the address. Not shared between threads.

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>

#include "win/types.h"

namespace standins::pipe {

class socket_address {
 public:
  // Sets `error` to 0, or to a Windows number (206 when even the short form does not fit, else
  // the folder's open error).
  socket_address(const std::filesystem::path& path, win::DWORD& error);
  // The entry `name` of the folder open at `folder` (the caller's, kept open as long as the
  // address), always as /proc/self/fd/<folder>/<name>: a bind there makes the socket in that very
  // folder, whatever its path names by then. Sets `error` as above.
  socket_address(int folder, const std::string& name, win::DWORD& error);
  ~socket_address();
  socket_address(const socket_address&) = delete;
  socket_address& operator=(const socket_address&) = delete;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof(address_); }

 private:
  sockaddr_un address_{};
  int folder_fd_ = -1;
};

}  // namespace standins::pipe

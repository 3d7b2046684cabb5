#pragma once
// What a connection knows about the process at its other end. A plain value.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace norv::local_connection {

struct RemoteInfo {
  std::optional<std::uint64_t> pid;
  // Creation time of the peer process in 100-nanosecond ticks since 1970-01-01 UTC.
  std::optional<std::int64_t> startTime;
  std::optional<std::filesystem::path> path;  // the peer's executable
  bool isSigned = false;
  std::string description;
};

// The one-line description of a connection: "Conn:<address> Handle:<handle> Remote Info: "
// followed by " PID:<pid>", " start_time:<nanoseconds since 1970>" and " Path:<path>
// Signed:Yes|No" for the parts that are present. Addresses are 16 upper-case hex digits.
std::string DescribeConnection(const void* connection, const void* handle, const RemoteInfo& info);

}  // namespace norv::local_connection

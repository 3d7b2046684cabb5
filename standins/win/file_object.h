#pragma once
// The kernel object behind a file HANDLE from CreateFileW: its descriptor (O_PATH) and the name
// it was opened under. Shared by the file functions and the image-certificate functions, which
// find a file's detached signature beside the name.

#include <unistd.h>

#include <filesystem>

#include "win/handles.h"

namespace win {

class file_object : public standins::handles::object {
 public:
  file_object(int fd, std::filesystem::path name) : fd(fd), name(std::move(name)) {}
  ~file_object() override { ::close(fd); }
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;

  int fd;
  std::filesystem::path name;
};

}  // namespace win

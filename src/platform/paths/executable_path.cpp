/*
 * Asks Windows for the running program's path and derives the folder and narrow-text forms from
 * it, passing an empty result through as empty.
 */
#include "platform/paths/executable_path.h"

#include <vector>

#include "foundation/filesystem/path.h"
#include "win/modules.h"

namespace norv::util::process {

std::wstring WinExecutablePathProvider::executable_path() const {
  // A path that fills the buffer may have been cut: grow the buffer and ask again.
  std::vector<wchar_t> buffer(260);
  // A cut path is reported with a length equal to the buffer size, so only a smaller length is
  // complete. A path of 259 characters fits the first buffer; one of 260 needs the second round,
  // with 520.
  while (true) {
    const win::DWORD length =
        win::GetModuleFileNameW(nullptr, buffer.data(), static_cast<win::DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

std::string executable_directory(const IExecutablePathProvider& provider) {
  const std::wstring executable = provider.executable_path();
  if (executable.empty()) return {};
  return norv::filesystem::path(executable).parent_path().string();
}

}  // namespace norv::util::process

namespace norv::util::platform {

std::string current_executable_path() {
  const std::wstring executable = norv::util::process::WinExecutablePathProvider().executable_path();
  return executable.empty() ? std::string() : norv::filesystem::path(executable).string();
}

}  // namespace norv::util::platform

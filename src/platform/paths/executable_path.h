#pragma once
// The running program's file path behind an interface, so the code that needs it (the flag
// list loader, the own-signer check) can be given another in tests. The path is read in full,
// however long. Providers keep no state; any thread may use one.

#include <string>

namespace norv::util::process {

class IExecutablePathProvider {
 public:
  virtual ~IExecutablePathProvider() = default;
  // The full path of the running program's file, empty when it cannot be obtained.
  virtual std::wstring executable_path() const = 0;
};

// The module file name of the process (inside a host that loaded our library, the host's).
class WinExecutablePathProvider : public IExecutablePathProvider {
 public:
  std::wstring executable_path() const override;
};

// The folder of the provider's executable as UTF-8 text; empty when the path is empty.
std::string executable_directory(const IExecutablePathProvider& provider);

}  // namespace norv::util::process

namespace norv::util::platform {

// The running program's file path as UTF-8 text; empty when it cannot be obtained.
std::string current_executable_path();

}  // namespace norv::util::platform

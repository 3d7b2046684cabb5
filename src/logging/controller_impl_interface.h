#pragma once
// ControllerImplInterface: what the logging controller asks of its implementation. The plain
// implementation is ControllerImpl; ControllerImplAgent adds time-limited user logging. Every
// operation may be called from any thread after construction; implementations lock themselves.

#include <string>
#include <vector>

#include "foundation/filesystem/path.h"

namespace norv::logging {

class ControllerImplInterface {
 public:
  virtual ~ControllerImplInterface() = default;

  virtual void EnableUserLogging() = 0;
  virtual void DisableUserLogging() = 0;
  virtual void EnableInMemoryLogging() = 0;
  virtual void DisableInMemoryLogging() = 0;
  virtual void Initialize() = 0;
  // Archives the log folders and `extra_folders` to `archive_path`; true on success.
  virtual bool SaveUserLogs(const std::string& archive_path,
                            const std::vector<std::string>& extra_folders) = 0;
  // Writes the in-memory records to a new file; true on success.
  virtual bool SaveInMemoryLogs(const std::string& file_path) = 0;
  virtual bool IsUserLoggingEnabled() = 0;
  virtual bool IsInMemoryLoggingEnabled() = 0;
  virtual bool IsLoggingEnabled() = 0;
  virtual std::vector<norv::filesystem::path> GetLogFolders() = 0;
  virtual bool _GetSavedState() = 0;
  virtual void _GetSavedStateInner() = 0;
  virtual void _SaveState() = 0;
  virtual void _StartUserLogging() = 0;
  virtual void Shutdown() = 0;
  virtual void DeleteLogs(const std::vector<std::string>& extra_folders) = 0;
};

}  // namespace norv::logging

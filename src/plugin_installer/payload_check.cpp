#include "plugin_installer/payload_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "logging/log.h"
#include "platform/signatures/api_utils.h"
#include "plugin_installer/plugin_folders.h"
#include "standins/utf.h"

namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Why an object may not be used, or empty when it may. `folder` asks for a directory, else a
// regular file.
std::string Objection(const std::filesystem::path& path, bool folder) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "unreadable";
  if (S_ISLNK(info.st_mode)) return "a link";
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return folder ? "not a folder" : "not a file";
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return "owned by another account";
  if ((info.st_mode & kWritableByOthers) != 0) return "writable by other accounts";
  return {};
}

}  // namespace

bool IsTrustedPayloadFile(const std::wstring& path, PayloadFileKind kind) {
  const auto native = standins::utf::to_utf8(path);
  if (!native || native->empty()) {
    NORV_LOG_ERROR("Payload check: refused a path that is empty or not valid text\n");
    return false;
  }
  const std::filesystem::path file = std::filesystem::path(*native).lexically_normal();
  if (const auto objection = Objection(file, false); !objection.empty()) {
    NORV_LOG_ERROR("Payload check: refused %s: %s\n", file.c_str(), objection.c_str());
    return false;
  }
  // Every folder from the file's own up to the data folder; only the file's own folder for a
  // file that lies elsewhere.
  const auto data_folder = standins::utf::to_utf8(plugin_folders::DataFolder()).value_or("");
  const std::filesystem::path top = std::filesystem::path(data_folder).lexically_normal();
  const auto [end, ignored] = std::mismatch(top.begin(), top.end(), file.begin(), file.end());
  const bool inside = !top.empty() && end == top.end();
  for (std::filesystem::path folder = file.parent_path();; folder = folder.parent_path()) {
    if (const auto objection = Objection(folder, true); !objection.empty()) {
      NORV_LOG_ERROR("Payload check: refused %s: its folder %s: %s\n", file.c_str(), folder.c_str(),
                     objection.c_str());
      return false;
    }
    if (!inside || folder == top || folder == folder.parent_path()) break;
  }
  if (kind == PayloadFileKind::kProgram && !norv::api::VerifyFileSignature(file.string())) {
    NORV_LOG_ERROR("Payload check: refused %s: its signature is not valid\n", file.c_str());
    return false;
  }
  return true;
}

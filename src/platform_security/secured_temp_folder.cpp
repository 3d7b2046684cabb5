/*
 * Makes a directory under a fresh name and puts a fixed access list on it before its path is
 * handed out. The retry loop asks a callback for a name, creates the directory and calls
 * SecureDirectory, which builds the entries, turns them into an ACL and applies it. The builders
 * report failure by throwing, SecureDirectory turns that into false, and the loop turns false into
 * another attempt. Owning pointers free the SIDs and the ACL on every way out.
 */
#include "platform_security/secured_temp_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "crash_reporting/sentry.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "platform/text_conversion.h"
#include "win/last_error.h"

namespace norv::util::platform::win_security {
namespace {

namespace fs = norv::filesystem;
using crash_reporting::sentry;

constexpr int kAttempts = 10;
constexpr const char* kNameModel = "%%%%-%%%%-%%%%-%%%%-%%%%";
constexpr win::SID_IDENTIFIER_AUTHORITY kWorldAuthority = {{0, 0, 0, 0, 0, 1}};
constexpr std::uint32_t kGenericAll = 0x10000000;
// GENERIC_READ (0x80000000) together with GENERIC_EXECUTE (0x20000000); no write right is in it.
constexpr std::uint32_t kGenericReadExecute = 0xA0000000;

}  // namespace

owned_sid CreateSid(const win::SID_IDENTIFIER_AUTHORITY& authority, const std::vector<std::uint32_t>& sub_authorities) {
  if (sub_authorities.size() > 8) throw std::runtime_error("Can't create sid, too many sub-authorities");
  // AllocateAndInitializeSid takes eight sub-authority arguments whatever the count, so unused
  // slots are passed as zero. The size check above keeps the copy inside this array.
  std::uint32_t values[8] = {};
  std::copy(sub_authorities.begin(), sub_authorities.end(), values);
  win::PSID sid = nullptr;
  if (!win::AllocateAndInitializeSid(&authority, static_cast<win::BYTE>(sub_authorities.size()), values[0], values[1],
                                     values[2], values[3], values[4], values[5], values[6], values[7], &sid))
    throw std::runtime_error("Can't create sid from AllocateAndInitializeSid");
  return owned_sid(sid);
}

std::vector<AccessEntry> CreateAccessEntries() {
  std::vector<AccessEntry> entries;
  // In order: S-1-5-18 (LocalSystem), S-1-5-32-544 (the administrators) and S-1-1-0 (everyone).
  entries.push_back({kGenericAll, CreateSid(win::SECURITY_NT_AUTHORITY, {18})});
  entries.push_back({kGenericAll, CreateSid(win::SECURITY_NT_AUTHORITY, {32, 544})});
  entries.push_back({kGenericReadExecute, CreateSid(kWorldAuthority, {0})});
  return entries;
}

owned_acl CreateAcl(const std::vector<AccessEntry>& entries) {
  std::vector<win::EXPLICIT_ACCESS_W> explicit_entries;
  for (const auto& entry : entries) {
    win::EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = entry.access_mask;
    access.grfAccessMode = win::SET_ACCESS;
    // Files and subfolders created later inside the folder inherit the entry.
    access.grfInheritance = win::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.MultipleTrusteeOperation = win::NO_MULTIPLE_TRUSTEE;
    access.Trustee.TrusteeForm = win::TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = win::TRUSTEE_IS_GROUP;
    // With TRUSTEE_IS_SID this field is read as a SID pointer, not as a name. It is only borrowed,
    // so the entries must outlive the SetEntriesInAclW call.
    access.Trustee.ptstrName = static_cast<wchar_t*>(entry.sid.get());
    explicit_entries.push_back(access);
  }
  // No old ACL is passed in the call below, so the new one holds these entries alone.
  win::PACL acl = nullptr;
  if (win::SetEntriesInAclW(static_cast<win::ULONG>(explicit_entries.size()), explicit_entries.data(), nullptr, &acl) !=
      win::ERROR_SUCCESS)
    throw std::runtime_error("Can't create acl from SetEntriesInAcl");
  return owned_acl(acl);
}

bool SecureDirectory(const std::wstring& path) {
  try {
    const auto entries = CreateAccessEntries();
    const auto acl = CreateAcl(entries);
    // 0x80000004 is DACL_SECURITY_INFORMATION (4) with PROTECTED_DACL_SECURITY_INFORMATION
    // (0x80000000): the DACL is replaced and entries of the parent folder are not inherited.
    const win::DWORD result =
        win::SetNamedSecurityInfoW(path.c_str(), win::SE_FILE_OBJECT, 0x80000004, nullptr, nullptr, acl.get(), nullptr);
    if (result != win::ERROR_SUCCESS) {
      // The call returns its error code, so it is stored here for the handler below, which reports
      // GetLastError.
      win::SetLastError(result);
      throw std::runtime_error("SetNamedSecurityInfo error");
    }
    return true;
  } catch (const std::runtime_error& error) {
    sentry::simple_event(crash_reporting::error, "installer", "Error while securing directory - %s: %d\n", error.what(),
                         static_cast<int>(win::GetLastError()));
    return false;
  }
}

std::optional<std::wstring> CreateRandomSecuredTempDir(const fs::path& parent,
                                                       const std::function<std::string()>& next_name) {
  // Declared outside the loop so that the final report can name the last candidate tried.
  std::string candidate_text;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::path candidate = parent / fs::path(next_name());
    candidate_text = candidate.string();
    // Made anew and owner-only: a name someone else took (a folder planted there) is never used.
    if (::mkdir(candidate_text.c_str(), 0700) != 0) {
      const std::error_code ec(errno, std::generic_category());
      NORV_LOG_ERROR("Couldn't create directory %s due to error %d : %s (Will retry) ", candidate_text.c_str(),
                     ec.value(), ec.message().c_str());
      continue;
    }
    ::chmod(candidate_text.c_str(), 0700);  // whatever the umask left
    if (!SecureDirectory(candidate.wstring())) {
      // Reached only after mkdir succeeded, so what is removed is this attempt's own folder. A
      // failed removal is ignored and the next name is tried.
      std::error_code ignored;
      fs::remove_all(candidate, ignored);
      continue;
    }
    // The recorded entries let everyone read; on this system the owner-only mode keeps the
    // folder private to its maker.
    ::chmod(candidate_text.c_str(), 0700);
    return utf8_to_wide(candidate_text);
  }
  sentry::simple_event(crash_reporting::error, "Installer", "Failed to create a secured temp dir %s after %d retries",
                       candidate_text.c_str(), kAttempts);
  return std::nullopt;
}

std::optional<std::wstring> CreateRandomSecuredTempDir() {
  return CreateRandomSecuredTempDir(fs::temp_directory_path(), [] { return fs::unique_path(kNameModel).string(); });
}

}  // namespace norv::util::platform::win_security

/*
 * Decides from a version text in the registry whether the VSTO runtime is present and, if not,
 * runs the payload's redistributable. InstallVisualStudioRunTimeTools drives the sequence, and its
 * result code passes through CVstoInstaller::Install, which turns "already present" into success.
 * VisualStudioRunTimeToolsCanBeHad asks much the same questions in advance. No state is kept
 * between calls: the registry is read anew, so a runtime set up by one call is seen by the next.
 */
#include "plugin_installer/vsto_runtime.h"

#include <array>
#include <cstdint>
#include <cwctype>
#include <optional>
#include <string>

#include "logging/log.h"
#include "plugin_installer/payload_check.h"
#include "plugin_installer/plugin_folders.h"
#include "plugin_installer/process_elevation.h"
#include "plugin_installer/process_launch.h"
#include "plugin_installer/qltu_utility.h"

namespace {

constexpr const wchar_t* kVstoRuntimeGuid = L"15dda906dfdffc11";
constexpr const wchar_t* kRedistributableArguments = L"/q";

// One number of a version text the way a "%d" conversion reads it (leading blanks, a sign, then
// digits), saturating instead of overflowing; advances `at`. None when no digit follows.
std::optional<long long> ReadNumber(const std::wstring& text, std::size_t& at) {
  while (at < text.size() && std::iswspace(text[at])) ++at;
  bool negative = false;
  // The sign is accepted here, so "-10.0.60910" parses and is turned down only by the version
  // comparison.
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
  const std::size_t first_digit = at;
  long long value = 0;
  // Digits past the limit are still consumed, so that `at` ends on the dot after the number. The
  // value stops growing below 10,000,000,000,000, which a long long holds easily.
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at)
    if (value < 1'000'000'000'000LL) value = value * 10 + (text[at] - L'0');
  // Blanks and a sign may already have been consumed at this point, so `at` is of no use to the
  // caller after a failure.
  if (at == first_digit) return std::nullopt;
  return negative ? -value : value;
}

// "a.b.c" (anything may follow the third number), or none.
std::optional<std::array<long long, 3>> ParseThreeNumbers(const std::wstring& text) {
  std::array<long long, 3> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      // The dot has to follow the number directly, because blanks are skipped only before a
      // number: "10. 0.5" parses, "10 .0.5" does not.
      if (at >= text.size() || text[at] != L'.') return std::nullopt;
      ++at;
    }
    const auto number = ReadNumber(text, at);
    if (!number) return std::nullopt;
    parts[i] = *number;
  }
  return parts;
}

std::wstring RedistributablePath() {
  return plugin_folders::DataFolder() + L"/Plugins/VSTO/vstor_redist.exe";
}

}  // namespace

bool AreVisualStudioRunTimeToolsInstalled() {
  NORV_LOG_INFO("COfficePlugIn::AreVisualStudioRunTimeToolsInstalled()\n");
  const std::wstring version =
      ReadRegistryString(win::HKEY_LOCAL_MACHINE, kVstoRuntimeUninstallKey, L"DisplayVersion");
  const auto parts = ParseThreeNumbers(version);
  if (!parts) return false;
  const auto [major, minor, build] = *parts;
  // A later part counts only when the earlier ones equal the minimum: 10.1.0 passes on its minor
  // number, 9.9.99999 fails on its major one, and 10.0.60909 is one build short.
  return major > 10 || (major == 10 && minor > 0) || (major == 10 && minor == 0 && build >= 60910);
}

std::uint32_t DownloadRunTimeToolsInstaller() {
  NORV_LOG_INFO("COfficePlugIn::DownloadRunTimeToolsInstaller()\n");
  NORV_LOG_DEBUG("DownloadRunTimeToolsInstaller(): DISABLE_RUNTIME_DOWNLOAD is defined.\n");
  return 0;
}

std::uint32_t InvokeRunTimeToolsInstaller() {
  NORV_LOG_INFO("COfficePlugIn::InvokeRunTimeToolsInstaller()\n");
  NORV_LOG_DEBUG("InvokeRunTimeToolsInstaller: Defined DISABLE_RUNTIME_DOWNLOAD\n");
  const std::wstring redistributable = RedistributablePath();
  NORV_LOG_DEBUG("InvokeRunTimeToolsInstaller: strExe2 = %ls\n", redistributable.c_str());
  NORV_LOG_DEBUG("InvokeRunTimeToolsInstaller: launch [%ls] with param [%ls]\n", redistributable.c_str(),
                 kRedistributableArguments);

  // Failure is the starting value, and only a run that returned 0 replaces it.
  std::uint32_t result = PlugInResultCodes::VSTO_RUNTIME_FAILED;
  // The redistributable runs as root: only a file nobody else could have replaced, and signed; the
  // file started is the one checked.
  const std::optional<TrustedPayloadFile> checked =
      OpenTrustedPayloadFile(redistributable, PayloadFileKind::kProgram);
  // `checked` has to stay alive until the launch is over, since its descriptor identifies the file
  // that passed; the path could name another file by then.
  if (!checked) {
    NORV_LOG_ERROR("InvokeRunTimeToolsInstaller: %ls failed the payload check, not started\n",
                   redistributable.c_str());
  } else if (LaunchProgramAndWait(redistributable, kRedistributableArguments, 0, checked->Descriptor()) !=
             0) {
    // A nonzero exit code ends here too and is not passed on: 3010 becomes VSTO_RUNTIME_FAILED.
    NORV_LOG_ERROR("InvokeRunTimeToolsInstaller: LaunchProgramAndWait() returned ERROR\n");
  } else {
    result = 0;
  }
  NORV_LOG_INFO("InvokeRunTimeToolsInstaller: (return result) vstor_redist.exe returned %d\n",
                static_cast<int>(result));
  return result;
}

std::uint32_t InstallVisualStudioRunTimeTools() {
  NORV_LOG_INFO("COfficePlugIn::InstallVisualStudioRunTimeTools()\n");
  NORV_LOG_DEBUG("COfficePlugIn::InstallVisualStudioRunTimeTools: ENABLED\n");
  std::uint32_t result = PlugInResultCodes::VSTO_RUNTIME_PRESENT;
  if (AreVisualStudioRunTimeToolsInstalled()) {
    NORV_LOG_DEBUG("COfficePlugIn::InstallVisualStudioRunTimeTools: already installed\n");
  } else {
    // The return value is not used, so the run below follows in any case.
    DownloadRunTimeToolsInstaller();
    NORV_LOG_DEBUG("COfficePlugIn::InstallVisualStudioRunTimeTools: successfully downloaded\n");
    result = InvokeRunTimeToolsInstaller();
    NORV_LOG_DEBUG("COfficePlugIn::InstallVisualStudioRunTimeTools(): InvokeRunTimeToolsInstaller() return result=[%d]\n",
                   static_cast<int>(result));
  }
  NORV_LOG_INFO("COfficePlugIn::InstallVisualStudioRunTimeTools(): return result=[%d]\n", static_cast<int>(result));
  return result;
}

bool VisualStudioRunTimeToolsCanBeHad() {
  if (AreVisualStudioRunTimeToolsInstalled()) return true;
  // Asked only when the runtime is missing, so an ordinary account on a machine that has it still
  // gets true.
  if (!IsProcessElevated()) {
    NORV_LOG_ERROR("The VSTO runtime is missing, and this account cannot install it: not an administrator\n");
    return false;
  }
  // This is only a forecast: InvokeRunTimeToolsInstaller checks the file again when it is about to
  // start it.
  return IsTrustedPayloadFile(RedistributablePath(), PayloadFileKind::kProgram);
}

CVstoInstaller::CVstoInstaller() { m_strGuid = kVstoRuntimeGuid; }

CVstoInstaller::~CVstoInstaller() = default;

// The upgrade flag is ignored; an upgrade and a first install take the same path.
int CVstoInstaller::Install(bool) {
  const auto result = static_cast<int>(InstallVisualStudioRunTimeTools());
  return result == VSTO_RUNTIME_PRESENT ? SUCCESS : result;
}

bool CVstoInstaller::IsThisYou(const std::wstring& guid) { return EqualNoCase(guid, kVstoRuntimeGuid); }

// The environment side of norv::platform::Process: reading blocks into maps and building the
// block a child starts with.

#include <cwchar>
#include <system_error>

#include "logging/log.h"
#include "platform/process.h"
#include "platform/process_text.h"
#include "standins/windows_error.h"
#include "win/environment.h"
#include "win/last_error.h"

namespace norv::platform {

// Turns environment blocks into maps and merges such a map with a Process's own entries into a new
// block. The caller's block and a token's block both go through the same parser, which walks
// NUL-ended entries until an empty one; the system's memory is freed after its text has been
// copied. buildEnvironment merges into environment_ itself, so the base's entries stay in the
// object and a later call starts from them.
Process::Environment Process::parseEnvironment(const wchar_t* block) {
  Environment variables;
  if (block == nullptr) return variables;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const std::size_t equals = text.find(L'=');
    if (equals == std::wstring_view::npos || equals == 0) {
      NORV_LOG_WARN("Skipped malformed or hidden environment variable: %ls", entry);
      continue;
    }
    // A name that does not convert becomes empty and its entry is dropped below; a value that does
    // not convert becomes empty too, but its name is kept.
    const auto name = standins::utf::to_utf8(text.substr(0, equals)).value_or("");
    const auto value = standins::utf::to_utf8(text.substr(equals + 1)).value_or("");
    if (name.empty()) continue;
    variables.emplace(name, value);  // the first occurrence of a name wins
  }
  return variables;
}

Process::Environment Process::getEnvironmentVariables() {
  // Clears an error left by an earlier call, so the code reported on failure belongs to this one.
  win::SetLastError(0);
  wchar_t* block = win::GetEnvironmentStringsW();
  if (block == nullptr) {
    const win::DWORD error = win::GetLastError();
    NORV_LOG_ERROR("Failed to retrieve environment strings (GetEnvironmentStringsW), error: %d",
                   static_cast<int>(error));
    throw std::system_error(static_cast<int>(error), standins::windows_category(),
                            "Failed to retrieve environment strings.");
  }
  auto variables = parseEnvironment(block);
  win::FreeEnvironmentStringsW(block);
  return variables;
}

std::wstring Process::buildEnvironment(win::HANDLE token) {
  Environment base;
  // Both the null and the invalid-handle value mean "no token".
  if (token != nullptr && token != win::INVALID_HANDLE_VALUE) {
    void* block = nullptr;
    if (!win::CreateEnvironmentBlock(&block, token, win::FALSE) || block == nullptr) {
      NORV_LOG_ERROR("Failed to create environment block (CreateEnvironmentBlock), error: %d",
                     static_cast<int>(win::GetLastError()));
    } else {
      base = parseEnvironment(static_cast<const wchar_t*>(block));
      win::DestroyEnvironmentBlock(block);
    }
  } else if (environment_.empty()) {
    // Nothing is read here; the empty string, unlike a block of one NUL, tells the caller to pass
    // no environment.
    return {};
  } else {
    base = getEnvironmentVariables();
  }

  // The base's values win; the object's own entries survive under names the base lacks.
  for (auto& [name, value] : base) environment_[name] = std::move(value);

  std::wstring block;
  for (const auto& [name, value] : environment_) {
    block += detail::strict_wide(name + "=" + value);
    block += L'\0';
  }
  // One more NUL after the last entry's own: A=1 alone gives A=1, NUL, NUL.
  block += L'\0';
  return block;
}

}  // namespace norv::platform

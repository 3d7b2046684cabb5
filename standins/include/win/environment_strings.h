#pragma once
// Environment strings of the stand-in platform: %NAME% expansion over the Windows view of the
// environment.
//
// The Windows view is the process environment overlaid with the usual Windows variables, whose
// values are native folders of the system root and of the process's account:
//   ProgramFiles, ProgramW6432, ProgramFiles(x86), CommonProgramFiles, CommonProgramW6432,
//   CommonProgramFiles(x86), ProgramData, ALLUSERSPROFILE, PUBLIC, SystemRoot, windir,
//   SystemDrive (the root itself), USERPROFILE, APPDATA, LOCALAPPDATA, TEMP, TMP, USERNAME.
// Names compare without regard to case. Any thread may call these functions (the process
// environment must not change meanwhile, as for getenv).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/types.h"

namespace win {

// Copies `source` into `destination` with each %NAME% of a known variable replaced by its value;
// an unknown name stays as written, both percent signs included, and so does a lone "%".
// Sizes count UTF-16 units, as on Windows, so a caller's limit holds as it does there (the
// buffer holds that many wchar_t, which is always enough). Returns the size of the expanded text
// with its NUL; when that exceeds `size`, nothing is written and the needed size is returned.
// 0 with last error 87 for a null source.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

}  // namespace win

namespace standins {

// The usual Windows variables above for an account, as name and value, in that order. The
// process's own view uses its account; a user's environment block (win/environment.h) uses the
// token's.
std::vector<std::pair<std::wstring, std::wstring>> windows_variables(const std::string& account);

// The value of `name` in the Windows view of the environment, if it is set.
std::optional<std::wstring> windows_environment_variable(std::wstring_view name);

// The expansion that ExpandEnvironmentStringsW copies out.
std::wstring expand_environment_strings(std::wstring_view source);

}  // namespace standins

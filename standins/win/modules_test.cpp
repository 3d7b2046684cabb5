/*
 * Checks how modules load and how their functions are found, with and without fault points armed.
 * Every check goes through look_up, which folds LoadLibraryExW and GetProcAddress into one
 * found-and-error pair. The first test compares that pair with a table of cases; the second arms a
 * fault with a count of one and looks the same module up twice.
 */
#include "win/modules.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "standins/faults.h"
#include "testing/temp_system_root.h"
#include "win/last_error.h"

namespace {

namespace faults = standins::faults;

class Modules : public testing_support::SystemRootTest {};

// What a look-up of `function` in `module` gives: null with its last error, or a function.
struct LookUp {
  bool found;
  win::DWORD error;
};

LookUp look_up(const wchar_t* module, const char* function) {
  // Cleared before each call, so that an error read after a failure cannot be left over from
  // earlier work.
  win::SetLastError(0);
  const win::HMODULE loaded = win::LoadLibraryExW(module, nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loaded == nullptr) return {false, win::GetLastError()};
  // A null function ends the look-up once the module has loaded; the error is then a plain 0, not
  // the last error.
  if (function == nullptr) return {true, 0};
  win::SetLastError(0);
  const win::FARPROC address = win::GetProcAddress(loaded, function);
  return {address != nullptr, address ? 0 : win::GetLastError()};
}

// Modules and functions a system may lack: their fault points hide exactly the entries they
// match, with the loader's own errors, and the rest of the table stays as it was.
TEST_F(Modules, FaultPointsHideModulesAndFunctionsAsAMissingOne) {
  struct Case {
    const char* name;
    // With nullopt the case runs with no fault armed; otherwise the pair gives the fault point and
    // its settings.
    std::optional<std::pair<std::string_view, faults::spec>> armed;
    const wchar_t* module;
    const char* function;
    LookUp expected;
  };
  // GetGeoInfo is a prefix of GetGeoInfoEx and must still be unknown, so functions match by whole
  // name. An error given in the settings replaces the default: 193 goes in and 193 is expected
  // back.
  const Case cases[] = {
      {"unarmed: the module loads", std::nullopt, L"DbgHelp.dll", nullptr, {true, 0}},
      {"unarmed: a function is found", std::nullopt, L"KERNEL32.DLL", "GetGeoInfoEx", {true, 0}},
      {"unknown module", std::nullopt, L"nosuch.dll", nullptr, {false, win::ERROR_MOD_NOT_FOUND}},
      {"unknown function", std::nullopt, L"kernel32.dll", "GetGeoInfo", {false, win::ERROR_PROC_NOT_FOUND}},
      {"dbghelp missing", {{faults::dbghelp_missing, {}}}, L"DbgHelp.dll", nullptr,
       {false, win::ERROR_MOD_NOT_FOUND}},
      {"dbghelp missing leaves kernel32", {{faults::dbghelp_missing, {}}}, L"kernel32.dll", "GetGeoInfoEx",
       {true, 0}},
      {"dbghelp with a given error", {{faults::dbghelp_missing, {.error = 193}}}, L"dbghelp.dll", nullptr,
       {false, 193}},
      {"geo function missing", {{faults::geo_missing, {.match = "GetGeoInfoEx"}}}, L"kernel32.dll",
       "GetGeoInfoEx", {false, win::ERROR_PROC_NOT_FOUND}},
      {"another geo function stays", {{faults::geo_missing, {.match = "GetGeoInfoEx"}}}, L"kernel32.dll",
       "GetUserDefaultGeoName", {true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<faults::armed> armed;
    // Held outside the if, so the armed object is still alive during the look-up below.
    if (c.armed) armed.emplace(faults::arm(c.armed->first, c.armed->second));
    const LookUp got = look_up(c.module, c.function);
    EXPECT_EQ(got.found, c.expected.found);
    EXPECT_EQ(got.error, c.expected.error);
  }
}

TEST_F(Modules, AHiddenModuleComesBackWhenItsCountIsSpent) {
  // This object outlives both look-ups, so the module's return comes from the spent count and not
  // from the fault being disarmed.
  const auto once = faults::arm(faults::dbghelp_missing, {.match = "dbghelp.DLL", .times = 1});
  EXPECT_EQ(look_up(L"DbgHelp.dll", nullptr).error, win::ERROR_MOD_NOT_FOUND);  // names without case
  EXPECT_TRUE(look_up(L"DbgHelp.dll", nullptr).found);
}

}  // namespace

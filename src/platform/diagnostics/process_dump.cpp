/*
 * Finds the dump function in a library loaded for this one call, then creates the target file and
 * passes its handle to that function. The library steps come first, so when one fails an older
 * dump at the path is still there and no empty file is left. From the load on, each way out frees
 * the library.
 */
#include "platform/diagnostics/process_dump.h"

#include <unistd.h>


#include "logging/log.h"
#include "platform/diagnostics/private_file.h"
#include "platform/text_conversion.h"
#include "win/dumps.h"
#include "win/files.h"
#include "win/last_error.h"
#include "win/modules.h"

namespace norv::util::platform {
namespace {

// The two flags combine as 0x10 | 0x40 = 0x50, the type that the test looks for in the dump text.
constexpr win::MINIDUMP_TYPE kDumpType = win::MiniDumpScanMemory | win::MiniDumpWithIndirectlyReferencedMemory;

unsigned long last_error() { return win::GetLastError(); }

}  // namespace

bool write_current_process_dump_into_file(const std::string& path) {
  if (path.empty()) {
    NORV_LOG_WARN("An empty path string has been provided\n");
    return false;
  }
  const win::HMODULE dbghelp = win::LoadLibraryExW(L"DBGHELP.DLL", nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dbghelp == nullptr) {
    NORV_LOG_ERROR("Failed to load DBGHELP.DLL into process: 0x%08lX\n", last_error());
    return false;
  }
  const auto write_dump =
      reinterpret_cast<win::MiniDumpWriteDumpFunction>(win::GetProcAddress(dbghelp, "MiniDumpWriteDump"));
  if (write_dump == nullptr) {
    NORV_LOG_ERROR("Failed to get the \"MiniDumpWriteDump\" function address: 0x%08lX\n", last_error());
    win::FreeLibrary(dbghelp);
    return false;
  }
  // A new private file, never one that something planted at the name points to.
  remove_stale_own_file(path);
  const std::wstring wide_path = utf8_to_wide(path);
  // CREATE_NEW fails if the name is still taken, which covers both an object the removal left in
  // place and one that appeared after it.
  const win::HANDLE file = win::CreateFileW(wide_path.c_str(), win::GENERIC_WRITE, win::FILE_SHARE_READ, nullptr,
                                            win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == win::INVALID_HANDLE_VALUE) {
    // The error code is read before FreeLibrary, since a later system call may overwrite it.
    NORV_LOG_ERROR("Failed to create file (path = \"%s\"): 0x%08lX\n", path.c_str(), last_error());
    win::FreeLibrary(dbghelp);
    return false;
  }
  // The first null is the exception information, so the dump names no faulting thread.
  const bool written = write_dump(win::GetCurrentProcess(), static_cast<win::DWORD>(::getpid()), file, kDumpType,
                                  nullptr, nullptr, nullptr) != win::FALSE;
  if (!written) NORV_LOG_ERROR("Failed to create a minidump: 0x%08lX\n", last_error());
  win::CloseHandle(file);
  win::FreeLibrary(dbghelp);
  return written;
}

}  // namespace norv::util::platform

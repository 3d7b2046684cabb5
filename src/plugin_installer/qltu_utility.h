#pragma once
// QLTU_Utility: the free functions that the plug-in installer's application, plug-in classes,
// trust manager and launch functions share: the incoming plug-in version, shell folders, file
// deletion, registry strings and wide formatting.
//
// Every function except the formatters logs its entry text at info level. All run on the calling
// thread, take no lock and keep no state. Registry access uses the 64-bit view; registry failures
// show only in the results (an empty text, false).

#include <cstdarg>
#include <string>

#include "win/registry.h"

// The version of the payload's plug-ins: the first line of <data folder>/Plugins/PlugInVersion.ini
// without its first 14 characters, when that line holds "PlugInVersion=" anywhere and what is left
// is a version of three numbers (ExactlyThreePartNumbers, plugin_version.h); else empty. The file
// is read only when it passes the payload check (payload_check.h) as a data file, and only its
// first 4 KiB: a first line that runs past them reads as none. Never throws.
std::wstring GetIncomingPluginVersion();

// The path of a shell folder given by its CSIDL value, or empty.
std::wstring GetSpecialDirectory(int csidl);

// Removes a file or an empty folder. True when nothing is at the path afterwards (also for an
// empty path). A failure of the existence test other than absence throws
// std::filesystem::filesystem_error to the caller.
bool DeleteFileIfItExists(const std::wstring& path);

// A string value of `sub_key` under `root`, read into a 260-unit buffer: the text up to its first
// NUL; empty when the key or value is missing or the value does not fit. The type is not checked.
std::wstring ReadRegistryString(win::HKEY root, const std::wstring& sub_key, const std::wstring& value_name);

// Writes a REG_SZ value into an existing key (a key is never created). True when written.
bool WriteRegistryString(win::HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                         const std::wstring& value);

// Deletes a value when a query into a 260-byte (binary) or 260-unit (string) buffer finds it.
// False only when the key cannot be opened for writing or the deletion fails; a value the query
// cannot read (absent, or larger than the buffer) counts as gone and is left alone.
bool DeleteRegistryValue(win::HKEY root, const std::wstring& sub_key, const std::wstring& value_name,
                         int is_binary);

// Wide printf with the Windows conventions ("%s" takes a wide string, like "%ls"; "%S" a UTF-8
// one; "%n" is refused). A format error or an empty result gives an empty string; never throws.
std::wstring FormatWideString(const wchar_t* format, ...);
std::wstring FormatWideStringV(const wchar_t* format, va_list args);

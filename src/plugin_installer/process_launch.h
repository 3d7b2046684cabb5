#pragma once
// Starting the payload's tools and waiting for them: the certificate tool, the VSTO runtime
// installer, the VSTO installer and the ClickOnce cache clean-up.
//
// Both functions block the calling thread (the installer's main thread) and take no lock.
// LaunchProgramAndWait runs the program in the installer's own context and polls it once a second,
// at most 60 times; each poll also sends a progress report. LaunchProgramAsUserAndWait runs the
// program as a user (token owned by the caller), impersonating that user on the calling thread
// only while it starts the child, and waits without a limit.
//
// Both take an optional descriptor of the program file, for a program that passed the payload
// check (payload_check.h): that very file is started, through the descriptor, whatever the path
// names by then, so that what starts is what was checked. The path still names the program on
// the command line (argv[0]); the descriptor stays the caller's. Without one (-1), the program at
// the path starts.

#include <string>

#include "win/handles.h"
#include "win/types.h"

// Results of LaunchProgramAndWait that are not the program's own exit code.
inline constexpr win::DWORD kLaunchProgramMissing = 0xFFFF;       // empty path, or nothing at it
inline constexpr win::DWORD kLaunchCreateFailed = 0xDEAD;         // the process could not start
inline constexpr win::DWORD kLaunchCommandLineTooLong = 0xCE;     // ERROR_FILENAME_EXCED_RANGE

// The program's exit code; 259 (STILL_ACTIVE) when it still runs after 60 polls (it is left
// running); or one of the values above. A command line of 260 UTF-16 units or more starts
// nothing. A failure of the existence test other than absence throws
// std::filesystem::filesystem_error; with a descriptor there is no such test (the caller holds
// the program open).
win::DWORD LaunchProgramAndWait(const std::wstring& strPathname, const std::wstring& strParameters,
                                win::DWORD bHide, int program_fd = -1);

// 0 when the program ends with a success code (an exit code that is not negative as an HRESULT),
// the exit code itself when it is negative; 87 when both texts are null; else the Windows error
// code of the failing step. The calling thread never stays impersonating.
win::DWORD LaunchProgramAsUserAndWait(const wchar_t* application, const wchar_t* parameters,
                                      win::HANDLE token, int program_fd = -1);

#pragma once
// CreateProcessW and CreateProcessAsUserW for a program file the caller holds open, as a program
// that passed a check on the file as opened: the command line is split and the child is set up
// exactly as those functions do it (win/processes.h), but what starts is the file open at
// `program_fd`, whatever the application name or the command line's first word names by then;
// that name is only the child's argv[0]. The start needs no path to the file, so it works where
// /proc is not mounted; see standins::spawn_options::program_fd for what the child holds and for
// scripts. The descriptor stays the caller's.
//
// Errors: those of the two functions, and ERROR_INVALID_HANDLE for a negative descriptor,
// ERROR_NOT_SUPPORTED for a script where /dev/fd does not lead to its descriptor. Any thread.

#include "win/handles.h"
#include "win/processes.h"
#include "win/types.h"

namespace standins {

win::BOOL create_process_from_descriptor(
    int program_fd, const wchar_t* application_name, wchar_t* command_line,
    const win::SECURITY_ATTRIBUTES* process_attributes, const win::SECURITY_ATTRIBUTES* thread_attributes,
    win::BOOL inherit_handles, win::DWORD creation_flags, void* environment, const wchar_t* current_directory,
    win::STARTUPINFOW* startup_info, win::PROCESS_INFORMATION* process_information);

win::BOOL create_process_as_user_from_descriptor(
    win::HANDLE token, int program_fd, const wchar_t* application_name, wchar_t* command_line,
    const win::SECURITY_ATTRIBUTES* process_attributes, const win::SECURITY_ATTRIBUTES* thread_attributes,
    win::BOOL inherit_handles, win::DWORD creation_flags, void* environment, const wchar_t* current_directory,
    win::STARTUPINFOW* startup_info, win::PROCESS_INFORMATION* process_information);

}  // namespace standins

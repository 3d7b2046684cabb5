#pragma once
// Small platform operations of norv::util::platform: process id and processor count, a file
// mode change, a UTC time stamp, known folders and the console user's name. None keeps state;
// any thread may call them. Failures are logged and answered with an empty or error result.

#include <chrono>
#include <string>

#include "win/handles.h"
#include "win/known_folders.h"

namespace norv::util::platform {

std::uint32_t current_process_id();
std::uint32_t processor_count();

// Makes the file writable (mode 128, _S_IWRITE) or read-only; 0 on success, else errno.
int change_mode(const std::string& path, int mode);

// The current UTC time in whole seconds as "%Y%m%dT%H%M%S" (15 characters).
std::string utc_timestamp();
// The same text for a given time.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// The folder as UTF-8 text; empty after a logged warning when the lookup fails. A null token
// means the calling thread's account.
std::string get_known_folder_path(const win::KNOWNFOLDERID& folder_id, win::HANDLE token);

// The user logged on at the console, else the account this thread runs as; empty when neither
// is known.
std::string username();

}  // namespace norv::util::platform

#pragma once
// Named mutexes and events of the stand-in platform, shared by every process of a system root.
//
// A named object is a lock file under <root>/.system/objects/<namespace>/: "Global\" names live
// in "global", "Local\" and unprefixed names in "session-<id>" of the caller's session, so one
// name is one object per session unless it says Global. The object exists while any handle to
// it is open in any process: every handle holds a shared lock on the file's first byte, and the
// kernel drops it when the handle closes or its process dies. Create-or-open answers last error
// ERROR_ALREADY_EXISTS (183) when another handle kept the object alive, else 0; a mutex and an
// event of one name conflict (ERROR_INVALID_HANDLE). A new object in the Global namespace needs
// an elevated identity or session 0 (else ERROR_ACCESS_DENIED, and nothing is left on disk);
// opening an existing one does not. That is stricter than Windows, where only file mappings and
// symbolic links need a privilege to be created there outside session 0: this platform keeps the
// rule for mutexes and events too, so a standard user of an interactive session cannot make a
// family's Global events first (norv::util::process_control relies on it). The folders are open
// to their owner alone (0700, files 0600), and create-or-open gives up with ERROR_TIMEOUT when
// its namespace stays locked for 5 s.
//
// Mutexes belong to a thread and are recursive (one release per acquisition). A mutex whose
// owner thread ended, or whose process died, without releasing it is handed to the next waiter
// with WAIT_ABANDONED. Events keep {manual reset, signalled, creator}: anyone may wait on an
// event, but only its creator's account or an administrator may set or reset it (else
// ERROR_ACCESS_DENIED). Waits poll the file, every 1 ms at first and every 10 ms at most.
//
// Handles are closed with CloseHandle and waited on with WaitForSingleObject (win/waits.h). Any
// thread may call any function.

#include "win/handles.h"
#include "win/processes.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
inline constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x1;

// Creates or opens the mutex `name` (bytes; null makes a mutex of this process alone). With
// `initial_owner` the calling thread owns a mutex it creates anew.
HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* attributes, BOOL initial_owner, const char* name) noexcept;
// The same for a wide name; CREATE_MUTEX_INITIAL_OWNER in `flags` asks for ownership. `access` is
// not checked: any opener may wait on and release a mutex it owns.
HANDLE CreateMutexExW(const SECURITY_ATTRIBUTES* attributes, LPCWSTR name, DWORD flags, DWORD access) noexcept;
// Releases one acquisition; FALSE with ERROR_NOT_OWNER (288) from a thread that does not own it.
BOOL ReleaseMutex(HANDLE mutex) noexcept;

// Creates or opens the event `name` (null: an event of this process alone). An existing event
// keeps its reset type and state.
HANDLE CreateEventW(const SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name) noexcept;
// Opens an existing event; ERROR_FILE_NOT_FOUND (2) when none of that name exists.
HANDLE OpenEventA(DWORD desired_access, BOOL inherit, const char* name) noexcept;
BOOL SetEvent(HANDLE event) noexcept;
BOOL ResetEvent(HANDLE event) noexcept;

}  // namespace win

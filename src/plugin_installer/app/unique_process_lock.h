#pragma once
// The plug-in installer's single-instance lock: a named mutex that one process at a time owns in
// a logon session ("Local\" names live in the caller's session). The entry takes it before the
// router starts or any plug-in is touched, waiting a bounded time for an earlier instance.
//
// Once owned, the mutex stays owned until the process ends: its handle is left open and nothing
// releases it. A previous owner that died without releasing hands it over as abandoned, which
// counts as owned. Call on the program's main thread (the owner is the calling thread).

#include <string>

namespace norv::plugin_installer {

// "Local\priv-non-admin_norvcorvidaplus_plugin_installer".
std::wstring unique_process_lock_name();

// Tries up to `attempts` times to own the mutex `name`, each attempt waiting up to
// `timeout_seconds`. A timed-out attempt keeps its handle, so the next one waits on the same
// mutex without opening it again; a mutex that cannot be opened costs the attempt's timeout in a
// sleep. True when the calling thread owns the mutex. Logs the start and the final status once.
bool acquire_unique_process_lock(const std::wstring& name, int timeout_seconds, int attempts);

}  // namespace norv::plugin_installer

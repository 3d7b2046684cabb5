#pragma once
// The service layer behind the installer's service steps: creating a Windows service or kernel
// driver with its restart policy and a start right for every user, starting a service and
// following it until it runs, and waiting for a stopping service to be gone before one of the
// same name is created again.
//
// Every call goes to the Service Control Manager of this machine. None of the functions reports
// success or failure to its caller: every outcome is logged. They keep no state and take no lock;
// they block the calling thread while they poll (the installer calls them under its own lock).
// Polls sleep one tenth of the service's wait hint, at least 1000 ms and at most 10000 ms,
// through the platform's Sleep and tick count, so tests run them on the virtual clock.

#include <cstdint>
#include <string>
#include <vector>

#include "win/services.h"

namespace norv::windows {

// Creates the service (a kernel driver when `kernel_driver`, else a service of its own process
// running as LocalSystem) to start automatically, lets Everyone start it and has the manager
// restart it 5000 ms after each failure. A service of that name that is stopping is waited for
// first (up to 30000 ms); an existing service is left as it is.
//
// `binary_path` is the Windows command-line text the manager records
// (installer::command_line_string).
// `argv`, when not empty, is the program and its arguments exactly as the service is started with
// them, one element each, so an argument holding a blank stays one argument; without it a start
// splits `binary_path` as a command line.
void install_service(const std::string& service_name, const std::string& display_name,
                     const std::string& binary_path, bool kernel_driver,
                     const std::vector<std::string>& argv = {});

// Adds an entry granting `access_mask` to the SID `sid` (text such as "S-1-1-0") to the service's
// DACL; no other entry changes. The handle needs READ_CONTROL and WRITE_DAC.
void add_permissions_to_service(win::SC_HANDLE service, const std::wstring& sid, std::uint32_t access_mask);

// Starts the service of that name and follows it until it runs (see the handle form).
void start_service(const std::string& service_name);

// Starts a stopped service, after waiting out a pending stop, and polls until it leaves the start
// pending state; gives up on a stop or start that makes no progress for longer than its wait
// hint. `manager` is not used. The handle needs SERVICE_QUERY_STATUS and SERVICE_START.
void start_service(win::SC_HANDLE manager, win::SC_HANDLE service);

// Waits while the service of that name is stopping, 30000 ms at most, counted from the first
// query whatever progress it reports. Returns at once when there is no such service.
void wait_for_service_stop(win::SC_HANDLE manager, const std::wstring& service_name);

}  // namespace norv::windows

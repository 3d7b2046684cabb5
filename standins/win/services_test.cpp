// The stand-in Service Control Manager as the service installer uses it: records in the registry,
// access from the DACL and elevation, starts as SYSTEM in session 0 with the stored argument list,
// process death read as 1067, and status scripts that walk a service through pending states.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standins/services.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "win/last_error.h"
#include "win/security.h"
#include "win/security_identity.h"
#include "win/services.h"

namespace {

namespace services = standins::services;

// Closes a manager or service handle at the end of a scope.
struct sc_handle {
  win::SC_HANDLE handle = nullptr;
  // The constructor takes ownership of the raw handle. A null one is accepted, so the result of a
  // failed open can be wrapped straight away and tested with operator bool afterwards.
  explicit sc_handle(win::SC_HANDLE h) : handle(h) {}
  ~sc_handle() {
    if (handle) win::CloseServiceHandle(handle);
  }
  // Copying is deleted because two copies would each close the same handle.
  sc_handle(const sc_handle&) = delete;
  sc_handle& operator=(const sc_handle&) = delete;
  explicit operator bool() const { return handle != nullptr; }
};

// Fixture for the tests below. Its helpers open fresh handles for each call, so a test can change
// identity with root_.run_as between two calls and the next call is checked against the new
// identity. create, open_error and start turn the API's success flag plus last error into one
// number that a test can compare.
class ServiceControlManager : public testing_support::SystemRootTest {
 protected:
  // This body runs before the base class destroys root_. A record whose process id is 0, such as a
  // driver's or a stopped service's, is skipped, because kill with pid 0 would signal the test's
  // own process group.
  ~ServiceControlManager() override {
    // A started service runs detached: end it so that no test leaves a process behind.
    for (const auto& name : started_)
      if (const auto record = services::read_record(name); record && record->process_id != 0)
        ::kill(static_cast<pid_t>(record->process_id), SIGKILL);
  }

  // Creates a service as the current (elevated) identity; the error, 0 on success.
  win::DWORD create(const std::wstring& name, win::DWORD type, const std::wstring& path,
                    const std::vector<std::wstring>& argv = {}) {
    // The manager is opened with the create right here, so a caller who lacks it gets the error
    // from this open and CreateServiceW is not reached.
    sc_handle manager(
        win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT | win::SC_MANAGER_CREATE_SERVICE));
    if (!manager) return win::GetLastError();
    // The display name is derived from the service name: "NorvSvc" is stored with "NorvSvc
    // display". An empty argv means that no argument list is passed for storing, only the path
    // text.
    sc_handle service(win::CreateServiceW(manager.handle, name.c_str(), (name + L" display").c_str(), 0x60016,
                                          type, win::SERVICE_AUTO_START, win::SERVICE_ERROR_NORMAL,
                                          path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, argv));
    // The return value is computed before the two handles are destroyed, so closing them cannot
    // change the error that is reported.
    return service ? 0 : win::GetLastError();
  }

  // Opens `name` with `access`; the error, 0 on success.
  static win::DWORD open_error(const std::wstring& name, win::DWORD access) {
    // Connecting is all that is asked of the manager, so a refusal for `access` comes from the
    // service's own DACL.
    sc_handle manager(win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT));
    if (!manager) return win::GetLastError();
    sc_handle service(win::OpenServiceW(manager.handle, name.c_str(), access));
    return service ? 0 : win::GetLastError();
  }

  // Starts `name`; the error, 0 on success.
  win::DWORD start(const std::wstring& name) {
    // The name is noted before the attempt, so the destructor also looks at services whose start
    // failed; it finds no process id there and moves on. Narrowing character by character is
    // enough for the ASCII names used here.
    started_.push_back(std::string(name.begin(), name.end()));
    sc_handle manager(win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT));
    sc_handle service(win::OpenServiceW(manager.handle, name.c_str(), win::SERVICE_START));
    if (!service) return win::GetLastError();
    return win::StartServiceW(service.handle, 0, nullptr) ? 0 : win::GetLastError();
  }

  // Asks for the current status through a new handle. With a status script in place each call uses
  // up one record, so tests that need several fields of one answer keep the returned struct
  // instead of calling again.
  static win::SERVICE_STATUS_PROCESS status(const std::wstring& name) {
    sc_handle manager(win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT));
    sc_handle service(win::OpenServiceW(manager.handle, name.c_str(), win::SERVICE_QUERY_STATUS));
    win::SERVICE_STATUS_PROCESS status{};
    win::DWORD needed = 0;
    // This is an EXPECT, since an ASSERT cannot be used in a function that returns a value. After
    // a failed query the caller gets whatever the zeroed struct holds, and the test is already
    // marked as failed.
    EXPECT_TRUE(win::QueryServiceStatusEx(service.handle, win::SC_STATUS_PROCESS_INFO,
                                          reinterpret_cast<win::BYTE*>(&status), sizeof status, &needed));
    return status;
  }

  // A service program that runs until it is killed: the generic helper waiting for an event that
  // nobody sets.
  std::wstring idle_program(const std::string& file) {
    const auto path = root_.install_tool("Program Files/Norrvale/" + file);
    // The script is keyed by the bare file name, as is the journal read later. In the raw string
    // the doubled backslash is JSON's escape, so the event name holds a single one.
    root_.script(file,
                 nlohmann::json::parse(R"({"effects": [{"wait_event": {"name": "Global\\never_set"}}]})"));
    return path.wstring();
  }

  // Names passed to start, duplicates included; only the destructor reads them.
  std::vector<std::string> started_;
};

// Checks the stored record field by field, then that a second creation under the same name in
// another case leaves that record alone.
TEST_F(ServiceControlManager, CreationWritesTheRecordWhereWindowsKeepsItAndOnlyOnce) {
  ASSERT_EQ(create(L"NorvSvc", win::SERVICE_WIN32_OWN_PROCESS, L"\"C:\\P\\svc.exe\" --service"), 0u);
  const auto record = services::read_record("NorvSvc");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->type, win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(record->start, win::SERVICE_AUTO_START);
  EXPECT_EQ(record->error_control, win::SERVICE_ERROR_NORMAL);
  // The path text is stored with its quotes and its argument, exactly as given; nothing is split
  // at creation.
  EXPECT_EQ(record->image_path, "\"C:\\P\\svc.exe\" --service");
  EXPECT_EQ(record->display_name, "NorvSvc display");
  EXPECT_EQ(record->object_name, "LocalSystem");
  EXPECT_EQ(record->dacl, "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x2008d;;;AU)");
  EXPECT_TRUE(record->image_argv.empty());
  // Automatic start is only a recorded setting here: creating the service does not start it.
  EXPECT_EQ(status(L"NorvSvc").dwCurrentState, win::SERVICE_STOPPED);

  // Names compare without case, as the registry's keys do.
  EXPECT_EQ(create(L"norvsvc", win::SERVICE_KERNEL_DRIVER, L"x.sys"), win::ERROR_SERVICE_EXISTS);
  // The refused creation asked for a driver, so finding the first type still in place shows that
  // nothing was overwritten.
  EXPECT_EQ(services::read_record("NORVSVC")->type, win::SERVICE_WIN32_OWN_PROCESS);

  // Other types and bad names are refused; a missing service cannot be opened.
  EXPECT_EQ(create(L"Shared", 0x20, L"x.exe"), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(create(L"a\\b", win::SERVICE_KERNEL_DRIVER, L"x.sys"), win::ERROR_INVALID_NAME);
  EXPECT_EQ(open_error(L"Missing", win::SERVICE_QUERY_STATUS), win::ERROR_SERVICE_DOES_NOT_EXIST);
}

// Moves from an elevated identity to bob, to alice and back to bob. The DACL edit by alice in the
// middle is what turns bob's refused start into an allowed one.
TEST_F(ServiceControlManager, CreatingNeedsAnElevatedCallerAndStartingNeedsTheRight) {
  ASSERT_EQ(create(L"NorvSvc", win::SERVICE_KERNEL_DRIVER, L"norv.sys"), 0u);
  root_.run_as("bob");
  sc_handle manager(
      win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT | win::SC_MANAGER_CREATE_SERVICE));
  EXPECT_FALSE(manager);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // The helper reports the manager's refusal, so this is the same error as above and no record for
  // "Other" is attempted.
  EXPECT_EQ(create(L"Other", win::SERVICE_KERNEL_DRIVER, L"x.sys"), win::ERROR_ACCESS_DENIED);

  // The default DACL lets users read, not start or change.
  EXPECT_EQ(open_error(L"NorvSvc", win::SERVICE_QUERY_STATUS), 0u);
  // The generic right is mapped to specific ones before the check, and the entry for authenticated
  // users covers what it maps to.
  EXPECT_EQ(open_error(L"NorvSvc", win::GENERIC_READ), 0u);
  EXPECT_EQ(open_error(L"NorvSvc", win::SERVICE_START), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(open_error(L"NorvSvc", win::WRITE_DAC), win::ERROR_ACCESS_DENIED);

  // An administrator adds Everyone's start right the way the installer does.
  root_.run_as("alice");
  {
    sc_handle admin(win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT));
    // READ_CONTROL is needed to read the present DACL and WRITE_DAC to store the changed one.
    sc_handle service(win::OpenServiceW(admin.handle, L"NorvSvc", win::READ_CONTROL | win::WRITE_DAC));
    ASSERT_TRUE(service);
    win::DWORD needed = 0;
    // The first call passes no buffer and must fail; its purpose is to learn the size in `needed`,
    // which the second call then uses.
    ASSERT_FALSE(
        win::QueryServiceObjectSecurity(service.handle, win::DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
    ASSERT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    std::vector<win::BYTE> buffer(needed);
    ASSERT_TRUE(win::QueryServiceObjectSecurity(service.handle, win::DACL_SECURITY_INFORMATION, buffer.data(),
                                                needed, &needed));
    win::BOOL present = 0, defaulted = 0;
    win::PACL dacl = nullptr;
    // The DACL pointer leads into `buffer`, so the buffer has to stay alive until SetEntriesInAclW
    // has merged from it.
    ASSERT_TRUE(win::GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    win::PSID everyone = nullptr;
    ASSERT_TRUE(win::ConvertStringSidToSidW(L"S-1-1-0", &everyone));
    // With TRUSTEE_IS_SID the name field carries a SID pointer instead of text, hence the cast.
    // SET_ACCESS replaces what a trustee already has; Everyone has no entry yet, so this one is
    // added and the others stay.
    win::EXPLICIT_ACCESS_W entry{win::SERVICE_START,
                                 win::SET_ACCESS,
                                 0,
                                 {nullptr, win::NO_MULTIPLE_TRUSTEE, win::TRUSTEE_IS_SID,
                                  win::TRUSTEE_IS_UNKNOWN, static_cast<wchar_t*>(everyone)}};
    win::PACL merged = nullptr;
    ASSERT_EQ(win::SetEntriesInAclW(1, &entry, dacl, &merged), win::ERROR_SUCCESS);
    // The new descriptor holds `merged` by pointer, not by copy. Both LocalFree calls therefore
    // come after SetServiceObjectSecurity has read it.
    win::SECURITY_DESCRIPTOR absolute{};
    ASSERT_TRUE(win::InitializeSecurityDescriptor(&absolute, win::SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(win::SetSecurityDescriptorDacl(&absolute, win::TRUE, merged, win::FALSE));
    EXPECT_TRUE(win::SetServiceObjectSecurity(service.handle, win::DACL_SECURITY_INFORMATION, &absolute));
    win::LocalFree(merged);
    win::LocalFree(everyone);
  }
  // A DACL that went through the API is written back with numeric rights and full SIDs: FA for SY
  // becomes 0x1f01ff for S-1-5-18. The added entry comes last, with 0x10 for SERVICE_START.
  EXPECT_EQ(
      services::read_record("NorvSvc")->dacl,
      "D:(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)(A;;0x2008d;;;S-1-5-11)(A;;0x10;;;S-1-1-0)");

  root_.run_as("bob");
  // The two rights come from different entries: start from Everyone's 0x10, query status from the
  // 0x2008d of authenticated users. Rights add up over the entries that match the caller.
  EXPECT_EQ(open_error(L"NorvSvc", win::SERVICE_START | win::SERVICE_QUERY_STATUS), 0u);
  // No entry that matches bob grants stop, so the added start right has not widened anything else.
  EXPECT_EQ(open_error(L"NorvSvc", win::SERVICE_STOP), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(start(L"NorvSvc"), 0u);
  EXPECT_EQ(status(L"NorvSvc").dwCurrentState, win::SERVICE_RUNNING);
}

// Two services share one program and differ only in whether an argument list was stored. The
// program's journal shows what each start really passed.
TEST_F(ServiceControlManager, AStartRunsTheStoredArgumentsAsSystemInSessionZero) {
  // With the argument list stored, "two words" stays one argument; from the path text alone it is
  // split as a command line.
  const auto program = idle_program("norv_agent.exe");
  // The path text leaves "two words" unquoted on purpose. Split as a command line it would give
  // two arguments, so a journal line with one proves that the stored list was used.
  ASSERT_EQ(create(L"WithArgv", win::SERVICE_WIN32_OWN_PROCESS, L"\"" + program + L"\" --service two words",
                   {program, L"--service", L"two words"}),
            0u);
  // No list is given here, so the quotes in the path text have to keep "two words" together, and
  // the x after it becomes a third argument.
  ASSERT_EQ(
      create(L"FromPath", win::SERVICE_WIN32_OWN_PROCESS, L"\"" + program + L"\" --service \"two words\" x"),
      0u);
  EXPECT_EQ(
      services::read_record("WithArgv")->image_argv,
      (std::vector<std::string>{std::string(program.begin(), program.end()), "--service", "two words"}));

  // Both services stay running through the loop, because the idle program waits for its event.
  // That is why the second start of each is refused.
  for (const auto* name : {L"WithArgv", L"FromPath"}) {
    SCOPED_TRACE(std::string(name, name + std::wcslen(name)));
    EXPECT_EQ(start(name), 0u);
    const auto running = status(name);
    EXPECT_EQ(running.dwCurrentState, win::SERVICE_RUNNING);
    EXPECT_NE(running.dwProcessId, 0u);
    EXPECT_EQ(start(name), win::ERROR_SERVICE_ALREADY_RUNNING);
  }
  // Start returns without waiting for the program's journal line, so the test waits until both
  // processes have written theirs.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return root_.journal("norv_agent.exe").size() == 2; }));
  const auto journal = root_.journal("norv_agent.exe");
  std::vector<nlohmann::json> argvs;
  for (const auto& line : journal) {
    EXPECT_EQ(line["identity"], "SYSTEM");
    EXPECT_EQ(line["session"], 0);
    // The stored folder is a host path, so it is compared with the system folder under the test's
    // root.
    EXPECT_EQ(std::filesystem::path(line["cwd"].get<std::string>()), root_ / "Windows/System32");
    argvs.push_back(line["argv"]);
  }
  // The two processes may write in either order, so each argument list is searched for rather than
  // expected at an index. The lists hold the arguments without the program itself.
  EXPECT_TRUE(std::find(argvs.begin(), argvs.end(), nlohmann::json({"--service", "two words"})) !=
              argvs.end());
  EXPECT_TRUE(std::find(argvs.begin(), argvs.end(), nlohmann::json({"--service", "two words", "x"})) !=
              argvs.end());
}

// Kills the process from outside, so the service has no chance to report a stop of its own, and
// checks what the next queries make of it.
TEST_F(ServiceControlManager, AServiceWhoseProcessIsGoneReadsStoppedWith1067) {
  const auto program = idle_program("norv_agent.exe");
  ASSERT_EQ(create(L"Agent", win::SERVICE_WIN32_OWN_PROCESS, L"\"" + program + L"\""), 0u);
  ASSERT_EQ(start(L"Agent"), 0u);
  const auto pid = status(L"Agent").dwProcessId;
  // This must be an ASSERT: going on with pid 0 would send SIGKILL to the test's whole process
  // group.
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // The signal is delivered asynchronously, so a query straight after it may still see the
  // process; polling covers that gap.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return status(L"Agent").dwCurrentState == win::SERVICE_STOPPED; }));
  const auto stopped = status(L"Agent");
  EXPECT_EQ(stopped.dwWin32ExitCode, win::ERROR_PROCESS_ABORTED);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  // Stopped, it can be started again.
  EXPECT_EQ(start(L"Agent"), 0u);
  EXPECT_EQ(status(L"Agent").dwCurrentState, win::SERVICE_RUNNING);
}

// A driver reads as running with process id 0, so a zero id alone does not mean that a service is
// stopped.
TEST_F(ServiceControlManager, DriversRunWithoutAProcessAndMissingProgramsDoNotStart) {
  ASSERT_EQ(create(L"NorvDrv", win::SERVICE_KERNEL_DRIVER, L"System32\\drivers\\norv.sys"), 0u);
  EXPECT_EQ(start(L"NorvDrv"), 0u);
  const auto driver = status(L"NorvDrv");
  EXPECT_EQ(driver.dwCurrentState, win::SERVICE_RUNNING);
  EXPECT_EQ(driver.dwServiceType, win::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(driver.dwProcessId, 0u);

  // Creation does not check that the program exists. The missing file shows only at the start,
  // which fails and leaves the service stopped.
  ASSERT_EQ(create(L"Ghost", win::SERVICE_WIN32_OWN_PROCESS, L"\"C:\\Program Files\\Norrvale\\ghost.exe\""),
            0u);
  EXPECT_EQ(start(L"Ghost"), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(status(L"Ghost").dwCurrentState, win::SERVICE_STOPPED);
}

// Stores a restart action and reads it back from the record, then tries an unsupported level and a
// handle without the change right.
TEST_F(ServiceControlManager, FailureActionsAreRecordedOnly) {
  ASSERT_EQ(create(L"NorvSvc", win::SERVICE_KERNEL_DRIVER, L"norv.sys"), 0u);
  sc_handle manager(win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT));
  sc_handle service(win::OpenServiceW(manager.handle, L"NorvSvc", win::SERVICE_CHANGE_CONFIG));
  // The count of 2 passed below has to match this array. The second action, with type none and no
  // delay, must be kept as an entry too.
  win::SC_ACTION actions[] = {{win::SC_ACTION_RESTART, 5000}, {win::SC_ACTION_NONE, 0}};
  win::SERVICE_FAILURE_ACTIONSW failure{win::INFINITE_RESET_PERIOD, nullptr, nullptr, 2, actions};
  ASSERT_TRUE(win::ChangeServiceConfig2W(service.handle, win::SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  // The handle does have the change right, so the refusal can only be about the level, as the
  // error confirms.
  EXPECT_FALSE(win::ChangeServiceConfig2W(service.handle, 1, &failure));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_LEVEL);

  const auto record = services::read_record("NorvSvc");
  ASSERT_TRUE(record->failure);
  // The infinite reset period is stored as the plain number with all 32 bits set, not as an absent
  // value.
  EXPECT_EQ(record->failure->reset_period, 0xFFFFFFFFu);
  ASSERT_EQ(record->failure->actions.size(), 2u);
  EXPECT_EQ(record->failure->actions[0].type, 1u);
  EXPECT_EQ(record->failure->actions[0].delay, 5000u);
  EXPECT_EQ(record->failure->actions[1].type, 0u);

  // A handle without the right changes nothing.
  sc_handle reader(win::OpenServiceW(manager.handle, L"NorvSvc", win::SERVICE_QUERY_STATUS));
  // Access is judged by what this handle was opened with, not by the caller, who holds a stronger
  // handle to the same service at this moment.
  EXPECT_FALSE(win::ChangeServiceConfig2W(reader.handle, win::SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
}

// Keeps a handle across the service's removal and then tries both kinds of write through it.
TEST_F(ServiceControlManager, AServiceDeletedBehindAnOpenHandleIsNotWrittenAgain) {
  ASSERT_EQ(create(L"NorvSvc", win::SERVICE_KERNEL_DRIVER, L"norv.sys"), 0u);
  sc_handle manager(win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT));
  // The handle gets every right the later calls need, so their failures cannot be mistaken for
  // missing access.
  sc_handle service(win::OpenServiceW(
      manager.handle, L"NorvSvc",
      win::SERVICE_CHANGE_CONFIG | win::READ_CONTROL | win::WRITE_DAC | win::SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service);
  win::DWORD needed = 0;
  // The result is ignored since only the size in `needed` matters. The descriptor is read now,
  // while the service exists, and written back after it is gone.
  win::QueryServiceObjectSecurity(service.handle, win::DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<unsigned char> descriptor(needed);
  ASSERT_TRUE(win::QueryServiceObjectSecurity(service.handle, win::DACL_SECURITY_INFORMATION,
                                              descriptor.data(), needed, &needed));

  // Marked for deletion and stopped: the service is removed while the handle stays open.
  services::write_status_script("NorvSvc", {{win::SERVICE_STOPPED, 0, 0, 0, true}});
  win::SERVICE_STATUS_PROCESS last{};
  // Serving the only record of the script is what removes the service, so this query has to come
  // before the check that the record is gone.
  ASSERT_TRUE(win::QueryServiceStatusEx(service.handle, win::SC_STATUS_PROCESS_INFO,
                                        reinterpret_cast<win::BYTE*>(&last), sizeof last, &needed));
  ASSERT_FALSE(services::read_record("NorvSvc"));

  // Neither change brings its key back.
  win::SC_ACTION restart[] = {{win::SC_ACTION_RESTART, 5000}};
  win::SERVICE_FAILURE_ACTIONSW failure{win::INFINITE_RESET_PERIOD, nullptr, nullptr, 1, restart};
  EXPECT_FALSE(win::ChangeServiceConfig2W(service.handle, win::SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(
      win::SetServiceObjectSecurity(service.handle, win::DACL_SECURITY_INFORMATION, descriptor.data()));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DOES_NOT_EXIST);
  // A write that reported an error but still created the key would be caught here.
  EXPECT_FALSE(services::read_record("NorvSvc"));
}

// Three scripted records are queried four times, then a second script takes the service through
// its deletion.
TEST_F(ServiceControlManager, AStatusScriptAnswersEachQueryWithItsNextRecord) {
  ASSERT_EQ(create(L"Stopping", win::SERVICE_KERNEL_DRIVER, L"norv.sys"), 0u);
  // The values are state, check point, wait hint and exit code in that order; the deletion mark
  // used further down is the fifth.
  services::write_status_script("Stopping", {{win::SERVICE_STOP_PENDING, 1, 5000},
                                             {win::SERVICE_STOP_PENDING, 2, 5000},
                                             {win::SERVICE_RUNNING, 0, 0, 7}});
  // States 3 and 4 are STOP_PENDING and RUNNING. The fourth row repeats the third, because the
  // last record is served again once the script is used up.
  struct Expected {
    win::DWORD state, check_point, wait_hint, exit_code;
  } expected[] = {{3, 1, 5000, 0}, {3, 2, 5000, 0}, {4, 0, 0, 7}, {4, 0, 0, 7}};
  for (const auto& e : expected) {
    const auto s = status(L"Stopping");
    EXPECT_EQ(s.dwCurrentState, e.state);
    EXPECT_EQ(s.dwCheckPoint, e.check_point);
    EXPECT_EQ(s.dwWaitHint, e.wait_hint);
    EXPECT_EQ(s.dwWin32ExitCode, e.exit_code);
  }
  // The repeated answer is counted as well: three records, four queries, a count of 4.
  EXPECT_EQ(services::served_records("Stopping"), 4u);
  // A start asks the last record served: RUNNING.
  EXPECT_EQ(start(L"Stopping"), win::ERROR_SERVICE_ALREADY_RUNNING);

  // A service marked for deletion is gone once its last record was served, and the name is free.
  services::write_status_script("Stopping",
                                {{win::SERVICE_STOP_PENDING, 1, 0}, {win::SERVICE_STOPPED, 0, 0, 0, true}});
  // The new script replaces the old one and begins at its own first record, whatever position the
  // earlier script had reached.
  EXPECT_EQ(status(L"Stopping").dwCurrentState, win::SERVICE_STOP_PENDING);
  // This query serves the marked record, and with it the service goes; the failed open below
  // depends on it.
  EXPECT_EQ(status(L"Stopping").dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(open_error(L"Stopping", win::SERVICE_QUERY_STATUS), win::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(create(L"Stopping", win::SERVICE_KERNEL_DRIVER, L"norv.sys"), 0u);
  // The new service under the old name starts out stopped and inherits nothing from the earlier
  // script or its count.
  EXPECT_EQ(status(L"Stopping").dwCurrentState, win::SERVICE_STOPPED);
}

}  // namespace

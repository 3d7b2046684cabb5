/*
 * Starts real programs through standins::spawn and CreateProcessW and checks what reaches the
 * child and what comes back. The helper tool is steered by a script file and leaves a journal
 * entry per run, from which the tests read the arguments, identity and session it saw. Shell
 * commands serve where a test needs a precise exit status, signal or exit file. Tests that capture
 * output close their own write end after the start, as read_all goes on until no writer is left.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_test_support.h"
#include "standins/exit_code.h"
#include "standins/spawn.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"
#include "testing/without_proc.h"
#include "win/command_line.h"
#include "win/last_error.h"
#include "win/pipes.h"
#include "win/processes.h"
#include "win/waits.h"

namespace {

using standins::testing::run_to_end;
using standins::testing::started_child;

class Processes : public testing_support::SystemRootTest {
 protected:
  void SetUp() override { tool_ = root_.install_tool("Windows/System32/norvtest_helper.exe"); }

  // Everything a pipe's read end gives until the writers are gone.
  static std::string read_all(win::HANDLE read_end) {
    // The caller has to close its own copy of the write end first, otherwise a writer remains and
    // the loop never ends.
    std::string out;
    char buffer[256];
    win::DWORD got = 0;
    while (win::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr)) out.append(buffer, got);
    // ReadFile fails both at the end and on real errors. A broken pipe is the ending expected once
    // the last writer has closed.
    EXPECT_EQ(win::GetLastError(), win::ERROR_BROKEN_PIPE);
    return out;
  }

  std::filesystem::path tool_;
};

TEST_F(Processes, ScriptedExitCodesArriveWhole) {
  // Only 0 and 7 fit the 8 bits of an exit status. The others survive through the exit file:
  // 0x80070002, for one, leaves a status of just 2.
  const std::uint32_t codes[] = {0, 7, 3010, 0x80070002u, 0xC0000005u};
  for (const auto code : codes) {
    SCOPED_TRACE(code);
    root_.script("norvtest_helper.exe", {{"exitCode", code}});
    EXPECT_EQ(run_to_end(tool_, {}), code);
  }
  // The exit files were read and removed.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / ".system/exit"));
}

TEST_F(Processes, TheExitFileCountsOnlyWhenItsLowByteAgreesWithTheStatus) {
  struct Case {
    const char* shell;
    win::DWORD expected;
  } cases[] = {
      {R"(echo 3010 > "$NORV_EXIT_CODE_FILE"; exit 194)", 3010},  // 3010 & 0xFF == 194
      {R"(echo 3010 > "$NORV_EXIT_CODE_FILE"; exit 7)", 7},       // a stale or foreign file loses
      {R"(echo junk > "$NORV_EXIT_CODE_FILE"; exit 9)", 9},
      {R"(echo 4294967296 > "$NORV_EXIT_CODE_FILE"; exit 0)", 0},
      {"exit 300", 44},  // the status keeps 8 bits
  };
  // A file without a usable number is ignored as well: junk holds no digits, and 4294967296 is one
  // more than 32 bits can hold. In both cases the status stands.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    EXPECT_EQ(run_to_end("/bin/sh", {"-c", c.shell}), c.expected);
  }
}

TEST_F(Processes, SignalDeathsMapToWindowsCodes) {
  struct Case {
    const char* signal;
    win::DWORD expected;
  } cases[] = {{"KILL", 15}, {"ABRT", 3}, {"SEGV", 0xC0000005}, {"BUS", 0xC0000005}, {"TERM", 0xC000013A}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    // The shell replaces $$ with its own process id and so signals itself. The child then really
    // dies from the signal, where a shell whose command was killed would exit normally with a
    // status above 128.
    EXPECT_EQ(run_to_end("/bin/sh", {"-c", std::string("kill -") + c.signal + " $$"}), c.expected);
  }
}

TEST_F(Processes, TerminatedChildReadsFifteen) {
  root_.script("norvtest_helper.exe", {{"delayMs", 60000}});
  started_child child;
  ASSERT_TRUE(standins::spawn(tool_, {}, {}, &child.info));
  win::DWORD code = 0;
  ASSERT_TRUE(win::GetExitCodeProcess(child.info.hProcess, &code));
  // Asking for the code of a running child neither waits nor reaps it, so the later calls still
  // find it intact.
  EXPECT_EQ(code, win::STILL_ACTIVE);
  EXPECT_EQ(win::WaitForSingleObject(child.info.hProcess, 0), win::WAIT_TIMEOUT);
  ASSERT_TRUE(win::TerminateProcess(child.info.hProcess, 15));
  // Waits for the end before it reads the code, since the kill may return before the child is
  // gone. Reading the code also reaps the child, which the next check relies on.
  EXPECT_EQ(child.exit_code(), 15u);
  EXPECT_FALSE(win::TerminateProcess(child.info.hProcess, 15));  // it has ended
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
}

TEST_F(Processes, AnArgumentListIsNeverResplit) {
  started_child child;
  // Spaces, quotes, shell characters and an empty argument would each be split, changed or lost if
  // the list were joined into a command line on the way.
  ASSERT_TRUE(standins::spawn(tool_, {"a b", "\"q\"", "x & y; $(z)", ""}, {}, &child.info));
  EXPECT_EQ(child.exit_code(), 0u);
  const auto journal = root_.journal("norvtest_helper.exe");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["argv"], nlohmann::json({"a b", "\"q\"", "x & y; $(z)", ""}));
  // No identity was asked for, so the child runs under the default account and in that account's
  // session.
  EXPECT_EQ(journal[0]["identity"], "alice");
  EXPECT_EQ(journal[0]["session"], 1);
  EXPECT_EQ(journal[0]["pid"], child.info.dwProcessId);
}

TEST_F(Processes, CreateProcessSplitsOneCommandLineAndConvertsTheProgram) {
  struct Case {
    std::wstring command_line;
    std::vector<std::string> argv;
  } cases[] = {
      {LR"("C:\WINDOWS\system32\NorvTest_Helper.exe" a b)", {"a", "b"}},
      {LR"(norvtest_helper "a b" c\"d)", {"a b", "c\"d"}},
      {LR"(C:\Windows\System32\norvtest_helper.exe /s "C:\Program Files\x.dll")",
       {"/s", R"(C:\Program Files\x.dll)"}},
  };
  // The cases cover a quoted path in other letter case, a bare name without .exe that has to be
  // searched for, and an escaped quote that arrives as part of an argument.
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.command_line));
    // CreateProcessW may write to the command line, so it gets a copy of its own that can be
    // changed and ends in a null.
    std::vector<wchar_t> text(c.command_line.begin(), c.command_line.end());
    text.push_back(L'\0');
    win::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_child child;
    // Without an application name, the program is taken from the first part of the command line.
    ASSERT_TRUE(win::CreateProcessW(nullptr, text.data(), nullptr, nullptr, win::FALSE,
                                    win::CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &child.info))
        << win::GetLastError();
    EXPECT_EQ(child.exit_code(), 0u);
    const auto journal = root_.journal("norvtest_helper.exe");
    ASSERT_FALSE(journal.empty());
    // The journal grows with each case, so only its last entry belongs to this one.
    EXPECT_EQ(journal.back()["argv"], nlohmann::json(c.argv));
  }
}

TEST_F(Processes, StartFailuresGiveWindowsErrors) {
  root_.write_file("Windows/System32/notes.txt", "text");
  const auto not_a_program = root_.write_file("Windows/System32/bogus.exe", "MZ but not a program");
  // The file must be executable, otherwise the start would already fail with ERROR_ACCESS_DENIED
  // and its contents would not matter.
  std::filesystem::permissions(not_a_program, std::filesystem::perms(0755));
  struct Case {
    std::filesystem::path program;
    std::filesystem::path folder;
    win::DWORD error;
  } cases[] = {
      {"missing.exe", {}, win::ERROR_FILE_NOT_FOUND},
      {root_ / "Windows/System32/notes.txt", {}, win::ERROR_ACCESS_DENIED},  // not executable
      {"bogus", {}, win::ERROR_BAD_EXE_FORMAT},
      {tool_, root_ / "no/such/folder", win::ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    standins::spawn_options options;
    options.working_directory = c.folder;
    win::PROCESS_INFORMATION info{};
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    win::SetLastError(0);
    EXPECT_FALSE(standins::spawn(c.program, {}, options, &info));
    EXPECT_EQ(win::GetLastError(), c.error);
    // A failed start must leave no handle behind, as nothing here would close it.
    EXPECT_EQ(info.hProcess, nullptr);
  }
}

TEST_F(Processes, OnlyTheGivenStreamsReachTheChild) {
  // A descriptor the caller leaves inheritable by mistake must not reach the child either.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // The copy made by dup2 has no close-on-exec flag, so an ordinary fork and exec would pass it
  // on. Number 57 lies well away from the 0 to 3 that ls should show.
  ASSERT_GE(::dup2(stray, 57), 0);

  win::SECURITY_ATTRIBUTES inheritable{sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::TRUE};
  win::HANDLE out_read, out_write, err_read, err_write;
  ASSERT_TRUE(win::CreatePipe(&out_read, &out_write, &inheritable, 0));
  ASSERT_TRUE(win::CreatePipe(&err_read, &err_write, &inheritable, 0));
  // Both pipes were created with inheritable ends. The read ends stay with the test, so their
  // inherit flag is taken off.
  ASSERT_TRUE(win::SetHandleInformation(out_read, win::HANDLE_FLAG_INHERIT, 0));
  ASSERT_TRUE(win::SetHandleInformation(err_read, win::HANDLE_FLAG_INHERIT, 0));

  win::SIZE_T size = 0;
  // The first call only asks for the size. It fails by design and stores the number of bytes to
  // allocate.
  EXPECT_FALSE(win::InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  // The attribute list lives inside this buffer, so the buffer has to last until the list is
  // deleted.
  std::vector<unsigned char> memory(size);
  auto* list = reinterpret_cast<win::LPPROC_THREAD_ATTRIBUTE_LIST>(memory.data());
  ASSERT_TRUE(win::InitializeProcThreadAttributeList(list, 1, 0, &size));
  // This array has to stay valid until the process is created, since the attribute list refers to
  // it.
  win::HANDLE listed[] = {out_write};  // stderr's end is given but not listed
  ASSERT_TRUE(win::UpdateProcThreadAttribute(list, 0, win::PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed,
                                             sizeof listed, nullptr, nullptr));

  win::STARTUPINFOEXW startup{};
  // With EXTENDED_STARTUPINFO_PRESENT, the size has to be that of the larger structure, although a
  // pointer to its first member is passed.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = win::STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = out_write;
  startup.StartupInfo.hStdError = err_write;
  startup.lpAttributeList = list;
  std::wstring text = L"/bin/ls /proc/self/fd";
  started_child child;
  // Inheritance must be switched on for a handle list to work, and the list then narrows it to the
  // handles named there.
  ASSERT_TRUE(win::CreateProcessW(nullptr, text.data(), nullptr, nullptr, win::TRUE,
                                  win::EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                                  &child.info));
  win::DeleteProcThreadAttributeList(list);
  // The test's own write ends must go before the reading starts, or read_all would wait for them
  // without end.
  win::CloseHandle(out_write);
  win::CloseHandle(err_write);
  // ls sees its three streams and the folder it reads, nothing of ours.
  EXPECT_EQ(read_all(out_read), "0\n1\n2\n3\n");
  EXPECT_EQ(read_all(err_read), "");  // the child's stderr is not this pipe
  EXPECT_EQ(child.exit_code(), 0u);
  win::CloseHandle(out_read);
  win::CloseHandle(err_read);
  ::close(57);
  ::close(stray);
}

TEST_F(Processes, AStreamPipeCarriesTheChildsOutput) {
  win::SECURITY_ATTRIBUTES inheritable{sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::TRUE};
  win::HANDLE read_end, write_end;
  ASSERT_TRUE(win::CreatePipe(&read_end, &write_end, &inheritable, 0));
  standins::spawn_options options;
  options.std_output = write_end;
  started_child child;
  ASSERT_TRUE(standins::spawn(tool_, {"a b", "c"}, options, &child.info));
  win::CloseHandle(write_end);
  // The run with two arguments writes exactly this text, so the pipe carries the child's output
  // and nothing else.
  EXPECT_EQ(read_all(read_end), "2\n");
  EXPECT_EQ(child.exit_code(), 0u);
  win::CloseHandle(read_end);

  // Writing into a pipe nobody reads fails instead of raising SIGPIPE.
  ASSERT_TRUE(win::CreatePipe(&read_end, &write_end, &inheritable, 0));
  win::CloseHandle(read_end);
  // Starts at 7, so the zero checked below must have been stored by the failed call.
  win::DWORD written = 7;
  EXPECT_FALSE(win::WriteFile(write_end, "x", 1, &written, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NO_DATA);
  EXPECT_EQ(written, 0u);
  win::CloseHandle(write_end);
}

TEST_F(Processes, DetachedStartsLeaveNoZombie) {
  // Children whose handles are closed at once are reaped in the background when they end.
  std::vector<pid_t> started;
  for (int i = 0; i < 12; ++i) {
    standins::spawn_options options;
    options.detached = true;
    win::PROCESS_INFORMATION info{};
    ASSERT_TRUE(standins::spawn(tool_, {std::to_string(i)}, options, &info));
    // Kept as a plain number, because the handles are closed before the check and only the id is
    // left to look for.
    started.push_back(static_cast<pid_t>(info.dwProcessId));
    win::CloseHandle(info.hThread);
    // With the second handle the last reference to the state goes. A child not yet reaped passes
    // to the reaper at that moment, whether it is still running or already a zombie.
    win::CloseHandle(info.hProcess);
  }
  // A child that is gone and reaped has no /proc entry left (a zombie keeps one).
  for (const pid_t pid : started)
    EXPECT_TRUE(testing_support::WaitUntil([pid] {
      return !std::filesystem::exists("/proc/" + std::to_string(pid));
    })) << "pid "
        << pid << " was not reaped";
  // Each of the 12 children ran to the point of writing its entry, so the missing /proc entries do
  // not come from failed starts.
  EXPECT_EQ(root_.journal("norvtest_helper.exe").size(), started.size());
  // Needs its own wait, since an exit file may still be there for a moment after its child has
  // left /proc.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::is_empty(root_ / ".system/exit"); }));
}

TEST_F(Processes, AnOpenDescriptorStartsTheVeryFileThatWasOpened) {
  // Opened before the rename, so the descriptor is tied to the file itself and not to its name.
  const int fd = ::open(tool_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The path now names something else; the descriptor still names the tool.
  std::filesystem::rename(tool_, root_ / "Windows/System32/moved_helper.exe");
  // A decoy under the old path that would exit with 9. Starting by path would therefore show in
  // the exit code and leave no journal entry.
  root_.write_file("Windows/System32/norvtest_helper.exe", "#!/bin/sh\nexit 9\n");
  standins::spawn_options options;
  options.program_fd = fd;
  EXPECT_EQ(run_to_end(tool_, {"x"}, options), 0u);
  const auto journal = root_.journal();
  ASSERT_EQ(journal.size(), 1u);
  // The entry carries the file's present name, although the path passed to the start still holds
  // the old one.
  EXPECT_EQ(journal[0]["tool"], "moved_helper.exe");
  ::close(fd);
}

// A program started from its descriptor needs no path to its file, so it starts where /proc is not
// mounted. A script is handed to its interpreter as /dev/fd/3 (its $0): it runs where /dev/fd
// leads to the descriptor and is refused with ERROR_NOT_SUPPORTED, before anything runs, where it
// does not.
TEST_F(Processes, AnOpenDescriptorStartsWithoutProcAndAScriptOnlyWithDevFd) {
  // The tool ends with 7 and the script with 5, so the exit code alone tells which of the two ran.
  root_.script("norvtest_helper.exe", {{"exitCode", 7}});
  const std::filesystem::path script = root_.write_file(
      "Tools/report.sh", "#!/bin/sh\necho \"$0 $1\" > \"$NORV_SYSTEM_ROOT/script-saw\"\nexit 5\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  struct Outcome {
    bool started = false;
    win::DWORD error = 0;
    win::DWORD exit_code = 0;
  };
  auto start = [](const std::filesystem::path& program) {
    Outcome outcome;
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << program;
    standins::spawn_options options;
    options.program_fd = fd;
    started_child child;
    outcome.started = standins::spawn(program, {"x"}, options, &child.info);
    // Read straight after the failed start, before another call can replace the error. After a
    // success the last error means nothing, so 0 is stored.
    outcome.error = outcome.started ? 0 : win::GetLastError();
    // Without a start there is no process handle to wait on, so the exit code keeps its default.
    if (outcome.started) outcome.exit_code = child.exit_code();
    ::close(fd);
    return outcome;
  };
  struct Case {
    const char* what;
    bool with_proc;
    std::filesystem::path program;
    bool started;
    win::DWORD error_or_exit_code;
    const char* script_saw;  // null: the script did not run
  };
  const Case cases[] = {
      {"a program, with /proc", true, tool_, true, 7, nullptr},
      {"a program, without /proc", false, tool_, true, 7, nullptr},
      {"a script, with /proc", true, script, true, 5, "/dev/fd/3 x\n"},
      {"a script, without /proc", false, script, false, win::ERROR_NOT_SUPPORTED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what an earlier case wrote, as a leftover file would look as if this script had run.
    std::filesystem::remove(root_ / "script-saw");
    Outcome outcome;
    if (c.with_proc) {
      outcome = start(c.program);
    } else if (const auto refused = testing_support::RunWithoutProc([&] { outcome = start(c.program); })) {
      // A returned text says why the block could not run without /proc on this machine, and the
      // test is then skipped with that reason.
      GTEST_SKIP() << *refused;
    }
    EXPECT_EQ(outcome.started, c.started);
    EXPECT_EQ(c.started ? outcome.exit_code : outcome.error, c.error_or_exit_code);
    if (c.script_saw != nullptr) {
      EXPECT_EQ(root_.read_file("script-saw"), c.script_saw);
    } else {
      EXPECT_FALSE(std::filesystem::exists(root_ / "script-saw"));
    }
  }
  // Only the two cases with the program write to the journal. The script is not the helper tool
  // and adds no entry.
  EXPECT_EQ(root_.journal("norvtest_helper.exe").size(), 2u);
}

TEST_F(Processes, ChildrenGetTheRootAndTheirOwnExitFile) {
  win::SECURITY_ATTRIBUTES inheritable{sizeof(win::SECURITY_ATTRIBUTES), nullptr, win::TRUE};
  win::HANDLE read_end, write_end;
  ASSERT_TRUE(win::CreatePipe(&read_end, &write_end, &inheritable, 0));
  standins::spawn_options options;
  options.std_output = write_end;
  // The caller names an exit file of its own, which the start has to override. KEEP shows that
  // ordinary entries still get through.
  options.environment = std::vector<std::string>{"NORV_EXIT_CODE_FILE=/tmp/not-this-one", "KEEP=1"};
  started_child child;
  // With no arguments, env prints the environment it received, one entry per line, so the pipe
  // shows what the child really got.
  ASSERT_TRUE(standins::spawn("/usr/bin/env", {}, options, &child.info));
  win::CloseHandle(write_end);
  const std::string environment = read_all(read_end);
  win::CloseHandle(read_end);
  EXPECT_NE(environment.find("KEEP=1\n"), std::string::npos);
  EXPECT_NE(environment.find("NORV_SYSTEM_ROOT=" + root_.path().string() + "\n"), std::string::npos);
  // The caller's path must be gone altogether. If both entries were present, it would be up to the
  // child which one it used.
  EXPECT_EQ(environment.find("not-this-one"), std::string::npos);
  // Only the folder is compared, without a closing line break, as the file name that follows is
  // chosen at the start.
  EXPECT_NE(environment.find("NORV_EXIT_CODE_FILE=" + (root_ / ".system/exit/").string()), std::string::npos);
  EXPECT_EQ(child.exit_code(), 0u);
}

TEST(ExitCodeRecord, WritesTheWholeCodeAndReturnsItsLowByte) {
  testing_support::TempSystemRoot root;
  const auto file = root / ".system/exit/mine";
  setenv("NORV_EXIT_CODE_FILE", file.c_str(), 1);
  // 0x80070002 is 2147942402 in decimal, the text expected in the file, and its low byte is 2.
  EXPECT_EQ(standins::record_exit_code(0x80070002u), 2);
  // The variable belongs to the whole test program, so it is removed before the last check and
  // before other tests run.
  unsetenv("NORV_EXIT_CODE_FILE");
  EXPECT_EQ(root.read_file(".system/exit/mine"), "2147942402\n");
  EXPECT_EQ(standins::read_exit_code_file(file), 0x80070002u);
  // The returned status is 194, the low byte of 3010.
  EXPECT_EQ(standins::record_exit_code(3010), 3010 & 0xFF);  // no file named: only the status
}

}  // namespace

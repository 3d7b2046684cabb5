#pragma once
// The plug-in installer program's entry: brings up the framework a run needs (background queue,
// feature flags, logging controller), takes the single-instance lock, starts the router with the
// updater proxy that carries status reports to the product's updater service, runs the install
// function once on the calling thread, tears everything down in the reverse order and returns the
// install function's result (the process's 32-bit result code).
//
// Result codes of its own: 0x800700B7 when the single-instance lock is not acquired (nothing else
// runs, no status report), 0x80070507 when the install function ends with an exception (the
// shut-down still runs). A silent update answers neither, as either would read as plug-in bits:
// it answers as its every answer reads, the bits of the plug-ins it upgraded before it ended with
// the bit that says it failed (AnswerOfUnfinishedRun). When the updates endpoint cannot be made (a
// pipeline that cannot be built), the error is logged and the run goes on without the harvested
// routes: its status reports then end at once with NO_SUCH_PATH.
//
// Call once per process, on its main thread (it owns the single-instance lock for the rest of the
// process). The global router, flag store, background queue and logging controller must not exist
// yet; tests that call it again in one process get them fresh each time.

#include <functional>
#include <memory>
#include <string>

namespace norv::router {
class endpoint_base;
}

namespace norv::plugin_installer {

// What the entry runs; the defaults are the program's. Tests replace single parts.
struct entry_parts {
  // The install function: one run with the install command line.
  std::function<int(const wchar_t*)> install;
  // The bits of the plug-ins that `install` upgraded before it threw: the process-wide application
  // object's m_nUpgradedBits.
  std::function<int()> upgraded_plugin_bits;
  // The updates endpoint whose routes the updater proxy takes (create_updates_endpoint).
  std::function<std::shared_ptr<norv::router::endpoint_base>()> make_updates_endpoint;
  // The single-instance lock's wait per attempt and number of attempts.
  int lock_timeout_seconds = 6;
  int lock_attempts = 10;
};

entry_parts default_entry_parts();

// The install command line: "/priv-non-admin" followed by the program's command line, with no
// blank between them.
std::wstring install_command_line(const std::wstring& command_line);

// The whole run; `command_line` is the text after the program's name.
int run_program(const std::wstring& command_line, const entry_parts& parts);

}  // namespace norv::plugin_installer

// The process entry as the platform calls it: only the command line is used.
int wWinMain(void* instance, void* previous_instance, wchar_t* command_line, int show_command);

// object-helper: a second process for the tests of named mutexes and events.
//
//   object-helper hold-mutex NAME READY RELEASE   takes the mutex, writes the wait's result to
//                                                 the file READY, releases once the file RELEASE
//                                                 appears (20 s at most), exits 0
//   object-helper create-event NAME               exits with the last error of the create
//   object-helper set-event NAME                  opens and sets the event: 0, else the error
//   object-helper wait-event NAME MILLISECONDS    opens the event and exits with the wait's result
//
// Its account and session come from its environment (NORV_IDENTITY, NORV_SESSION), as for any
// process of the stand-in platform.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "standins/exit_code.h"
#include "standins/utf.h"
#include "win/last_error.h"
#include "win/synch.h"
#include "win/waits.h"

namespace {

std::uint32_t hold_mutex(const char* name, const std::filesystem::path& ready, const std::filesystem::path& release) {
  const win::HANDLE mutex = win::CreateMutexA(nullptr, win::FALSE, name);
  if (mutex == nullptr) return 100;
  const win::DWORD result = win::WaitForSingleObject(mutex, win::INFINITE);
  {
    std::ofstream(ready.string() + ".part") << result;
  }
  std::filesystem::rename(ready.string() + ".part", ready);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return win::ReleaseMutex(mutex) ? 0 : 101;
}

std::uint32_t run(int argc, char** argv) {
  const std::string command = argc > 2 ? argv[1] : "";
  if (command == "hold-mutex" && argc == 5) return hold_mutex(argv[2], argv[3], argv[4]);
  const auto name = argc > 2 ? standins::utf::to_wide(argv[2]) : std::nullopt;
  if (!name) return 99;
  if (command == "create-event") {
    win::CreateEventW(nullptr, win::TRUE, win::FALSE, name->c_str());
    return win::GetLastError();
  }
  const win::HANDLE event = win::OpenEventA(win::SYNCHRONIZE | win::EVENT_MODIFY_STATE, win::FALSE, argv[2]);
  if (event == nullptr) return win::GetLastError();
  if (command == "set-event") return win::SetEvent(event) ? 0 : win::GetLastError();
  if (command == "wait-event" && argc == 4) return win::WaitForSingleObject(event, std::stoul(argv[3]));
  return 99;
}

}  // namespace

int main(int argc, char** argv) { return standins::record_exit_code(run(argc, argv)); }

// lock-holder: owns a named mutex of the stand-in platform in a process of its own, as an earlier
// instance of the plug-in installer would, for tests of the single-instance lock.
//
//   lock-holder <mutex name> <ready file> [release after ms]
//
// Takes the mutex (waiting as long as it takes), then creates the ready file. With a delay it
// releases the mutex that long after getting it and writes "<ready file>.released". Either way it
// then waits until it is ended (SIGKILL through TerminateProcess), so a mutex never released is
// held until then and abandoned by its death. A test that dies before it ends the holder (a crash,
// its time limit) ends it too: the holder dies with the process that started it.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "standins/utf.h"
#include "win/synch.h"
#include "win/waits.h"

int main(int argc, char** argv) {
  // The test that started it is its parent. A test gone already has left it to init, or to
  // another parent while the signal was asked for.
  const pid_t test = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test || test == 1) return 6;
  if (argc < 3) return 2;
  const auto name = standins::utf::to_wide(argv[1]);
  if (!name) return 2;
  const win::HANDLE mutex = win::CreateMutexExW(nullptr, name->c_str(), 0, win::SYNCHRONIZE);
  if (mutex == nullptr) return 3;
  const win::DWORD waited = win::WaitForSingleObject(mutex, win::INFINITE);
  if (waited != win::WAIT_OBJECT_0 && waited != win::WAIT_ABANDONED) return 4;
  std::ofstream(argv[2]) << "owned\n";
  if (argc > 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    if (!win::ReleaseMutex(mutex)) return 5;
    std::ofstream(std::string(argv[2]) + ".released") << "released\n";
  }
  for (;;) pause();
}

#include "testing/installer_harness/standin_process.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "standins/spawn.h"
#include "testing/installer_harness/framework.h"
#include "testing/pki/signing_fixtures.h"
#include "testing/waits.h"
#include "win/handles.h"
#include "win/waits.h"

namespace testing_support::installer {

namespace fs = std::filesystem;

updater_standin_process::updater_standin_process(const fs::path& root, nlohmann::json script) {
  const auto& signers = pki::SigningFixtures::shared();
  signers.trust_ca(root);
  const fs::path copy = root / "Program Files/Norrvale/updater-standin";
  pki::install_signed_program(NORV_UPDATER_STANDIN, copy, {signers.norrvale});
  const fs::path ready = copy.parent_path() / "updater-standin.ready";
  const fs::path script_file = copy.parent_path() / "updater-standin.json";
  // A ready file left by an earlier run would end the wait below before the new process listens.
  fs::remove(ready);
  // These two entries override whatever the caller's script holds under the same names.
  script["pipe"] = kUpdaterPipe;
  script["ready_file"] = ready.string();
  std::ofstream(script_file) << script.dump();
  fs::permissions(script_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  if (!standins::spawn(copy, {script_file.string()}, {}, &process_))
    throw std::runtime_error("updater-standin could not be started");
  if (!WaitUntil([&] { return fs::exists(ready); })) {
    // A throwing constructor never reaches the destructor, so the child has to be ended here.
    stop();
    throw std::runtime_error("updater-standin did not get ready");
  }
}

updater_standin_process::~updater_standin_process() { stop(); }

void updater_standin_process::stop() {
  // Cleared handles make a second call harmless.
  if (process_.hProcess == nullptr) return;
  win::TerminateProcess(process_.hProcess, 1);
  win::WaitForSingleObject(process_.hProcess, 20'000);
  win::CloseHandle(process_.hThread);
  win::CloseHandle(process_.hProcess);
  process_ = {};
}

}  // namespace testing_support::installer

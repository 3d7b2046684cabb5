// updater-standin [SCRIPT.json]
// Serves the updater pipe as the script says (standins/updater_script.h) until SIGTERM or SIGINT,
// or until the script's exit_after_ms; writes the script's ready file once listening. Exits 0,
// or 1 when the script or the pipe fails, through record_exit_code.

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "standins/bounded_json.h"
#include "standins/exit_code.h"
#include "standins/layout_files.h"
#include "standins/system_root.h"
#include "standins/updater_script.h"

namespace {

int run(int argc, char** argv) {
  nlohmann::json script = nlohmann::json::object();
  if (argc > 1) {
    std::ifstream in(argv[1]);
    if (!in) {
      std::cerr << "updater-standin: cannot read " << argv[1] << "\n";
      return 1;
    }
    std::string refused;
    auto parsed =
        standins::bounded_json::parse(std::string(std::istreambuf_iterator<char>(in), {}), &refused);
    if (!parsed) throw std::runtime_error(std::string(argv[1]) + " is not JSON: " + refused);
    script = std::move(*parsed);
  }
  const auto parsed = standins::updater::parse_script(script);
  // The signals wait for sigtimedwait instead of ending the process, so the service stops cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  standins::updater::service service(parsed.service);
  // With the layout's file mode, whatever the umask (its folder is made as the layout makes one).
  if (!parsed.ready_file.empty()) standins::layout::write_file(parsed.ready_file, "\n");
  if (parsed.exit_after.count() > 0) {
    const auto ms = parsed.exit_after.count();
    const timespec limit{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (sigtimedwait(&signals, nullptr, &limit) < 0 && errno == EINTR) {
    }
  } else {
    int received = 0;
    sigwait(&signals, &received);
  }
  service.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Refused before anything, the exit-code file included, is written in that root.
  if (!standins::root::usable_at_start("updater-standin")) return 1;
  int code = 1;
  try {
    code = run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "updater-standin: " << error.what() << "\n";
  }
  return standins::record_exit_code(static_cast<std::uint32_t>(code));
}

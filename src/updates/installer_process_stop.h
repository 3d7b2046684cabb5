#pragma once
// The restart handler's stop of the product's processes through the installer object. The
// installer's process stop arrives together with its launchable runner; until the installer has
// it, nothing is stopped (a warning says so) and the relaunch still runs. Once it is there, the
// call goes through and this header can give way to a direct call.
//
// Stateless; the calling thread waits as long as the installer does.

#include <cstdint>

#include "logging/log.h"

namespace norv::updates {

template <typename Installer>
inline constexpr bool installer_stops_processes = requires(Installer& installer, std::int64_t timeout_ms) {
  installer.stop_processes(timeout_ms);
};

// Stops the product's processes and kills those still running after `timeout_ms`.
template <typename Installer>
void stop_product_processes(Installer& installer, std::int64_t timeout_ms) {
  if constexpr (installer_stops_processes<Installer>) {
    installer.stop_processes(timeout_ms);
  } else {
    NORV_LOG_WARN("The installer cannot stop the product's processes; relaunching without a stop\n");
  }
}

}  // namespace norv::updates

// installer::run_depot_launchables: a present depot's launchables, in manifest order, for one
// launch kind.

#include <vector>

#include "installer/installer.h"
#include "installer/manifest_loading.h"

namespace norv::installer {

void installer::run_depot_launchables(const norv::protocol::updates::Depot& depot, std::int32_t launch_kind) {
  // A depot that is not present has nothing to run: answer without waiting for a running install.
  if (depot.state() != norv::protocol::updates::Depot::PRESENT) return;
  const norv::util::writer_lock_guard guard(lock_);
  const auto manifest = load_depot_manifest(depot);
  if (!manifest.has_installer()) return;
  // Deferred and other launchables alike, in manifest order; without a deferred-launch list the
  // Windows Installer commands run now, under the lock, and are waited for.
  const std::vector<launchable> launchables(manifest.installer().launchables().begin(),
                                            manifest.installer().launchables().end());
  _run_depot_launchables(launchables, depot, install_tags{}, launch_kind, /*automatic=*/false, nullptr);
}

}  // namespace norv::installer

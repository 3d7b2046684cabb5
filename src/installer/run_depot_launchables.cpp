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
  const std::vector<norv::protocol::installer::Installer::Launchable> launchables(
      manifest.installer().launchables().begin(), manifest.installer().launchables().end());
  // The launchable runner takes `launchables` with the depot, no tags, `launch_kind`, not
  // automatic and no deferred-launch list; it lands with the install steps' launchables.
  static_cast<void>(launchables);
  static_cast<void>(launch_kind);
}

}  // namespace norv::installer

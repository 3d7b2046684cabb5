// installer::_install_depot_from_manifest: the gate in front of the install steps, the depot
// manifest's installer section.

#include <utility>

#include "installer/installer.h"
#include "installer/manifest_loading.h"

namespace norv::installer {

// A manifest without an installer section returns false with `context` untouched. Its refusal is
// then empty, so install_depot takes this for a failed install and not a refused one: it saves the
// record instead of putting the earlier one back. What the loading throws is not caught here and
// reaches install_depot's handler.
bool installer::_install_depot_from_manifest(const norv::protocol::updates::Depot& depot,
                                             install_context& context, tag_map custom_tags,
                                             std::vector<std::string> file_groups, std::int32_t launch_kind,
                                             bool automatic, bool skip_launchables,
                                             deferred_launch_list deferred_launches) {
  const auto manifest = load_depot_manifest(depot);
  if (!manifest.has_installer()) return false;
  return _install_depot(depot, manifest.installer(), context, std::move(custom_tags), std::move(file_groups),
                        launch_kind, automatic, skip_launchables, std::move(deferred_launches));
}

}  // namespace norv::installer

// installer::_bring_to_front: the stable move-to-front with which the install steps put services
// ahead of the other launchables.

#include <algorithm>

#include "installer/installer.h"

namespace norv::installer {

void installer::_bring_to_front(std::vector<launchable>& launchables,
                                const std::function<bool(const launchable&)>& front) {
  // Rotating each found launchable down to the write position keeps both parts in their order.
  auto write = launchables.begin();
  for (auto search = launchables.begin(); search != launchables.end(); ++search) {
    if (!front(*search)) continue;
    std::rotate(write, search, std::next(search));
    ++write;
  }
}

}  // namespace norv::installer

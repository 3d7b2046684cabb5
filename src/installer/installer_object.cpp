// The installer object's construction and its one reading operation; the install operations live
// in one file per step.

#include <utility>

#include "installer/installer.h"

namespace norv::installer {

installer::installer(std::shared_ptr<norv::pipeline::pipeline> pipeline, install_options options)
    : options_(std::move(options)), pipeline_(std::move(pipeline)) {}

installer::~installer() = default;

bool installer::is_reboot_needed() {
  // Only reads, but waits for a running install like every other operation.
  const norv::util::writer_lock_guard guard(lock_);
  return !pending_reboots_.empty();
}

}  // namespace norv::installer

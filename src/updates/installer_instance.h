#pragma once
// The two process-wide objects through which the updates endpoint's handlers reach the product's
// installation: the installer object (depot installs, launchables, process stop, pending reboots)
// and the listener told after the product's updater installer was started. Both are owned here
// and released at process exit; only a host that serves the endpoint sets them, and both are
// absent until it does (the handlers then skip or refuse what needs them).
//
// Threads: any thread may set or read either object. A reader gets a shared reference, so a host
// replacing or clearing the object meanwhile never frees it under a running handler.

#include <memory>

#include "installer/installer.h"

namespace norv::updates {

// Told once after each successful start of the updater installer (SET "/updates/install").
class updater_launch_listener {
 public:
  virtual ~updater_launch_listener() = default;
  virtual void on_updater_launched() = 0;
};

// Replaces the installer object; an empty pointer clears it. The previous object goes when its
// last reader lets it go.
void set_installer_instance(std::shared_ptr<norv::installer::installer> instance);
// The installer object, empty while none is set.
std::shared_ptr<norv::installer::installer> installer_instance();

// Replaces the launch listener; an empty pointer clears it.
void set_updater_launch_listener(std::shared_ptr<updater_launch_listener> listener);
// The launch listener, empty while none is set.
std::shared_ptr<updater_launch_listener> launch_listener_instance();

}  // namespace norv::updates

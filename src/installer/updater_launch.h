#pragma once
// Starts the product's own installer for a downloaded update: the installer command of the first
// present depot of the NEXT depository that has one, after a trusted signature check of its
// executable (any trusted publisher passes). The checked file is the started file, detached,
// with the manifest's arguments, then `argument` when given, then "--auto" when automatic.
//
// The launch builds its own update pipeline from the product configuration (the feature-flag
// store must exist) and needs no installer object. Callers: the updates endpoint's install
// handler and the exported launch functions. Any thread; the call does not wait for the started
// installer.

namespace norv::installer {

// True when the installer was found, passed the check and started; false (logged) when none was
// found, its signature was refused or the start failed. Throws std::runtime_error
// "Can't create pipeline" (and the pipeline builder's errors) when no pipeline can be built.
bool launch_updater_install_with_argument(const char* argument, bool is_automatic);

bool launch_updater_install(bool is_automatic);

}  // namespace norv::installer

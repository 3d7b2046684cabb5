/*
 * Answers whether a launchable starts by turning the occasion and the initiator into one mask bit
 * each and requiring both in the mask.
 */
#include "protocol/launch_mask.h"

#include "norv/common_protocol/installer.pb.h"

namespace norv::protocol::installer {

bool LaunchMaskMatches(int32_t mask, LaunchOccasion occasion, LaunchInitiator initiator) {
  if (mask == Installer::Launchable::UNCONDITIONAL) return true;
  int32_t occasion_bit = Installer::Launchable::INSTALL_BIT;
  if (occasion == LaunchOccasion::update) occasion_bit = Installer::Launchable::UPDATE_BIT;
  if (occasion == LaunchOccasion::restart) occasion_bit = Installer::Launchable::RESTART_BIT;
  const int32_t initiator_bit = initiator == LaunchInitiator::manual ? Installer::Launchable::MANUAL_BIT
                                                                     : Installer::Launchable::AUTO_BIT;
  // With mask 40, AUTO_BIT and 8, the automatic initiator passes but no occasion does.
  return (mask & occasion_bit) != 0 && (mask & initiator_bit) != 0;
}

}  // namespace norv::protocol::installer

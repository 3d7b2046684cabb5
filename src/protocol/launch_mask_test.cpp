// Which conditional masks start a launchable on which occasion and for which initiator.

#include "protocol/launch_mask.h"

#include <gtest/gtest.h>

#include "norv/common_protocol/installer.pb.h"

namespace {

using norv::protocol::installer::Installer;
using norv::protocol::installer::LaunchInitiator;
using norv::protocol::installer::LaunchMaskMatches;
using norv::protocol::installer::LaunchOccasion;

// Rows are filled by position, so a new occasion needs a pair of answers here and in every row,
// and two more calls in the test.
struct MaskCase {
  // A plain number and not the enum type, so that a row can hold 40, which the enum does not name.
  int32_t mask;
  // Expected answers for install, update and restart, each manual then automatic.
  bool install_manual, install_auto, update_manual, update_auto, restart_manual, restart_auto;
};

// Named masks combine bits: ANY_INSTALL holds the install bit and both initiator bits, so it
// answers yes twice, while AUTO_UPDATE answers yes just for update with automatic. A lone bit
// matches nothing, as both an occasion and an initiator are needed.
const MaskCase kMasks[] = {
    {Installer::Launchable::DO_NOT_LAUNCH, false, false, false, false, false, false},
    {Installer::Launchable::UNCONDITIONAL, true, true, true, true, true, true},
    {Installer::Launchable::ANY_INSTALL, true, true, false, false, false, false},
    {Installer::Launchable::AUTO_UPDATE, false, false, false, true, false, false},
    {Installer::Launchable::MANUAL_INSTALL_UPDATE_RESTART, true, false, true, false, true, false},
    {Installer::Launchable::ANY_INSTALL_UPDATE_RESTART, true, true, true, true, true, true},
    {Installer::Launchable::INSTALL_BIT, false, false, false, false, false, false},  // no initiator bit
    {Installer::Launchable::MANUAL_BIT, false, false, false, false, false, false},   // no occasion bit
    {40, false, false, false, false, false, false},                                  // AUTO_BIT and 8
};

TEST(LaunchMask, MatchesWhenBothTheOccasionAndTheInitiatorBitsAreSet) {
  for (const MaskCase& c : kMasks) {
    // Prints the mask's number with a failure, since the source line is the same for every row.
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(LaunchMaskMatches(c.mask, LaunchOccasion::install, LaunchInitiator::manual), c.install_manual);
    EXPECT_EQ(LaunchMaskMatches(c.mask, LaunchOccasion::install, LaunchInitiator::automatic), c.install_auto);
    EXPECT_EQ(LaunchMaskMatches(c.mask, LaunchOccasion::update, LaunchInitiator::manual), c.update_manual);
    EXPECT_EQ(LaunchMaskMatches(c.mask, LaunchOccasion::update, LaunchInitiator::automatic), c.update_auto);
    EXPECT_EQ(LaunchMaskMatches(c.mask, LaunchOccasion::restart, LaunchInitiator::manual), c.restart_manual);
    EXPECT_EQ(LaunchMaskMatches(c.mask, LaunchOccasion::restart, LaunchInitiator::automatic), c.restart_auto);
  }
}

}  // namespace

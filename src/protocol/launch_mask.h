#pragma once
// Decides whether a launchable starts, from its conditional mask (the bit mask of
// Installer.Launchable.ConditionalMask), the occasion and who started the operation.
// Pure; any thread may call it.

#include <cstdint>

namespace norv::protocol::installer {

enum class LaunchOccasion { install, update, restart };
enum class LaunchInitiator { manual, automatic };

// True when `mask` is UNCONDITIONAL, or when it holds both the occasion's bit and the initiator's
// bit. The mask is taken as the stored number, so a mask the enum does not name (such as 40) is
// tested bit by bit like any other.
bool LaunchMaskMatches(int32_t mask, LaunchOccasion occasion, LaunchInitiator initiator);

}  // namespace norv::protocol::installer

#pragma once
// Dotted version strings of up to four numeric parts (each 0 to 65535) with an optional
// pre-release ("-beta.1") and build ("+build.5") suffix: normalised and compared.
// Pure functions; any thread may call them.

#include <string>

namespace utils::version {

inline constexpr unsigned long kMaxComponent = 65535;
inline constexpr const char* kEmptyVersion = "0.0.0.0";
inline constexpr const char* kMaxVersion = "65535.65535.65535.65535";

// The canonical text: four decimal components without leading zeros, then "-<pre-release>" and
// "+<build>" in lower case when present; the empty text gives 0.0.0.0. Bad text throws
// std::invalid_argument "Invalid version format (<text>)", a component above 65535 throws
// std::invalid_argument "Invalid version format (<component>), component outside acceptable
// range!".
std::string Normalize(const std::string& version);

// -1, 0 or 1: numeric components first, then pre-release text, then build text, byte by byte
// (an empty suffix is smaller than any other). Throws as Normalize.
int Compare(const std::string& a, const std::string& b);

// Bit 1 of `mask` accepts a < b, bit 2 a == b, bit 4 a > b: 3 is "at most", 6 "at least",
// 2 "equal", 5 "different".
bool Satisfies(const std::string& a, int mask, const std::string& b);

}  // namespace utils::version

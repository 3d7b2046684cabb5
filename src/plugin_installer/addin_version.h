#pragma once
// How the installer reads the Office add-ins' version texts: the installed version (an uninstall
// entry's DisplayVersion, "1.70.4.0") and the payload's version ("1.70.4", "2.00.52"), whose
// second part may carry leading zeros that the installed text does not. Plain functions; any
// thread.

#include <array>
#include <optional>
#include <string>

// The text before the third dot; empty when it has fewer than three dots.
std::wstring FirstThreeParts(const std::wstring& version);

// The text with the leading zeros of its second part dropped (one digit kept), so that "1.05.123"
// reads "1.5.123" and "2.00.52" reads "2.0.52"; empty without two dots.
std::wstring WithoutSecondPartLeadingZeros(const std::wstring& version);

// The first three parts of a version of at least two dots (the text before a third dot, if any),
// as numbers: "1.70.4.0" gives {1, 70, 4}; nothing when a part is not a decimal number.
std::optional<std::array<unsigned long, 3>> ThreePartNumbers(const std::wstring& version);

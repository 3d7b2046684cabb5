#pragma once
// How the installer reads and compares plug-in versions. Every plug-in compares the same form:
// three numbers, major, minor and build. The texts they come from differ:
//   - the payload's version, PlugInVersion.ini's value ("1.70.4", "2.00.52"), which must be
//     exactly three decimal numbers, nothing before, between or after them;
//   - an installed version: an Office add-in's uninstall entry ("1.70.4.0"), the text of the CEP
//     extension's manifest up to its third dot, or the three numbers of a Lightroom Classic
//     plug-in's Info.lua, whose fourth part, if any, does not count.
// Numbers, not texts, are compared, so "2.00.52" and "2.0.52.0" are the same version. Plain
// functions; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

// A version as the comparisons use it: {major, minor, build}.
using VersionNumbers = std::array<unsigned long, 3>;

// The text before the third dot; empty when it has fewer than three dots.
std::wstring FirstThreeParts(const std::wstring& version);

// The text with the leading zeros of its second part dropped (one digit kept), so that "1.05.123"
// reads "1.5.123" and "2.00.52" reads "2.0.52"; empty without two dots.
std::wstring WithoutSecondPartLeadingZeros(const std::wstring& version);

// The first three parts of a version of at least two dots (the text before a third dot, if any),
// as numbers: "1.70.4.0" gives {1, 70, 4}; nothing when a part is not a decimal number of one to
// nine digits.
std::optional<VersionNumbers> ThreePartNumbers(std::wstring_view version);

// A version of exactly three parts, each a decimal number of one to nine digits, as the payload's
// version must be; nothing for anything else ("1.70", "1.70.4.0", "latest", a blank or a
// byte-order mark anywhere).
std::optional<VersionNumbers> ExactlyThreePartNumbers(std::wstring_view version);

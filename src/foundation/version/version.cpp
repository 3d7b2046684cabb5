/*
 * Turns version text into four numbers and two lower-case suffixes, and orders versions by them.
 * Everything rests on Parse: Normalize writes its result back as text, Compare parses the
 * normalised form of both inputs, and Satisfies turns the order into one bit to test against a
 * mask. Bad input leaves as an exception from any of the three.
 */
#include "foundation/version/version.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "foundation/strings/string_utils.h"
#include "foundation/version/version_text.h"

namespace utils::version {
namespace {

constexpr std::size_t kComponents = 4;

// The standard unsigned conversion with its texts, limited to 32 bits as the platform's is.
unsigned long ToUnsigned(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') throw std::invalid_argument("invalid stoul argument");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot overflow however many digits follow.
    if (value > UINT32_MAX) throw std::out_of_range("stoul argument out of range");
  }
  return static_cast<unsigned long>(value);
}

unsigned long ComponentValue(const std::string& text) {
  if (text.empty()) return 0;
  const unsigned long value = ToUnsigned(text);
  // 70000 fits in 32 bits and is refused here; 99999999999 has already thrown std::out_of_range in
  // the conversion.
  if (value > kMaxComponent)
    throw std::invalid_argument("Invalid version format (" + text + "), component outside acceptable range!");
  return value;
}

struct Parsed {
  std::array<unsigned long, kComponents> components{};
  std::string pre_release;
  std::string build;
};

std::invalid_argument InvalidFormat(const std::string& version) {
  return std::invalid_argument("Invalid version format (" + version + ")");
}

Parsed Parse(const std::string& version) {
  Parsed parsed;
  // Empty text must return before the loop, which would refuse it for having no number.
  if (version.empty()) return parsed;
  const auto match = MatchVersionText(version);
  if (!match) throw InvalidFormat(version);
  bool seen_empty = false;
  bool seen_value = false;
  for (std::size_t i = 0; i < kComponents; ++i) {
    const std::string text(match->components[i]);
    // Missing components keep their initial zero, but only at the end: "1." gives 1.0.0.0.
    if (text.empty()) {
      seen_empty = true;
      continue;
    }
    if (seen_empty) throw InvalidFormat(version);  // a number after a missing one: "1..2", ".1"
    parsed.components[i] = ComponentValue(text);
    seen_value = true;
  }
  // A suffix alone, such as "-beta", matches the grammar but has no number.
  if (!seen_value) throw InvalidFormat(version);
  parsed.pre_release = utils::string::ToLower(std::string(match->pre_release));
  parsed.build = utils::string::ToLower(std::string(match->build));
  return parsed;
}

// std::string::compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

std::string Normalize(const std::string& version) {
  const Parsed parsed = Parse(version);
  std::string text;
  for (std::size_t i = 0; i < kComponents; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(parsed.components[i]);
  }
  if (!parsed.pre_release.empty()) text += "-" + parsed.pre_release;
  if (!parsed.build.empty()) text += "+" + parsed.build;
  return text;
}

int Compare(const std::string& a, const std::string& b) {
  // Normalising first validates both texts with their own messages.
  const Parsed left = Parse(Normalize(a));
  const Parsed right = Parse(Normalize(b));
  for (std::size_t i = 0; i < kComponents; ++i) {
    // The first differing component decides, compared as a number: 1.10 is above 1.9.
    if (left.components[i] != right.components[i]) return left.components[i] > right.components[i] ? 1 : -1;
  }
  // Suffixes are compared as text, so "rc.10" sorts below "rc.2".
  if (const int order = Sign(left.pre_release.compare(right.pre_release)); order != 0) return order;
  return Sign(left.build.compare(right.build));
}

bool Satisfies(const std::string& a, int mask, const std::string& b) {
  const int order = Compare(a, b);
  // For "0.9" against "1.0" the order is -1 and the bit 1: mask 3 accepts it, mask 6 does not.
  const int bit = order < 0 ? 1 : (order == 0 ? 2 : 4);
  return (mask & bit) != 0;
}

}  // namespace utils::version

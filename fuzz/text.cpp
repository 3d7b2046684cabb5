// Text from outside: addresses, version texts, base64, hex, strict UTF-8 and wide conversion,
// and the wide printf format rewriting, all over the same input.
//
// Beyond "no crash, no undefined behaviour, linear time", each checks what must hold: a valid
// address reads back equal from its written form and a valid depot path cannot leave its
// folder; a normalised version is a fixed point that compares equal to its source; hex and
// UTF-8 text converts both ways to what it came from.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "foundation/strings/base64.h"
#include "foundation/strings/code_converter.h"
#include "foundation/strings/hex.h"
#include "foundation/uri/uri.h"
#include "foundation/version/version.h"
#include "foundation/version/version_text.h"
#include "fuzz_check.h"
#include "standins/utf.h"
#include "win/wide_printf.h"

namespace {

void CheckUri(const std::string& text) {
  const norv::util::uri address(text);
  if (address.is_valid()) {
    const norv::util::uri again(address.to_string());
    FUZZ_CHECK(again.is_valid());
    FUZZ_CHECK(again.scheme() == address.scheme() && again.host() == address.host() && again.path() == address.path());
  }
  const norv::util::pipeline_uri depot_file(text);
  if (depot_file.is_valid()) {
    const std::string path = depot_file.path();
    FUZZ_CHECK(path.empty() || path.front() != '/');
    FUZZ_CHECK(path.find("//") == std::string::npos && path.find("..") == std::string::npos);
  }
}

void CheckVersion(const std::string& text) {
  (void)utils::version::MatchVersionText(text);
  std::string normal;
  try {
    normal = utils::version::Normalize(text);
  } catch (const std::invalid_argument&) {
    return;
  } catch (const std::out_of_range&) {  // a component of more than 32 bits, as the unsigned conversion says
    return;
  }
  FUZZ_CHECK(utils::version::Normalize(normal) == normal);
  FUZZ_CHECK(utils::version::Compare(text, normal) == 0);
  FUZZ_CHECK(utils::version::Satisfies(normal, 2, text));
}

void CheckBase64(const std::string& text) {
  const auto decoded = utils::encoding::base64::Decode(text);
  if (const auto* bytes = std::get_if<std::string>(&decoded)) FUZZ_CHECK(bytes->size() <= (text.size() + 3) / 4 * 3);
}

void CheckHex(const std::string& text) {
  std::string bytes;
  try {
    bytes = utils::string::HexToBytes(text);
  } catch (const std::runtime_error&) {
    bytes = text;  // not hex: the input itself as bytes for the other direction
  }
  if (bytes != text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    FUZZ_CHECK(utils::string::BytesToHex(bytes, false) == lower);
  }
  FUZZ_CHECK(utils::string::HexToBytes(utils::string::BytesToHex(bytes, true)) == bytes);
}

void CheckUtf8(const std::string& text) {
  const auto wide = standins::utf::to_wide(text);
  const std::wstring converted = utils::string::ToUtf16(text);
  if (!wide) {
    FUZZ_CHECK(converted.empty());
    return;
  }
  // The converter objects treat a final NUL as the terminator of a counted text and drop it.
  const bool terminated = !text.empty() && text.back() == '\0';
  FUZZ_CHECK(converted == (terminated ? wide->substr(0, wide->size() - 1) : *wide));
  FUZZ_CHECK(standins::utf::to_utf8(*wide) == text);
  FUZZ_CHECK(utils::string::ToUtf8(*wide) == (terminated ? text.substr(0, text.size() - 1) : text));
  const auto utf16 = standins::utf::to_utf16(*wide);
  FUZZ_CHECK(utf16 && utf16->size() == standins::utf::utf16_units(*wide));
  FUZZ_CHECK(standins::utf::from_utf16(*utf16) == *wide);
  FUZZ_CHECK(standins::utf::from_utf16le(standins::utf::to_utf16le(*utf16)) == *utf16);
  // A wide format text: only rewritten here, never formatted (there are no arguments to give).
  if (wide->find(L'\0') == std::wstring::npos) (void)win::rewrite_ms_wide_format(wide->c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckUri(text);
  CheckVersion(text);
  CheckBase64(text);
  CheckHex(text);
  CheckUtf8(text);
  // Arbitrary bytes (invalid UTF-8 included) as UTF-16LE text.
  if (const auto utf16 = standins::utf::from_utf16le(text)) {
    if (const auto wide = standins::utf::from_utf16(*utf16)) FUZZ_CHECK(standins::utf::to_utf16(*wide) == *utf16);
  }
  return 0;
}

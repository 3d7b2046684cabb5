// Strings of an executable's version resource.

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "foundation/strings/format.h"
#include "platform/applications/identifiers.h"
#include "platform/applications/scan_steps.h"
#include "platform/text_conversion.h"
#include "win/version_info.h"

namespace norv::util::application {

// Looks up one string of a file's version resource through the Windows version API and returns it
// as UTF-8. The resource is loaded into a local block, its translation entry picks the language
// and code page, and those two plus `value_name` form the query path, so `value_name` has to bring
// its own leading backslash. An empty result covers a missing resource, a failed load and an
// absent value alike.
std::string read_version_string(const std::string& file_path, const std::wstring& value_name) {
  using norv::util::platform::utf8_to_wide;
  // Paths given here are often the lower-cased identifiers of the scans: reach the file first.
  const std::wstring path = utf8_to_wide(reach_file(norv::filesystem::path(file_path)).string());
  win::DWORD handle = 0;
  const win::DWORD size = win::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return {};
  std::vector<unsigned char> block(size, 0);
  if (!win::GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return {};

  std::string language = "0409", code_page = "04E4";
  void* translation = nullptr;
  win::UINT translation_bytes = 0;
  // Four bytes are exactly one pair of 16-bit words: 0x0409 and 0x04B0 give "040904b0" in the
  // query. Without an entry, or with several pairs, the defaults above stay.
  if (win::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &translation_bytes) &&
      translation_bytes == 4) {
    std::uint16_t words[2];
    std::memcpy(words, translation, sizeof words);
    language = utils::string::Format("%.4x", static_cast<unsigned>(words[0]));
    code_page = utils::string::Format("%.4x", static_cast<unsigned>(words[1]));
  }
  const std::wstring query = L"\\StringFileInfo\\" + utf8_to_wide(language + code_page) + value_name;
  void* value = nullptr;
  win::UINT characters = 0;
  if (!win::VerQueryValueW(block.data(), query.c_str(), &value, &characters)) return {};
  const auto* text = static_cast<const wchar_t*>(value);
  // `value` points into `block`, so the text is copied out here; wcsnlen stops at a terminator
  // that comes before the reported count.
  std::wstring result(text, wcsnlen(text, characters));
  while (!result.empty() && std::iswspace(static_cast<wint_t>(result.back()))) result.pop_back();
  return norv::util::platform::wide_to_utf8(result);
}

}  // namespace norv::util::application

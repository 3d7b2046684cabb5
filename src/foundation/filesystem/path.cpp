/*
 * Converts text to and from one native UTF-8 path and hands path operations to
 * std::filesystem::path. Constructors funnel through from_narrow or from_wide, which give an empty
 * path for null, empty or refused text. After that the joining, editing and iterating members work
 * on native_ directly, without another conversion.
 */
#include "foundation/filesystem/path.h"

#include "foundation/filesystem/code_converters.h"

namespace norv::filesystem {
namespace {

std::filesystem::path from_narrow(const char* text, std::size_t size, bool utf8, std::uint32_t code_page) {
  if (text == nullptr || size == 0) return {};
  // Convert through wide text so that invalid input is refused by the strict converter.
  const std::wstring wide = utf8 ? CodeConverterUtf().FromBytes(text, size)
                                 : CodeConverterAcpToUtf(0, code_page).FromBytes(text, size);
  // Refused input arrives here as empty text, so one bad byte empties the whole path:
  // "/a/\xC0\xAF" does not become "/a/".
  if (wide.empty()) return {};
  return std::filesystem::path(CodeConverterUtf().ToBytes(wide));
}

std::filesystem::path from_wide(const wchar_t* text, std::size_t size) {
  if (text == nullptr || size == 0) return {};
  return std::filesystem::path(CodeConverterUtf().ToBytes(text, size));
}

}  // namespace

path::path(const std::string& text, bool utf8, std::uint32_t code_page)
    : native_(from_narrow(text.data(), text.size(), utf8, code_page)) {}

// Null must be caught before length(), which would read through it; the check inside from_narrow
// would come too late.
path::path(const char* text, bool utf8, std::uint32_t code_page)
    : native_(text ? from_narrow(text, std::char_traits<char>::length(text), utf8, code_page)
                   : std::filesystem::path()) {}

path::path(const std::wstring& text) : native_(from_wide(text.data(), text.size())) {}

path::path(const wchar_t* text)
    : native_(text ? from_wide(text, std::char_traits<wchar_t>::length(text)) : std::filesystem::path()) {}

std::string path::string() const { return native_.native(); }

std::string path::generic_string() const { return native_.generic_string(); }

std::string path::code_page_string(std::uint32_t code_page) const {
  const std::wstring wide = wstring();
  return CodeConverterAcp(0, code_page).ToBytes(wide);
}

// An adopted native path may hold bytes that are not UTF-8. They give empty text here, while
// string() still returns them.
std::wstring path::wstring() const {
  const std::string& text = native_.native();
  return CodeConverterUtf().FromBytes(text.data(), text.size());
}

path& path::concat(const path& other) {
  native_.concat(other.native_.native());
  return *this;
}

path& path::make_preferred() {
  native_.make_preferred();
  return *this;
}

// Keeps the trailing separator, so "/a/b.txt" becomes "/a/". The result is a copy: editing it
// leaves this path alone.
path path::remove_filename() {
  native_.remove_filename();
  return *this;
}

// The extension's bytes go in as they are, without passing the strict converter.
path path::replace_extension(const std::string& extension) const {
  std::filesystem::path result(native_);
  result.replace_extension(std::filesystem::path(extension));
  return path(std::move(result));
}

path path::lexically_relative(const path& base) const {
  return path(native_.lexically_relative(base.native_));
}

path& path::operator/=(const path& other) {
  native_ /= other.native_;
  return *this;
}

path::iterator path::begin() const { return iterator(native_.begin()); }
path::iterator path::end() const { return iterator(native_.end()); }

}  // namespace norv::filesystem

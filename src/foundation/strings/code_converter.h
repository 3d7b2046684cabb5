#pragma once
// Strict conversions between UTF-8 byte strings and wide strings, and the code-converter facets
// they rest on.
//
// Strict: invalid UTF-8 (overlong forms, encoded surrogates, truncated sequences, values above
// U+10FFFF) and wide characters in the surrogate range give an empty result, never a replacement
// character and never an exception. The cause is left in the thread's last-error value:
// 87 (null input), 0 (empty input), 1113 (invalid input), 1287 (inconsistent sizes), 8 (memory).
// All functions may be called from any thread; a converter object is used by one thread at a time.

#include <cstdint>
#include <locale>
#include <string>

namespace utils::string {

// A codecvt facet with two whole-string operations added after the standard ones.
class CodeConverterBase : public std::codecvt<wchar_t, char, std::mbstate_t> {
 public:
  explicit CodeConverterBase(std::size_t refs = 0) : std::codecvt<wchar_t, char, std::mbstate_t>(refs) {}

  virtual std::wstring FromBytes(const char* data, std::size_t size) const = 0;
  virtual std::string ToBytes(const wchar_t* data, std::size_t size) const = 0;

  std::wstring FromBytes(const std::string& bytes) const { return FromBytes(bytes.data(), bytes.size()); }
  std::string ToBytes(const std::wstring& text) const { return ToBytes(text.data(), text.size()); }
};

// A converter between one narrow code page and wide text.
class CodeConverterImpl : public CodeConverterBase {
 public:
  CodeConverterImpl(std::size_t refs, std::uint32_t source_code_page, std::uint32_t target_code_page)
      : CodeConverterBase(refs), source_code_page_(source_code_page), target_code_page_(target_code_page) {}

  using CodeConverterBase::FromBytes;
  using CodeConverterBase::ToBytes;
  std::wstring FromBytes(const char* data, std::size_t size) const override;
  std::string ToBytes(const wchar_t* data, std::size_t size) const override;

 protected:
  bool do_always_noconv() const noexcept override;
  int do_max_length() const noexcept override;
  int do_encoding() const noexcept override;
  result do_in(state_type& state, const char* from, const char* from_end, const char*& from_next,
               wchar_t* to, wchar_t* to_end, wchar_t*& to_next) const override;
  result do_out(state_type& state, const wchar_t* from, const wchar_t* from_end,
                const wchar_t*& from_next, char* to, char* to_end, char*& to_next) const override;
  result do_unshift(state_type& state, char* to, char* to_end, char*& to_next) const override;
  int do_length(state_type& state, const char* from, const char* from_end,
                std::size_t max) const override;

 private:
  std::uint32_t source_code_page_;
  std::uint32_t target_code_page_;
};

// The UTF-8 converter: both code pages are 65001.
class CodeConverterUtf : public CodeConverterImpl {
 public:
  explicit CodeConverterUtf(std::size_t refs = 0) : CodeConverterImpl(refs, 65001, 65001) {}
};

std::string ToUtf8(const std::wstring& text);
std::wstring ToUtf16(const std::string& text);

}  // namespace utils::string

/*
 * Formats wide text by Microsoft's printf rules on top of glibc. The format is first rewritten to
 * glibc spelling, one conversion at a time, then printed into a growing memory stream under a
 * UTF-8 locale. Since a va_list carries no types, each rewritten conversion must read an argument
 * of the size the caller passed. A refused format and a failed print both give an empty string,
 * just like an empty result.
 */
#include "win/wide_printf.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "standins/utf8_locale.h"

namespace win {
namespace {

static_assert(sizeof(void*) == sizeof(std::size_t), "%p is printed through %zX");

bool is_flag(wchar_t c) { return c == L'-' || c == L'+' || c == L' ' || c == L'#' || c == L'0'; }
bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Microsoft length modifiers, as they stand in the format.
enum class Length { none, h, hh, l, ll, w, I, I32, I64, L, z, j, t };

// Moves `p` past the modifier, if there is one. Longer spellings are tried first; otherwise the
// second `h` of `hh` would be taken for the conversion.
Length read_length(const wchar_t*& p) {
  switch (*p) {
    case L'h':
      if (p[1] == L'h') return p += 2, Length::hh;
      return ++p, Length::h;
    case L'l':
      if (p[1] == L'l') return p += 2, Length::ll;
      return ++p, Length::l;
    case L'w': return ++p, Length::w;
    case L'L': return ++p, Length::L;
    case L'z': return ++p, Length::z;
    case L'j': return ++p, Length::j;
    case L't': return ++p, Length::t;
    case L'I':
      if (p[1] == L'6' && p[2] == L'4') return p += 3, Length::I64;
      if (p[1] == L'3' && p[2] == L'2') return p += 3, Length::I32;
      return ++p, Length::I;
    default: return Length::none;
  }
}

// The glibc length modifier for an integer conversion.
const wchar_t* integer_length(Length length) {
  // Microsoft's `long` has 32 bits but that of 64-bit Linux has 64, so `l` is dropped: %lx becomes
  // %x.
  switch (length) {
    case Length::h: return L"h";
    case Length::hh: return L"hh";
    case Length::ll:
    case Length::I64: return L"ll";
    case Length::I:
    case Length::z: return L"z";
    case Length::j: return L"j";
    case Length::t: return L"t";
    default: return L"";  // none, l, I32: 32 bits
  }
}

}  // namespace

std::optional<std::wstring> rewrite_ms_wide_format(const wchar_t* format) {
  if (format == nullptr) return std::nullopt;
  std::wstring out;
  for (const wchar_t* p = format; *p;) {
    if (*p != L'%') {
      out.push_back(*p++);
      continue;
    }
    const wchar_t* spec_start = p++;
    if (*p == L'%') {
      out.append(L"%%");
      ++p;
      continue;
    }
    while (is_flag(*p)) ++p;
    // A star is copied as it stands, and glibc takes its int argument while printing.
    if (*p == L'*') ++p;
    else while (is_digit(*p)) ++p;
    if (*p == L'.') {
      ++p;
      if (*p == L'*') ++p;
      else while (is_digit(*p)) ++p;
    }
    const std::wstring flags_width_precision(spec_start, p);
    const Length length = read_length(p);
    const wchar_t conversion = *p;
    // Refuses a format that ends inside a conversion, before the step below could pass the
    // terminator.
    if (conversion == L'\0') return std::nullopt;
    ++p;

    // Without a modifier, lower-case %s and %c take wide arguments and upper-case %S and %C narrow
    // ones, the Microsoft rule for wide formats. A modifier overrides the letter's case.
    const bool wide_modifier = length == Length::l || length == Length::w;
    const bool narrow_modifier = length == Length::h;
    out.append(flags_width_precision);
    switch (conversion) {
      case L's': out.append(narrow_modifier ? L"s" : L"ls"); break;
      case L'S': out.append(wide_modifier ? L"ls" : L"s"); break;
      case L'c': out.append(narrow_modifier ? L"c" : L"lc"); break;
      case L'C': out.append(wide_modifier ? L"lc" : L"c"); break;
      case L'd': case L'i': case L'u': case L'x': case L'X': case L'o':
        out.append(integer_length(length));
        out.push_back(conversion);
        break;
      case L'f': case L'F': case L'e': case L'E': case L'g': case L'G': case L'a': case L'A':
        if (length == Length::L) out.push_back(L'L');
        out.push_back(conversion);
        break;
      case L'p':
        // Takes back the flags and width appended above, so %-20p also prints 16 padded digits.
        out.resize(out.size() - flags_width_precision.size());
        out.append(L"%016zX");
        break;
      default:
        return std::nullopt;  // %n and unknown conversions are refused
    }
  }
  return out;
}

// Uses up `args`; a caller that needs them again must make a copy first.
std::wstring vswprintf_ms(const wchar_t* format, va_list args) {
  const auto rewritten = rewrite_ms_wide_format(format);
  if (!rewritten || rewritten->empty()) return {};

  wchar_t* buffer = nullptr;
  std::size_t size = 0;
  FILE* stream = open_wmemstream(&buffer, &size);
  if (stream == nullptr) return {};
  int written;
  {
    // glibc decodes narrow arguments by the current locale, so this must be in force during the
    // print.
    standins::ScopedUtf8Locale utf8;
    written = std::vfwprintf(stream, rewritten->c_str(), args);
  }
  // Closing flushes the stream and settles `buffer` and `size`, which may not be read before. The
  // buffer then has to be freed here, also when printing failed.
  std::fclose(stream);
  std::unique_ptr<wchar_t, decltype(&std::free)> owned(buffer, &std::free);
  if (written <= 0) return {};
  return std::wstring(buffer, size);
}

std::wstring swprintf_ms(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  auto result = vswprintf_ms(format, args);
  va_end(args);
  return result;
}

}  // namespace win

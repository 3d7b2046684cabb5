#include "foundation/strings/format.h"

#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "standins/utf8_locale.h"

namespace {

using utils::string::Format;

// What the C library's vsnprintf writes under the same UTF-8 locale; empty on an error.
std::string LibraryFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string LibraryFormat(const char* format, ...) {
  standins::ScopedUtf8Locale utf8;
  va_list args;
  va_start(args, format);
  va_list probe;
  va_copy(probe, args);
  // A null buffer of size 0 makes vsnprintf only measure. It uses up the list it is given, so it
  // gets a copy and `args` stays unread for the real pass.
  const int length = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  std::string text;
  // An error gives a negative length and leaves the text empty, which is also what Format returns
  // on an error, so failures compare equal.
  if (length > 0) {
    text.assign(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(args);
  return text;
}

// The arguments are evaluated twice, once for each formatter, so they must have no side effects.
#define EXPECT_AS_LIBRARY(...) EXPECT_EQ(Format(__VA_ARGS__), LibraryFormat(__VA_ARGS__)) << #__VA_ARGS__

TEST(Format, WritesWhatTheCLibraryWrites) {
  // Conversions written directly, at the edges of their types.
  EXPECT_AS_LIBRARY("%d|%i|%u|%x|%X|%o", 0, -1, 4294967295u, 255u, 0xABCu, 8u);
  // LLONG_MIN has no positive counterpart in long long, so its digits have to come from an
  // unsigned negation.
  EXPECT_AS_LIBRARY("%d %ld %lld %lu %llu %llx", INT_MIN, LONG_MIN, LLONG_MIN, ULONG_MAX, ULLONG_MAX,
                    ULLONG_MAX);
  // The values are cut to the named type: 300 becomes 44 as a signed char, 70000 becomes 4464 as a
  // short, and 65537 becomes 1.
  EXPECT_AS_LIBRARY("%hhd %hd %hhu %hu %hhx", 300, 70000, 511u, 65537u, 0x1FFu);
  EXPECT_AS_LIBRARY("%zd %zu %zx %jd %ju %td %qd", static_cast<ssize_t>(-5), static_cast<std::size_t>(-1),
                    std::size_t{4096}, INTMAX_MIN, UINTMAX_MAX, std::ptrdiff_t{-7}, -3LL);
  // The 0 puts a NUL byte inside the text, and 0x1C1 is cut to the byte 0xC1.
  EXPECT_AS_LIBRARY("[%c][%c][%c]", 'A', 0, 0x1C1);
  int local = 0;
  EXPECT_AS_LIBRARY("%p %p", static_cast<void*>(nullptr), static_cast<void*>(&local));
  EXPECT_AS_LIBRARY("%.10s|%.2s|%.0s|%.s", "abc", "abcdef", "abc", "abc");
  EXPECT_AS_LIBRARY("%%|100%%|%s%%", "x");
  // Wide text: one to four bytes, the C library's five- and six-byte forms, and the errors.
  EXPECT_AS_LIBRARY("%ls|%S|%ls", L"", L"\u00e9\u4e2d", L"\U0001F600");
  EXPECT_AS_LIBRARY("%lc%C%lc", static_cast<wint_t>(L'\u00e9'), static_cast<wint_t>(0x10FFFF),
                    static_cast<wint_t>(0));
  // Values on both sides of each change in encoded length, plus the edges of the surrogate range.
  // Surrogates and values above 0x7FFFFFFF fail, so both sides are empty there.
  for (const std::uint32_t code :
       {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xD800u, 0xDFFFu, 0xE000u, 0xFFFFu, 0x10000u, 0x110000u,
        0x1FFFFFu, 0x200000u, 0x3FFFFFFu, 0x4000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    const wchar_t wide[] = {L'<', static_cast<wchar_t>(code), L'>', 0};
    EXPECT_AS_LIBRARY("%ls", wide);
    EXPECT_AS_LIBRARY("[%lc]", static_cast<wint_t>(code));
  }
  // Conversions handed on to the C library one by one, between direct ones.
  EXPECT_AS_LIBRARY("%5s|%-5s|%05d|%+d|% d|%#x|%#o|%.3d|%8.3x", "ab", "ab", -42, 7, 7, 255u, 8u, 5, 0xFu);
  // %Lf must take a long double and the others a double; reading the wrong type would also upset
  // the arguments after it.
  EXPECT_AS_LIBRARY("%'d %10.3f %e %g %a %Lf %lf", 1234567, 3.14159, 1e-10, 0.5, 1.0, 2.5L, 0.25);
  // Each '*' takes its int before the value itself, so 8, 2, 3.14159 prints 3.14 in a field of 8.
  // The negative width -6 means left-justified in 6.
  EXPECT_AS_LIBRARY("%*d|%-*d|%.*s|%*.*f|%*s", 5, 42, 5, 42, 3, "abcdef", 8, 2, 3.14159, -6, "ab");
  EXPECT_AS_LIBRARY("%5ls|%.3ls|%-4lc|%10p|%5c", L"\u00e9", L"\u00e9\u00e9", static_cast<wint_t>(L'x'),
                    static_cast<void*>(nullptr), 'c');
  EXPECT_AS_LIBRARY("%5hhd %-6hu %08lx %+lld %#zx", 300, 65537u, 0xABCUL, 5LL, std::size_t{255});
  // Whole texts the C library writes: positional arguments, unknown and unfinished conversions.
  EXPECT_AS_LIBRARY("%2$s %1$s %2$s", "b", "a");
  EXPECT_AS_LIBRARY("%1$*2$d|", 42, 6);
}

// Texts the compiler rightly warns about, which must still come out as the C library writes them.
TEST(Format, DubiousTextsComeOutAsTheCLibraryWritesThem) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"
  const char* no_text = nullptr;
  const wchar_t* no_wide_text = nullptr;
  // With a precision, a null %s is left to snprintf, since glibc writes (null) only when the
  // precision has room for all six characters.
  EXPECT_AS_LIBRARY("%s|%.3s|%.6s|%8s|%ls|%.2ls", no_text, no_text, no_text, no_text, no_wide_text,
                    no_wide_text);
  EXPECT_AS_LIBRARY("%.1c|%.2lc", 'c', static_cast<wint_t>(L'x'));
  // The run of zeros makes the conversion too long to hand on alone, so the whole text is
  // formatted again, including the %s already written.
  EXPECT_AS_LIBRARY("%s|%-000000000000000000000000000000000000000000000000000000000000000000008d|", "x", 5);
  EXPECT_AS_LIBRARY("[%y] %d", 5);
  // The 5 has been read by the time the unfinished % is met; the library pass sees it again
  // because it starts from the untouched `args`.
  EXPECT_AS_LIBRARY("%d then %", 5);
  EXPECT_AS_LIBRARY("%5%|%d", 5);
  // %m reads errno instead of an argument, so errno must survive until vsnprintf runs.
  errno = ENOENT;
  EXPECT_EQ(Format("%d: %m", 2), "2: No such file or directory");
#pragma GCC diagnostic pop
}

TEST(Format, FormatsNarrowAndWideArguments) {
  EXPECT_EQ(Format("%s=%d", "count", 42), "count=42");
  EXPECT_EQ(Format("%ls", L"\u00e9"), "\xC3\xA9");
  EXPECT_EQ(Format("%S|%ls", L"\u4e2d", L"\U0001F600"), "\xE4\xB8\xAD|\xF0\x9F\x98\x80");
  EXPECT_EQ(Format("%s", "\xC3\xA9 bytes as they are \xFF"), "\xC3\xA9 bytes as they are \xFF");
}

TEST(Format, WideArgumentsAreUtf8WhateverTheGlobalLocale) {
  // Copied into a string because a later setlocale call may overwrite the text it returned.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(Format("[%ls]", L"caf\u00e9"), "[caf\xC3\xA9]");
  std::setlocale(LC_ALL, previous.c_str());
}

TEST(Format, EmptyAndFailedFormattingGiveEmptyText) {
  EXPECT_EQ(Format("%s", ""), "");
  // A lone surrogate cannot be encoded: the formatting error gives an empty result.
  const wchar_t lone_surrogate[] = {static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(Format("x%lsy", lone_surrogate), "");
}

TEST(Format, LongTextsAreFormattedWhole) {
  // The brackets add two characters and the 512-byte stack buffer keeps one free: 509 gives 511
  // and still fits, 510 gives 512 and spills.
  for (std::size_t size : {508u, 509u, 510u, 511u, 512u, 513u, 5000u}) {
    const std::string long_text(size, 'x');
    EXPECT_EQ(Format("<%s>", long_text.c_str()), "<" + long_text + ">") << size;
    EXPECT_AS_LIBRARY("%s|%d|%600s|%ls", long_text.c_str(), 12345, "right", L"\u00e9 end");
  }
  const std::wstring wide(3000, L'\u00e9');
  EXPECT_EQ(Format("%ls", wide.c_str()).size(), 6000u);
  // A field of 10000 is far beyond the 128-byte buffer for a single conversion, so snprintf has to
  // run a second time into a longer string.
  EXPECT_AS_LIBRARY("%10000d|%ls", 7, wide.c_str());
  // An error after the text has spilled past the stack buffer still gives empty text.
  const wchar_t lone_surrogate[] = {static_cast<wchar_t>(0xDC00), 0};
  // FormatV returns `overflow` whenever it is not empty, so the error path must clear the 2000
  // characters already there.
  EXPECT_EQ(Format("%s%ls", std::string(2000, 'y').c_str(), lone_surrogate), "");
}

std::string_view FormatInto(std::span<char> buffer, std::string& overflow, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
std::string_view FormatInto(std::span<char> buffer, std::string& overflow, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const auto text = utils::string::FormatVTo(buffer, overflow, format, args);
  va_end(args);
  return text;
}

TEST(Format, FormatVToKeepsShortTextsInTheCallersBuffer) {
  char buffer[16];
  std::string overflow;
  const std::string_view short_text = FormatInto(buffer, overflow, "%s=%d", "k", 15);
  EXPECT_EQ(short_text, "k=15");
  EXPECT_EQ(short_text.data(), buffer);
  EXPECT_TRUE(overflow.empty());
  // The first argument's 15 characters just fit in 16 bytes; " and " does not, so what was written
  // moves to `overflow` and the rest follows it.
  const std::string_view long_text = FormatInto(buffer, overflow, "%s and %ls", "fifteen bytes..", L"more");
  EXPECT_EQ(long_text, "fifteen bytes.. and more");
  EXPECT_EQ(long_text.data(), overflow.data());
}

}  // namespace

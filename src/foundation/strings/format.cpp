#include "foundation/strings/format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>

#include "standins/utf8_locale.h"

// The formatter writes the common conversions itself, in one pass: glibc's vsnprintf spends
// most of a typical log text's time setting up its string stream and copying byte by byte.
// Whatever it does not write itself it hands to the C library, so every text comes out exactly
// as vsnprintf writes it under the UTF-8 locale:
//   - %d %i %u %o %x %X %c %p %s %% with no flags, width or precision (and %s with a precision),
//     %ls %S %lc %C likewise: written here;
//   - the same with flags, width or precision, and the floating-point conversions: that one
//     conversion goes to snprintf, with the argument this code has taken;
//   - positional arguments ("%2$s"), %n, %m and anything unknown: the whole text goes to
//     vsnprintf, from a copy of the arguments taken before the first was read.

namespace utils::string {
namespace {

// Typical log texts are well below this; they are formatted once, straight into the stack.
constexpr int kStackBufferSize = 512;

// Where the text goes: the caller's buffer while it fits there (with room for a terminating
// zero, as vsnprintf would need), then all of it into `overflow`.
class Output {
 public:
  Output(std::span<char> buffer, std::string& overflow) : buffer_(buffer), overflow_(overflow) {}

  void append(const char* data, std::size_t size) {
    if (!spilled_) {
      if (used_ + size < buffer_.size()) {
        std::memcpy(buffer_.data() + used_, data, size);
        used_ += size;
        return;
      }
      overflow_.assign(buffer_.data(), used_);
      spilled_ = true;
    }
    overflow_.append(data, size);
  }

  void put(char c) { append(&c, 1); }

  std::string_view text() const {
    return spilled_ ? std::string_view(overflow_) : std::string_view(buffer_.data(), used_);
  }

 private:
  std::span<char> buffer_;
  std::string& overflow_;
  std::size_t used_ = 0;
  bool spilled_ = false;
};

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kLongDouble, kMax, kSize, kPtrdiff };

// One conversion, from its '%' to its conversion character.
struct Directive {
  const char* start = nullptr;  // the '%'
  const char* end = nullptr;    // one past the conversion character
  bool plain = true;            // no flags or width, no '*' precision
  bool has_precision = false;
  int precision = 0;
  int stars[2] = {0, 0};  // the values of '*' width and precision, in order
  int star_count = 0;
  Length length = Length::kNone;
  char conversion = 0;
};

enum class DirectiveRead { kOk, kWholeFallback };

// The longest conversion handed to snprintf on its own, with its terminating zero.
constexpr std::ptrdiff_t kLongestDirective = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the conversion that starts after `directive.start`; '*' arguments are taken from `args`.
DirectiveRead parse_directive(const char*& p, Directive& directive, va_list& args) {
  while (*p != '\0' && std::strchr("-+ #0'I", *p) != nullptr) {
    directive.plain = false;
    ++p;
  }
  if (*p == '*') {
    directive.plain = false;
    ++p;
    if (is_digit(*p)) return DirectiveRead::kWholeFallback;  // "*2$"
    directive.stars[directive.star_count++] = va_arg(args, int);
  } else {
    while (is_digit(*p)) {
      directive.plain = false;
      ++p;
    }
    if (*p == '$') return DirectiveRead::kWholeFallback;
  }
  if (*p == '.') {
    directive.has_precision = true;
    ++p;
    if (*p == '*') {
      ++p;
      if (is_digit(*p)) return DirectiveRead::kWholeFallback;
      directive.plain = false;
      directive.stars[directive.star_count++] = va_arg(args, int);
    } else {
      int precision = 0;
      while (is_digit(*p)) {
        if (precision > 100000000) return DirectiveRead::kWholeFallback;
        precision = precision * 10 + (*p++ - '0');
      }
      directive.precision = precision;
    }
  }
  switch (*p) {
    case 'h':
      ++p;
      directive.length = *p == 'h' ? (++p, Length::kChar) : Length::kShort;
      break;
    case 'l':
      ++p;
      directive.length = *p == 'l' ? (++p, Length::kLongLong) : Length::kLong;
      break;
    case 'q':
      ++p;
      directive.length = Length::kLongLong;
      break;
    case 'L':
      ++p;
      directive.length = Length::kLongDouble;
      break;
    case 'j':
      ++p;
      directive.length = Length::kMax;
      break;
    case 'z':
    case 'Z':
      ++p;
      directive.length = Length::kSize;
      break;
    case 't':
      ++p;
      directive.length = Length::kPtrdiff;
      break;
    default:
      break;
  }
  directive.conversion = *p;
  if (directive.conversion == '\0') return DirectiveRead::kWholeFallback;
  ++p;
  directive.end = p;
  // A conversion longer than any real one (runs of flags or zeros) is left to vsnprintf whole.
  if (directive.end - directive.start >= kLongestDirective) return DirectiveRead::kWholeFallback;
  return DirectiveRead::kOk;
}

long long take_signed(va_list& args, Length length) {
  switch (length) {
    case Length::kChar:
      return static_cast<signed char>(va_arg(args, int));
    case Length::kShort:
      return static_cast<short>(va_arg(args, int));
    case Length::kLong:
      return va_arg(args, long);
    case Length::kLongLong:
    case Length::kLongDouble:  // "%Ld" is "%lld" to glibc
      return va_arg(args, long long);
    case Length::kMax:
      return va_arg(args, std::intmax_t);
    case Length::kSize:
      return va_arg(args, ssize_t);
    case Length::kPtrdiff:
      return va_arg(args, std::ptrdiff_t);
    case Length::kNone:
      break;
  }
  return va_arg(args, int);
}

unsigned long long take_unsigned(va_list& args, Length length) {
  switch (length) {
    case Length::kChar:
      return static_cast<unsigned char>(va_arg(args, unsigned));
    case Length::kShort:
      return static_cast<unsigned short>(va_arg(args, unsigned));
    case Length::kLong:
      return va_arg(args, unsigned long);
    case Length::kLongLong:
    case Length::kLongDouble:
      return va_arg(args, unsigned long long);
    case Length::kMax:
      return va_arg(args, std::uintmax_t);
    case Length::kSize:
      return va_arg(args, std::size_t);
    case Length::kPtrdiff:
      return static_cast<unsigned long long>(va_arg(args, std::ptrdiff_t));
    case Length::kNone:
      break;
  }
  return va_arg(args, unsigned);
}

void write_unsigned(Output& out, unsigned long long value, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  do {
    *--p = digits[value % base];
    value /= base;
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

void write_signed(Output& out, long long value) {
  if (value < 0) {
    out.put('-');
    write_unsigned(out, 0ULL - static_cast<unsigned long long>(value), 10, false);
  } else {
    write_unsigned(out, static_cast<unsigned long long>(value), 10, false);
  }
}

// UTF-8 as the C library writes it: up to 0x7FFFFFFF (with the five- and six-byte forms above
// Unicode's range); surrogates and larger values are errors. Writes at most 6 bytes at `to` and
// returns how many, 0 on an error.
std::size_t encode_utf8(std::uint32_t c, char* to) {
  if (c < 0x80) {
    *to = static_cast<char>(c);
    return 1;
  }
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x7FFFFFFF) return 0;
  std::size_t count;
  if (c < 0x800)
    count = 2;
  else if (c < 0x10000)
    count = 3;
  else if (c < 0x200000)
    count = 4;
  else if (c < 0x4000000)
    count = 5;
  else
    count = 6;
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  for (std::size_t i = count - 1; i > 0; --i) {
    to[i] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  to[0] = static_cast<char>(kLead[count] | c);
  return count;
}

bool write_utf8(Output& out, std::uint32_t c) {
  char bytes[6];
  const std::size_t count = encode_utf8(c, bytes);
  out.append(bytes, count);
  return count != 0;
}

// Converted a piece at a time, so that the output is not asked for each character.
bool write_wide(Output& out, const wchar_t* text) {
  if (text == nullptr) {
    out.append("(null)", 6);
    return true;
  }
  char piece[256];
  std::size_t used = 0;
  for (; *text != L'\0'; ++text) {
    if (used > sizeof piece - 6) {
      out.append(piece, used);
      used = 0;
    }
    const std::size_t count = encode_utf8(static_cast<std::uint32_t>(*text), piece + used);
    if (count == 0) return false;
    used += count;
  }
  out.append(piece, used);
  return true;
}

// One conversion through snprintf, with its '*' values and the argument already taken.
class DirectiveFallback {
 public:
  DirectiveFallback(Output& out, const Directive& directive,
                    std::optional<standins::ScopedUtf8Locale>& locale)
      : out_(out), directive_(directive), locale_(locale) {}

  template <typename T>
  bool write(T value) {
    const std::size_t size = static_cast<std::size_t>(directive_.end - directive_.start);
    char format[kLongestDirective];
    std::memcpy(format, directive_.start, size);
    format[size] = '\0';
    if (!locale_) locale_.emplace();
    char text[128];
    int length = print(text, sizeof text, format, value);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < sizeof text) {
      out_.append(text, static_cast<std::size_t>(length));
      return true;
    }
    std::string longer(static_cast<std::size_t>(length) + 1, '\0');
    if (print(longer.data(), longer.size(), format, value) != length) return false;
    out_.append(longer.data(), static_cast<std::size_t>(length));
    return true;
  }

 private:
  template <typename T>
  int print(char* text, std::size_t size, const char* format, T value) const {
    switch (directive_.star_count) {
      case 0:
        return std::snprintf(text, size, format, value);
      case 1:
        return std::snprintf(text, size, format, directive_.stars[0], value);
      default:
        return std::snprintf(text, size, format, directive_.stars[0], directive_.stars[1], value);
    }
  }

  Output& out_;
  const Directive& directive_;
  std::optional<standins::ScopedUtf8Locale>& locale_;
};

enum class Written { kDone, kError, kWholeFallback };

Written write_integer(Output& out, const Directive& directive, va_list& args, DirectiveFallback& fallback) {
  const bool is_signed = directive.conversion == 'd' || directive.conversion == 'i';
  if (!directive.plain || directive.has_precision) {
    // The argument is passed on as the type the length modifier names.
    switch (directive.length) {
      case Length::kNone:
      case Length::kChar:
      case Length::kShort:
        return (is_signed ? fallback.write(va_arg(args, int)) : fallback.write(va_arg(args, unsigned)))
                   ? Written::kDone
                   : Written::kError;
      case Length::kLong:
        return (is_signed ? fallback.write(va_arg(args, long)) : fallback.write(va_arg(args, unsigned long)))
                   ? Written::kDone
                   : Written::kError;
      default:
        static_assert(sizeof(long long) == sizeof(std::intmax_t) &&
                      sizeof(long long) == sizeof(std::size_t) &&
                      sizeof(long long) == sizeof(std::ptrdiff_t));
        return (is_signed ? fallback.write(take_signed(args, directive.length))
                          : fallback.write(take_unsigned(args, directive.length)))
                   ? Written::kDone
                   : Written::kError;
    }
  }
  switch (directive.conversion) {
    case 'd':
    case 'i':
      write_signed(out, take_signed(args, directive.length));
      break;
    case 'u':
      write_unsigned(out, take_unsigned(args, directive.length), 10, false);
      break;
    case 'o':
      write_unsigned(out, take_unsigned(args, directive.length), 8, false);
      break;
    case 'x':
      write_unsigned(out, take_unsigned(args, directive.length), 16, false);
      break;
    default:  // 'X'
      write_unsigned(out, take_unsigned(args, directive.length), 16, true);
      break;
  }
  return Written::kDone;
}

Written write_conversion(Output& out, const Directive& directive, va_list& args,
                         DirectiveFallback& fallback) {
  const auto done = [](bool ok) { return ok ? Written::kDone : Written::kError; };
  const bool wide = directive.length == Length::kLong;
  const bool text_length = directive.length == Length::kNone || wide;  // what %s and %c know
  switch (directive.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      return write_integer(out, directive, args, fallback);
    case 's':
    case 'S': {
      if (!text_length) return Written::kWholeFallback;
      if (wide || directive.conversion == 'S') {
        const auto* text = va_arg(args, const wchar_t*);
        if (!directive.plain || directive.has_precision) return done(fallback.write(text));
        return done(write_wide(out, text));
      }
      const auto* text = va_arg(args, const char*);
      if (!directive.plain || (directive.has_precision && text == nullptr)) return done(fallback.write(text));
      if (text == nullptr) {
        out.append("(null)", 6);
      } else {
        out.append(text, directive.has_precision
                             ? strnlen(text, static_cast<std::size_t>(directive.precision))
                             : std::strlen(text));
      }
      return Written::kDone;
    }
    case 'c':
    case 'C': {
      if (!text_length) return Written::kWholeFallback;
      if (wide || directive.conversion == 'C') {
        const auto c = va_arg(args, wint_t);
        if (!directive.plain || directive.has_precision) return done(fallback.write(c));
        return done(write_utf8(out, static_cast<std::uint32_t>(c)));
      }
      const int c = va_arg(args, int);
      if (!directive.plain || directive.has_precision) return done(fallback.write(c));
      out.put(static_cast<char>(static_cast<unsigned char>(c)));
      return Written::kDone;
    }
    case 'p': {
      const void* pointer = va_arg(args, const void*);
      if (!directive.plain || directive.has_precision || directive.length != Length::kNone)
        return done(fallback.write(pointer));
      if (pointer == nullptr) {
        out.append("(nil)", 5);
      } else {
        out.append("0x", 2);
        write_unsigned(out, reinterpret_cast<std::uintptr_t>(pointer), 16, false);
      }
      return Written::kDone;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (directive.length == Length::kLongDouble) return done(fallback.write(va_arg(args, long double)));
      return done(fallback.write(va_arg(args, double)));
    case '%':
      if (!directive.plain || directive.has_precision || directive.length != Length::kNone)
        return Written::kWholeFallback;
      out.put('%');
      return Written::kDone;
    default:  // %n, %m and anything the C library may know better
      return Written::kWholeFallback;
  }
}

// The whole text through vsnprintf, under the UTF-8 locale.
std::string_view format_whole(std::span<char> buffer, std::string& overflow, const char* format,
                              va_list args) {
  standins::ScopedUtf8Locale utf8;
  va_list probe_args;
  va_copy(probe_args, args);
  const int length = std::vsnprintf(buffer.data(), buffer.size(), format, probe_args);
  va_end(probe_args);
  if (length < 1) return {};
  if (static_cast<std::size_t>(length) < buffer.size()) return {buffer.data(), static_cast<std::size_t>(length)};

  // Longer texts: format again into `overflow`, sized exactly once.
  overflow.assign(static_cast<std::size_t>(length) + 1, '\0');
  va_list format_args;
  va_copy(format_args, args);
  const int written = std::vsnprintf(overflow.data(), overflow.size(), format, format_args);
  va_end(format_args);
  if (written != length) {
    overflow.clear();
    return {};
  }
  overflow.resize(static_cast<std::size_t>(length));
  return overflow;
}

}  // namespace

std::string_view FormatVTo(std::span<char> buffer, std::string& overflow, const char* format, va_list args) {
  if (format == nullptr) return {};
  Output out(buffer, overflow);
  std::optional<standins::ScopedUtf8Locale> locale;  // installed for the first conversion handed on
  va_list taken;
  va_copy(taken, args);
  Written result = Written::kDone;
  const char* p = format;
  while (result == Written::kDone) {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.append(p, std::strlen(p));
      break;
    }
    out.append(p, static_cast<std::size_t>(percent - p));
    p = percent + 1;
    Directive directive;
    directive.start = percent;
    if (parse_directive(p, directive, taken) == DirectiveRead::kWholeFallback) {
      result = Written::kWholeFallback;
      break;
    }
    DirectiveFallback fallback(out, directive, locale);
    result = write_conversion(out, directive, taken, fallback);
  }
  va_end(taken);
  if (result == Written::kWholeFallback) {
    locale.reset();
    overflow.clear();
    return format_whole(buffer, overflow, format, args);
  }
  if (result == Written::kError) {
    overflow.clear();
    return {};
  }
  return out.text();
}

std::string FormatV(const char* format, va_list args) {
  char stack_buffer[kStackBufferSize];
  std::string overflow;
  const std::string_view text = FormatVTo(stack_buffer, overflow, format, args);
  if (!overflow.empty()) return overflow;
  return std::string(text);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = FormatV(format, args);
  va_end(args);
  return result;
}

}  // namespace utils::string

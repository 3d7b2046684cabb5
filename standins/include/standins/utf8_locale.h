#pragma once
// The process's UTF-8 character-type locale, created once and never freed. Formatting code
// installs it on the calling thread for the span of one call, so "%ls" arguments come out as
// UTF-8 whatever the process's global locale is.

#include <clocale>

namespace standins {

locale_t utf8_locale() noexcept;

// Installs the UTF-8 locale on the current thread for the lifetime of the guard.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() noexcept : previous_(uselocale(utf8_locale())) {}
  ~ScopedUtf8Locale() { uselocale(previous_); }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t previous_;
};

}  // namespace standins

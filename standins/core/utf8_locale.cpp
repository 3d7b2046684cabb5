#include "standins/utf8_locale.h"

#include <cstdlib>

namespace standins {

locale_t utf8_locale() noexcept {
  // C.UTF-8 is built into glibc 2.35+ and shipped by Debian's libc-bin, so it always exists.
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (made == static_cast<locale_t>(nullptr)) std::abort();
    return made;
  }();
  return locale;
}

// Create the locale before main, so that no thread races its first use.
[[maybe_unused]] static const locale_t g_created_at_start = utf8_locale();

}  // namespace standins

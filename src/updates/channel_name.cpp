/*
 * Stops at the first character that is not allowed; inner blanks count, so "beta_2" passes and
 * "beta 2" does not.
 */
#include "updates/channel_name.h"

#include "foundation/strings/string_utils.h"

namespace norv::updates {

bool is_valid_channel_name(const std::string& name) {
  const std::string trimmed = utils::string::Trim(name);
  for (const char c : trimmed) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace norv::updates

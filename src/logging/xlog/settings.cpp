/*
 * Holds the process-wide logging settings, fills them from the registry and applies the tag
 * filter. The two read functions each open the key for the executable's name, overwrite what they
 * find and close it again, so defaults survive a missing key or value. The tag sets have no lock
 * of their own and must be filled before other threads read them.
 */
#include "logging/xlog/settings.h"

#include <cstring>

#include "logging/xlog/process_info.h"
#include "standins/utf.h"
#include "win/registry.h"

namespace xlog {

Settings& settings() {
  static auto* const instance = new Settings;  // never destroyed: logging runs until process exit
  return *instance;
}

void Settings::reset() {
  logging = kDefaultEnabled;
  loggingoutput = kDefaultOutput;
  logginglevel = kDefaultLevel;
  logTagLevel = kDefaultTagLevel;
  fileLevel = kDefaultFileLevel;
  exclusiveTags = 1;
  plusTags.clear();
  minusTags.clear();
}

// Tokens take effect from left to right and add to the sets already there; only "-*" empties them,
// and later tokens can fill them again.
void Settings::apply_log_tags(std::string_view text) {
  // Splitting at each blank always gives at least one token, possibly empty.
  exclusiveTags = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(' ', start);
    const std::string token(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (token == "-*") {
      exclusiveTags = 1;
      plusTags.clear();
      minusTags.clear();
    } else if (!token.empty() && token[0] == '+') {
      plusTags.insert(token.substr(1));
      // Erasing from the other set keeps a tag in at most one of them, with the last token
      // deciding.
      minusTags.erase(token.substr(1));
    } else if (!token.empty() && token[0] == '-') {
      minusTags.insert(token.substr(1));
      plusTags.erase(token.substr(1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

bool Settings::console_allows(std::string_view tag, std::uint32_t level) const {
  // Messages at or below the logging level pass whatever their tag; the sets filter only the more
  // detailed ones.
  if (tag.empty() || level <= logginglevel.load()) return true;
  if (minusTags.find(tag) != minusTags.end()) return false;
  // With exclusive tags on, a tag needs a place in the plus set; otherwise it is enough not to be
  // in the minus set.
  return !(exclusiveTags.load() != 0 && plusTags.find(tag) == plusTags.end());
}

std::string Settings::tags_text() const {
  std::string text;
  if (exclusiveTags.load() != 0) text += " -*";
  for (const auto& tag : plusTags) text += " +" + tag;
  for (const auto& tag : minusTags) text += " -" + tag;
  return text;
}

const std::wstring& settings_key() {
  // Never destroyed, like the settings: xlog may log during process exit.
  static const auto* const key = new std::wstring([] {
    const std::string path = executable_path();
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return L"SOFTWARE\\Norrvale\\xLog\\xlog\\" + standins::utf::to_wide(name).value_or(L"");
  }());
  return *key;
}

namespace {

// Owns the open key for the length of one read. If opening fails the handle stays null, and both
// read methods then leave their target alone.
class SettingsKey {
 public:
  SettingsKey() {
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, settings_key().c_str(), 0, win::KEY_READ, &key_) !=
        win::ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~SettingsKey() {
    if (key_) win::RegCloseKey(key_);
  }
  // A copy would close the same handle twice.
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;

  // Four bytes of the value, whatever its type.
  void read_dword(const wchar_t* name, std::atomic<std::uint32_t>& target) const {
    win::BYTE data[4];
    win::DWORD size = sizeof data;
    // The size must come back as exactly four, so a shorter value is ignored instead of being read
    // with leftover bytes.
    if (key_ && win::RegQueryValueExW(key_, name, nullptr, nullptr, data, &size) == win::ERROR_SUCCESS &&
        size == sizeof data) {
      std::uint32_t value;
      std::memcpy(&value, data, sizeof value);
      target = value;
    }
  }

  bool read_text(const wchar_t* name, std::string& text) const {
    // The query may fill 1024 bytes, or 512 UTF-16 units; the extra zeroed element ends the text
    // even if the stored value has no terminator.
    wchar_t data[512 + 1] = {};
    win::DWORD size = 1024;  // bytes of UTF-16
    if (!key_ || win::RegQueryValueExW(key_, name, nullptr, nullptr, data, &size) != win::ERROR_SUCCESS)
      return false;
    const auto utf8 = standins::utf::to_utf8(std::wstring(data));
    if (!utf8) return false;
    text = *utf8;
    return true;
  }

 private:
  win::HKEY key_ = nullptr;
};

}  // namespace

void read_main_settings(Settings& target) {
  const SettingsKey key;
  key.read_dword(L"logging", target.logging);
  // Brings other non-zero values to 1, so the setting holds just 0 or 1.
  if (target.logging.load() != 0) target.logging = 1;
  key.read_dword(L"logginglevel", target.logginglevel);
  key.read_dword(L"loggingoutput", target.loggingoutput);
}

void read_tag_settings(Settings& target) {
  const SettingsKey key;
  key.read_dword(L"logTagLevel", target.logTagLevel);
  std::string tags;
  // Without a readable "LogTags" the sets and the exclusive flag keep their values, whereas an
  // empty text would still clear the flag.
  if (key.read_text(L"LogTags", tags)) target.apply_log_tags(tags);
}

}  // namespace xlog

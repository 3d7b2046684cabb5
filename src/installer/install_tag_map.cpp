#include "installer/install_tag_map.h"

#include <cstdio>

#include "logging/log.h"
#include "platform/paths/paths.h"
#include "platform/paths/placeholders.h"
#include "platform/platform_utils.h"
#include "standins/path_text.h"

namespace norv::installer {
namespace {

// A double quote ends an argument on the Windows command line and a control character forges
// log lines or splits a command; a tag text with either is not used. C1 controls arrive as
// U+0080..U+009F, two bytes in UTF-8.
bool is_safe_tag_text(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '"') return false;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// A text that could form a placeholder with the manifest text around it, or climb out of the
// folder that the manifest puts it below ("{app}\x" with "..\..\Users").
bool holds_brace_or_parent_element(const std::string& text) {
  return text.find_first_of("{}") != std::string::npos || holds_parent_element(text);
}

// A key as the log shows it: printable ASCII as it is, any other byte (and "\") as \xNN, at most
// kMaxShownKey bytes, so that a key from a request neither forges nor floods log lines.
constexpr std::size_t kMaxShownKey = 256;

std::string shown_key(const std::string& key) {
  std::string shown;
  for (std::size_t i = 0; i < key.size() && i < kMaxShownKey; ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown.push_back(static_cast<char>(byte));
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown.append(escaped);
    }
  }
  if (key.size() > kMaxShownKey) shown.append("...");
  return shown;
}

// A caller's absolute native path in the letter case the file calls open it in:
// "<root>/ProgramData/kept" names the folder "<root>/ProgramData/Kept" when that is the one there.
// Taken once, here, so that the files step, the recorded and started commands, the services, the
// library registration and the review before the first step all use one spelling, and no second
// folder "kept" is made beside "Kept". Windows text ("C:\x") is resolved where it is expanded
// into a path; a word or a relative path stays as written.
std::string spelled_as_opened(const std::string& text) {
  if (text.empty() || text.front() != '/') return text;
  return standins::path::resolve_case(text).string();
}

}  // namespace

install_tags build_install_tag_map(const tag_map& custom_tags) {
  install_tags result{norv::paths::placeholder_map(), {}};
  tag_map& tags = result.map;
  const tag_map built_in = tags;
  const auto is_reserved = [&](const std::string& key) {
    return built_in.count(key) > 0 || key == "{depot}" || key == kInstallerLogTag || key == kInstallTimeTag;
  };
  for (const auto& [key, text] : custom_tags) {
    if (!norv::paths::is_placeholder_key(key)) {
      NORV_LOG_WARN("Ignoring custom tag %s: it is not one whole placeholder\n", shown_key(key).c_str());
      continue;
    }
    if (is_reserved(key)) {
      NORV_LOG_WARN("Ignoring custom tag %s: it would replace one of the installer's own placeholders\n",
                    key.c_str());
      continue;
    }
    if (!is_safe_tag_text(text)) {
      NORV_LOG_WARN("Ignoring custom tag %s: its text holds a quote or a control character\n", key.c_str());
      continue;
    }
    if (holds_brace_or_parent_element(text)) {
      NORV_LOG_WARN("Ignoring custom tag %s: its text holds a brace or a \"..\" path element\n", key.c_str());
      continue;
    }
    tags.emplace(key, spelled_as_opened(text));
    result.from_caller.insert(key);
  }
  tags.emplace(kInstallerLogTag, norv::paths::installer_logs_dir());
  tags.emplace(kInstallTimeTag, norv::util::platform::utc_timestamp());
  return result;
}

}  // namespace norv::installer

#include "installer/install_tag_map.h"

#include "logging/log.h"
#include "platform/paths/paths.h"
#include "platform/paths/placeholders.h"
#include "platform/platform_utils.h"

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

}  // namespace

tag_map build_install_tag_map(const tag_map& custom_tags) {
  tag_map tags = norv::paths::placeholder_map();
  const tag_map built_in = tags;
  const auto is_reserved = [&](const std::string& key) {
    return built_in.count(key) > 0 || key == "{depot}" || key == kInstallerLogTag || key == kInstallTimeTag;
  };
  for (const auto& [key, text] : custom_tags) {
    if (is_reserved(key)) {
      NORV_LOG_WARN("Ignoring custom tag %s: it would replace one of the installer's own placeholders\n",
                    key.c_str());
      continue;
    }
    if (!is_safe_tag_text(text)) {
      NORV_LOG_WARN("Ignoring custom tag %s: its text holds a quote or a control character\n", key.c_str());
      continue;
    }
    tags.emplace(key, text);
  }
  tags.emplace(kInstallerLogTag, norv::paths::installer_logs_dir());
  tags.emplace(kInstallTimeTag, norv::util::platform::utc_timestamp());
  return tags;
}

}  // namespace norv::installer

/*
 * Chooses the root by walking a fixed table, so table order, not position in the text, decides
 * when several names occur; the subkey is cut separately, at the first backslash of the whole
 * text.
 */
#include "platform/registry/registry_roots.h"

namespace norv::platform::registry_detail {
namespace {

struct Root {
  const char* name;
  win::HKEY key;
};

const Root* roots() {
  static const Root table[] = {
      {"HKEY_LOCAL_MACHINE", win::HKEY_LOCAL_MACHINE},
      {"HKEY_CURRENT_USER", win::HKEY_CURRENT_USER},
      {"HKEY_CLASSES_ROOT", win::HKEY_CLASSES_ROOT},
      {"HKEY_USERS", win::HKEY_USERS},
      {nullptr, nullptr},
  };
  return table;
}

}  // namespace

win::HKEY find_root(const std::string& text, const char* suffix) {
  // The entry with the null name ends the walk, so it must stay last.
  for (const Root* root = roots(); root->name; ++root)
    if (text.find(std::string(root->name) + suffix) != std::string::npos) return root->key;
  return nullptr;
}

bool subkey_after_first_backslash(const std::string& text, std::string& subkey) {
  const auto slash = text.find('\\');
  if (slash == std::string::npos) return false;
  subkey = text.substr(slash + 1);
  return true;
}

}  // namespace norv::platform::registry_detail

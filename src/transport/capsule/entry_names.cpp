#include "transport/capsule/entry_names.h"

#include <string_view>
#include <system_error>

#include "foundation/filesystem/operations.h"
#include "standins/path_text.h"
#include "transport/capsule/capsule_exceptions.h"

namespace norv::pipeline {
namespace {

[[noreturn]] void refuse(const std::string& name) {
  throw capsule_exception("Invalid file name in manifest: '" + name + "'");
}

// Whether `inner` is `outer` itself or lies below it (both absolute and normal).
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::string checked_entry_name(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) refuse(name);
  // Windows text becomes a native path: "\" turns into "/", and a drive-rooted or UNC name comes
  // out absolute or empty, which is refused here like any absolute name.
  const std::string converted = standins::path::from_windows(std::string_view(name)).generic_string();
  if (converted.empty() || converted.front() == '/') refuse(name);
  bool names_a_file = false;
  std::string_view rest = converted;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view element = rest.substr(0, end);
    if (element == "..") refuse(name);
    if (!element.empty() && element != ".") names_a_file = true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (!names_a_file) refuse(name);
  return converted;
}

norv::filesystem::path contained_target(const norv::filesystem::path& depot_folder, const std::string& name) {
  const norv::filesystem::path target = depot_folder / norv::filesystem::path(name);
  std::error_code ec;
  const norv::filesystem::path folder = norv::filesystem::canonical(depot_folder, ec);
  if (ec) throw capsule_exception("Cannot resolve depot folder '" + depot_folder.string() + "'");
  const norv::filesystem::path parent = norv::filesystem::canonical(target.parent_path(), ec);
  if (ec || !is_within(folder.native(), parent.native())) refuse(name);
  // A link already at the target's place would redirect the write.
  if (norv::filesystem::is_symlink(target, ec)) refuse(name);
  return target;
}

}  // namespace norv::pipeline

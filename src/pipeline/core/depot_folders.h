#pragma once
// Where unpacked depots live: <data>/depots/<build id>/<depot name>. Build ids and depot names
// come from the server's details document, so each must be one plain path component before it
// becomes part of a path, and any folder the pipeline deletes must lie inside <data>/depots
// (a stored local folder is read back from a file that may have been edited).
// Pure functions; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norv::pipeline {

// Non-empty, at most 255 bytes, no '/', '\\' or NUL, and neither "." nor "..".
bool is_single_path_component(std::string_view name);

// <data>/depots.
std::filesystem::path depots_root(const std::filesystem::path& data_folder);

// <data>/depots/<build id>/<depot name>, or nothing when either name is not a single component.
std::optional<std::filesystem::path> depot_folder(const std::filesystem::path& data_folder,
                                                  const std::string& build_id, const std::string& depot_name);

// Whether `folder`, with links and ".." resolved as far as it exists, lies strictly inside
// <data>/depots (the depots folder itself is not inside).
bool lies_inside_depots(const std::filesystem::path& data_folder, const std::filesystem::path& folder);

}  // namespace norv::pipeline

#pragma once
// Renames, removals and new copies relative to an open folder, for code that judged a folder (its
// owner, its mode, its lock) through a descriptor and must then act on that very folder, whatever
// its path names by the time it acts. The entry names are single names in their folder, never
// paths.
//
// `shown` names the entry as a path, for messages and for the fault points of standins/faults.h,
// which match these forms as they match the path forms: "file.rename" on the source, then the
// target (of an exchange too, after "file.exchange"), "file.delete" on each object removed,
// "fs.write" on a new copy.
//
// Stateless; any thread. A descriptor belongs to its caller.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/filesystem/file_status.h"
#include "foundation/filesystem/path.h"

namespace norv::filesystem {

// How rename_at treats an entry at the target name.
enum class at_target : bool {
  replace,     // replaced in one step, as rename does
  never_over,  // left alone: the rename fails with file_exists (renameat2 RENAME_NOREPLACE)
};

// Renames `from_name` of the folder open at `from_folder` to `to_name` of the folder open at
// `to_folder`. A cleared code on success, else the system's error (an errno code), or the fault's.
std::error_code rename_at(int from_folder, const std::string& from_name, int to_folder,
                          const std::string& to_name, at_target target, const path& shown_from,
                          const path& shown_to) noexcept;

// Exchanges the entries `from_name` of the folder open at `from_folder` and `to_name` of the folder
// open at `to_folder` in one step (renameat2 RENAME_EXCHANGE), so that each name holds one of the
// two whole at every moment; both must be there. A cleared code on success, else the system's
// error (an errno code), or a fault's: "file.exchange" is asked first and answers as a file system
// that cannot exchange (EINVAL); then "file.rename", as for a rename (a name in use elsewhere).
std::error_code exchange_at(int from_folder, const std::string& from_name, int to_folder,
                            const std::string& to_name, const path& shown_from,
                            const path& shown_to) noexcept;

// Whether `error`, from exchange_at, says that the file system or the kernel cannot exchange names
// at all (EINVAL, ENOSYS, EOPNOTSUPP), so that the caller takes another way; any other error is a
// failure of this exchange.
bool cannot_exchange(const std::error_code& error) noexcept;

// Removes the entry `name` of the folder open at `folder` as remove does: a file, a link (never
// followed) or an empty folder. A missing entry is no failure. A cleared code when nothing stands
// at the name afterwards, else the system's error (an errno code), or the fault's.
std::error_code remove_at(int folder, const std::string& name, const path& shown) noexcept;

// Copies the regular file `from` to the new file `name` of the folder open at `folder` as
// copy_file without options does: whole or not at all, with the source's permission bits (or
// exactly `mode`, whatever the umask), never over nor through what stands at the name (file_exists
// then). A cleared code on success.
std::error_code copy_file_at(const path& from, int folder, const std::string& name, const path& shown,
                             std::optional<perms> mode = std::nullopt) noexcept;

// The names in the folder open at `folder` ("." and ".." left out), in the order the listing
// gives them, through a listing of its own: the descriptor is neither moved nor taken over.
// Empty, with `ec` set, when the folder cannot be listed.
std::vector<std::string> names_at(int folder, std::error_code& ec);

// Removes the entry `name` of the folder open at `folder` as remove_all does (links removed, never
// followed; a folder with everything in it), opening every element relative to `folder`. Returns
// the number of objects removed, or all ones with `ec` set.
std::uint64_t remove_all_at(int folder, const std::string& name, const path& shown,
                            std::error_code& ec) noexcept;

// Removes everything inside the folder open at `folder` the same way; the folder itself stays (its
// removal, an rmdir of the name it has in its parent, fails on anything put into it meanwhile).
// `shown` names the folder. Returns the number of objects removed, or all ones with `ec` set.
std::uint64_t remove_contents_at(int folder, const path& shown, std::error_code& ec) noexcept;

}  // namespace norv::filesystem

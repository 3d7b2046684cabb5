#pragma once
// The system root: the one folder under which all machine state of the stand-in platform lives
// (the Windows folders, the registry database, named objects, pipes, journals).
//
// The root is, in order: the process override set by tests, else $NORV_SYSTEM_ROOT, else
// $XDG_DATA_HOME/norv/system-root (~/.local/share when XDG_DATA_HOME is unset). It must be an
// absolute path without blank, double quote or backslash, because the plug-in installer puts
// folders of the root unquoted into command lines. Any thread may call these functions.

#include <filesystem>
#include <string>

namespace standins::root {

// The root in force. Throws std::runtime_error when it is not a usable path.
std::filesystem::path path();

// Whether `text` is acceptable as a root; on refusal `why` says what is wrong.
bool is_valid(const std::string& text, std::string* why = nullptr);

// Test support: a process-wide override that wins over the environment. Set it before threads
// that read the root start; clear it to fall back to the environment.
void set_for_testing(const std::filesystem::path& root);
void clear_override();

// A number that changes whenever the override is set or cleared, so that a per-root cache can
// tell at the cost of an atomic load that the root may have changed. A change made only through
// the environment is not counted.
unsigned generation() noexcept;

// Creates the folders of the layout that are missing (the Windows folders and .system/), and the
// root itself when it is missing, each with mode 0755 whatever the umask (layout_files.h).
void ensure_layout();

// Frequently used folders of the root.
std::filesystem::path system_folder();  // <root>/.system
std::filesystem::path users_folder();   // <root>/Users

}  // namespace standins::root

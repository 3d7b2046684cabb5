#pragma once
// The table of fault points, shared by the in-process and the file form of standins/faults.h.

#include <initializer_list>
#include <string_view>

#include "standins/faults.h"

namespace standins::faults {

struct point_info {
  std::string_view name;
  bool fold_case;  // Windows names compare without case; file paths do not
};

// The point named `name`, or null.
const point_info* find_point(std::string_view name) noexcept;

// Whether `match` fits one of `names`.
bool matches(const point_info& point, std::string_view match,
             std::initializer_list<std::string_view> names) noexcept;

// Ends this process at once with SIGKILL, for a hit on a spec with `kill` set.
[[noreturn]] void kill_this_process() noexcept;

// Stops this process with SIGSTOP until it is continued, for a hit on a spec with `stop` set. Call
// it holding no lock of the fault points.
void stop_this_process() noexcept;

// The file form (fault_file.cpp): whether this process found .system/faults.json in its current
// root, and a hit against it.
bool file_form_present() noexcept;
std::optional<fault> hit_in_file(const point_info& point,
                                 std::initializer_list<std::string_view> names) noexcept;

}  // namespace standins::faults

/*
 * Decides whether a named fault point should fail at this moment. arm() stores a spec for this
 * process and returns a guard that removes it when it ends. Each hit() goes through hit_any(),
 * which asks the stored specs newest first and turns to the file form only when none of them
 * matched. g_mutex guards the list and the counts inside its specs, while g_armed is read without
 * it. An unknown point makes arm() throw but a hit simply answer nothing.
 */
#include "standins/faults.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fault_points.h"
#include "standins/glob_match.h"

namespace standins::faults {
namespace {

// The flag is fold_case: true lets a match ignore letter case, while the file points compare
// exactly. The table never moves, so entries can keep pointers into it.
constexpr point_info kPoints[] = {
    {file_rename, false},    {file_delete, false},         {file_share, false},     {fs_write, false},
    {fs_read, false},        {fs_free_space, false},       {knownfolder, true},     {token_open, true},
    {registry_write, true},  {dbghelp_missing, true},      {geo_missing, true},     {pipe_connect, true},
    {process_create, false}, {wts_query_user_token, true}, {dpapi_unprotect, true}, {fs_sync, false},
    {folder_create, false},  {file_exchange, false},
};

// The in-process specs, oldest first. `g_armed` counts them so that an unarmed hit needs no lock.
struct entry {
  std::uint64_t id;
  const point_info* point;
  spec how;
};

std::mutex g_mutex;
std::vector<entry> g_entries;
// Ids start at 1 because 0 marks a guard that was moved from.
std::uint64_t g_next_id = 1;
std::atomic<int> g_armed{0};

// What the in-process specs say about one hit: whether one matched, and its answer.
struct in_process_answer {
  bool matched = false;
  bool stop = false;
  std::optional<fault> answer;
};

in_process_answer hit_in_process(const point_info& point,
                                 std::initializer_list<std::string_view> names) noexcept {
  std::lock_guard lock(g_mutex);
  for (auto it = g_entries.rbegin(); it != g_entries.rend(); ++it) {
    // Comparing addresses is enough, as both pointers come from kPoints. A spec whose times is 0
    // is spent and leaves the hit to older ones; -1 never runs out.
    if (it->point != &point || it->how.times == 0 || !matches(point, it->how.match, names)) continue;
    // With pass 1 and times 1, the first matching hit takes pass to 0 and goes through, the second
    // takes times to 0 and fails, and the third skips this spec. A hit let through still counts as
    // matched, so neither older specs nor the file are asked.
    if (it->how.pass > 0) {
      --it->how.pass;
      return {true, false, std::nullopt};
    }
    if (it->how.times > 0) --it->how.times;
    if (it->how.kill) kill_this_process();
    // The stop is left to hit_any(): raised here, it would freeze the process with g_mutex held.
    if (it->how.stop) return {true, true, std::nullopt};
    return {true, false, fault{it->how.error, it->how.value}};
  }
  return {};
}

std::optional<fault> hit_any(std::string_view point_name,
                             std::initializer_list<std::string_view> names) noexcept {
  const bool in_process = g_armed.load(std::memory_order_acquire) > 0;
  if (!in_process && !file_form_present()) return std::nullopt;
  const point_info* point = find_point(point_name);
  if (point == nullptr) return std::nullopt;
  if (in_process) {
    const in_process_answer found = hit_in_process(*point, names);
    if (found.stop) stop_this_process();  // with the specs' lock let go
    if (found.matched) return found.answer;
  }
  if (file_form_present()) return hit_in_file(*point, names);
  return std::nullopt;
}

}  // namespace

void kill_this_process() noexcept {
  ::kill(::getpid(), SIGKILL);
  ::_exit(128 + SIGKILL);  // not reached: SIGKILL cannot be caught
}

void stop_this_process() noexcept { ::raise(SIGSTOP); }

const point_info* find_point(std::string_view name) noexcept {
  const auto found = std::find_if(std::begin(kPoints), std::end(kPoints),
                                  [&](const point_info& p) { return p.name == name; });
  return found == std::end(kPoints) ? nullptr : &*found;
}

bool matches(const point_info& point, std::string_view match,
             std::initializer_list<std::string_view> names) noexcept {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return glob_match(match, name, point.fold_case); });
}

armed::armed(armed&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

armed::~armed() {
  if (id_ == 0) return;
  std::lock_guard lock(g_mutex);
  const auto found =
      std::find_if(g_entries.begin(), g_entries.end(), [&](const entry& e) { return e.id == id_; });
  if (found == g_entries.end()) return;
  g_entries.erase(found);
  g_armed.fetch_sub(1, std::memory_order_release);
}

// The checks throw before the lock is taken, so a refused spec leaves the list and g_armed
// unchanged.
armed arm(std::string_view point_name, spec how) {
  const point_info* point = find_point(point_name);
  if (point == nullptr)
    throw std::invalid_argument("unknown fault point \"" + std::string(point_name) + "\"");
  if (how.times < -1) throw std::invalid_argument("a fault's times must be -1 or more");
  if (how.pass < 0) throw std::invalid_argument("a fault's pass must be 0 or more");
  std::lock_guard lock(g_mutex);
  const std::uint64_t id = g_next_id++;
  g_entries.push_back({id, point, std::move(how)});
  g_armed.fetch_add(1, std::memory_order_release);
  return armed(id);
}

std::optional<fault> hit(std::string_view point, std::string_view name) noexcept {
  return hit_any(point, {name});
}

std::optional<fault> hit(std::string_view point, std::string_view name,
                         std::string_view other_name) noexcept {
  return hit_any(point, {name, other_name});
}

}  // namespace standins::faults

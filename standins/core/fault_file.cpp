// The file form of the fault points: <root>/.system/faults.json, shared by every process of a
// root. Each hit takes the file's coordination lock (coordination_lock.h: a lock no other account
// can take, dropped by the kernel when the process dies), reads and checks all of the file, and
// writes a lowered `pass` or `times` back before it lets go.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fault_points.h"
#include "standins/bounded_json.h"
#include "standins/coordination_lock.h"
#include "standins/system_root.h"

namespace standins::faults {
namespace {

using json = nlohmann::json;

// What this process found at its first look in the current root: 0 before any look, else
// (root generation + 1) << 1 with the low bit set when the file was there.
std::atomic<std::uint64_t> g_look{0};
// The root generation + 1 for which a malformed file was last reported.
std::atomic<std::uint64_t> g_reported{0};

// A hit holds the lock while it reads and rewrites the file; one that waits this long is stuck.
constexpr std::chrono::seconds kLockWait{10};

constexpr const char* kFaultFile = ".system/faults.json";

std::filesystem::path file_path() { return root::system_folder() / "faults.json"; }

// The fault file, opened through the descriptor of the root as it was judged (never by its path,
// nor in a root that is missing or refused); -1 when it is not there.
int open_fault_file(int flags) {
  try {
    return root::open_below(kFaultFile, flags).release();
  } catch (const std::exception&) {  // no usable root: no file form
    return -1;
  }
}

// Closes a descriptor at the end of the scope.
struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_all(int fd, std::string& text) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool replace_content(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return false;
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// A JSON integer that fits 64 signed bits.
std::optional<std::int64_t> as_int64(const json& field) {
  if (!field.is_number_integer()) return std::nullopt;
  if (field.is_number_unsigned() && field.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  return field.get<std::int64_t>();
}

// One point's spec from the file, or a reason it is malformed.
std::optional<spec> parse_spec(const json& value, std::string& why) {
  if (!value.is_object()) {
    why = "a spec must be an object";
    return std::nullopt;
  }
  spec parsed;
  for (const auto& [key, field] : value.items()) {
    const auto number = as_int64(field);
    if (key == "match" && field.is_string()) {
      parsed.match = field.get<std::string>();
    } else if (key == "pass" && number && *number >= 0 && *number <= INT_MAX) {
      parsed.pass = static_cast<int>(*number);
    } else if (key == "times" && number && *number >= -1 && *number <= INT_MAX) {
      parsed.times = static_cast<int>(*number);
    } else if (key == "error" && number && *number >= INT32_MIN && *number <= UINT32_MAX) {
      parsed.error = static_cast<std::uint32_t>(*number);  // an HRESULT may be written signed
    } else if (key == "value" && number) {
      parsed.value = *number;
    } else if (key == "kill" && field.is_boolean()) {
      parsed.kill = field.get<bool>();
    } else if (key == "stop" && field.is_boolean()) {
      parsed.stop = field.get<bool>();
    } else {
      why = "\"" + key + "\" is not a field of a spec or has the wrong type";
      return std::nullopt;
    }
  }
  return parsed;
}

// Every spec of the file by point name, or a reason the file is malformed.
std::optional<std::map<std::string, spec>> parse_file(const json& file, std::string& why) {
  if (!file.is_object()) {
    why = file.is_discarded() ? "not JSON" : "the top level must be an object";
    return std::nullopt;
  }
  std::map<std::string, spec> specs;
  for (const auto& [name, value] : file.items()) {
    if (find_point(name) == nullptr) {
      why = "unknown fault point \"" + name + "\"";
      return std::nullopt;
    }
    auto parsed = parse_spec(value, why);
    if (!parsed) {
      why = name + ": " + why;
      return std::nullopt;
    }
    specs.emplace(name, std::move(*parsed));
  }
  return specs;
}

void report_malformed(const std::string& why) {
  const std::uint64_t look = g_look.load(std::memory_order_acquire) >> 1;
  if (g_reported.exchange(look) == look) return;
  std::string where = "faults.json";
  try {
    where = file_path().string();
  } catch (const std::exception&) {
  }
  std::fprintf(stderr, "%s is malformed (%s): no fault is armed from it\n", where.c_str(), why.c_str());
}

// Looks once the root is there and judged: a root that is still missing (a process about to make
// it) holds no file yet, and is looked into at a later hit, once it is there.
bool look_for_file(unsigned generation) noexcept {
  bool present = false;
  try {
    if (!root::judged_folder().valid()) return false;
    const descriptor file{open_fault_file(O_RDONLY)};
    present = file.fd >= 0;
  } catch (const std::exception&) {  // no usable root: no file form
  }
  g_look.store(((std::uint64_t{generation} + 1) << 1) | (present ? 1 : 0), std::memory_order_release);
  return present;
}

// The file's spec for one hit on `point`, its count used, or nothing when none matches. The
// file's lock is held only inside.
std::optional<spec> take_from_file(const point_info& point, std::initializer_list<std::string_view> names) {
  const descriptor file{open_fault_file(O_RDWR)};
  if (file.fd < 0) return std::nullopt;
  const coordination::lock locked =
      coordination::lock_object(file.fd, coordination::mode::exclusive, kLockWait);
  if (!locked.held()) {
    std::fprintf(stderr, "%s could not be locked (%s): no fault is taken from it\n", file_path().c_str(),
                 locked.error().message().c_str());
    return std::nullopt;
  }
  std::string text;
  if (!read_all(file.fd, text)) return std::nullopt;
  std::string why;
  json content = bounded_json::parse(text, &why).value_or(json(json::value_t::discarded));
  const auto specs = parse_file(content, why);
  if (!specs) {
    report_malformed(why);
    return std::nullopt;
  }
  const auto found = specs->find(std::string(point.name));
  if (found == specs->end()) return std::nullopt;
  const spec& armed_spec = found->second;
  if (armed_spec.times == 0 || !matches(point, armed_spec.match, names)) return std::nullopt;
  if (armed_spec.pass > 0) {
    content[std::string(point.name)]["pass"] = armed_spec.pass - 1;
    replace_content(file.fd, content.dump(2) + "\n");
    return std::nullopt;
  }
  if (armed_spec.times > 0) {
    content[std::string(point.name)]["times"] = armed_spec.times - 1;
    replace_content(file.fd, content.dump(2) + "\n");
  }
  if (armed_spec.kill) kill_this_process();  // the kernel drops the file's lock
  return armed_spec;
}

}  // namespace

bool file_form_present() noexcept {
  const unsigned generation = root::generation();
  const std::uint64_t look = g_look.load(std::memory_order_acquire);
  if ((look >> 1) == std::uint64_t{generation} + 1) return (look & 1) != 0;
  return look_for_file(generation);
}

std::optional<fault> hit_in_file(const point_info& point,
                                 std::initializer_list<std::string_view> names) noexcept {
  try {
    const std::optional<spec> taken = take_from_file(point, names);
    if (!taken) return std::nullopt;
    if (taken->stop) {
      stop_this_process();  // the file's lock is let go: other processes of the root go on
      return std::nullopt;
    }
    return fault{taken->error, taken->value};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace standins::faults

#include "service_state.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_file.h"
#include "registry_names.h"
#include "standins/bounded_json.h"
#include "standins/layout_files.h"
#include "standins/services.h"
#include "standins/system_root.h"

namespace standins::services {
namespace {

// The file name of a service: its folded name with every byte other than a letter, a digit,
// "-", "_" or "." written as %XX, so no name reaches outside the folder or collides by case.
// A service's state changes in a moment (a start spawns its process and goes on); a holder that
// keeps the lock this long is stuck.
constexpr std::chrono::seconds kStateLockWait{30};

std::string escaped(const std::string& name) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char c : registry::fold_name(name)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('%');
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 0xF]);
    }
  }
  return text;
}

}  // namespace

std::filesystem::path state_file(const std::string& name, const std::string& suffix) {
  return root::system_folder() / "services" / (escaped(name) + suffix);
}

state_lock::state_lock(const std::string& name)
    // The lock of the service's name, on a lock file no other account can open (coordination_lock.h).
    : lock_("service-" + escaped(name), coordination::mode::exclusive, kStateLockWait) {
  if (!lock_.held())
    throw std::runtime_error("cannot lock the state of service " + name + ": " + lock_.error().message());
  root::ensure_made();  // a missing root is made there alone, judged as it is made
  layout::create_folders(state_file(name, ".json").parent_path());
}

run_state read_state(const std::string& name) {
  run_state state;
  std::ifstream in(state_file(name, ".json"));
  if (!in) return state;
  const auto json = standins::bounded_json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!json || !json->is_object()) return state;
  try {
    state.state = json->value("state", 1u);
    state.pid = json->value("pid", 0u);
    state.start_ticks = json->value("startTicks", std::uint64_t{0});
    state.exit_code = json->value("exitCode", 0u);
    state.served = json->value("served", std::uint64_t{0});
  } catch (const nlohmann::json::exception&) {
    return run_state{};  // a member of the wrong type: no usable state
  }
  return state;
}

void write_state(const std::string& name, const run_state& state) {
  const auto file = state_file(name, ".json");
  const nlohmann::json json = {{"state", state.state},
                               {"pid", state.pid},
                               {"startTicks", state.start_ticks},
                               {"exitCode", state.exit_code},
                               {"served", state.served}};
  auto temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << json.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, file);
}

void remove_state(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(state_file(name, ".json"), ec);
  std::filesystem::remove(state_file(name, ".script.json"), ec);
}

std::uint64_t process_start_ticks(std::uint32_t pid) {
  if (pid == 0) return 0;
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // The fields after the command name, numbered from 3 (the state) as proc(5) numbers them.
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> values;
  for (std::string field; fields >> field && values.size() < 20;) values.push_back(field);
  if (values.size() < 20 || values[0] == "Z" || values[0] == "X") return 0;
  try {
    return std::stoull(values[22 - 3]);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace standins::services

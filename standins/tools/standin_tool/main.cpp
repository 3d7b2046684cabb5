// standin-tool: one program that stands in for the outside tools the system starts. It takes its
// personality from its own lower-cased file name, so a fixture copies it to where a Part expects a
// tool (/proc/<pid>/exe then shows that name).
//
// Every run appends a line to <root>/.system/journal/tools.jsonl:
//   {"tool", "argv" (the arguments after the program), "cwd", "identity", "session", "time", "pid"}
// then does what .system/scripts/<tool>.json says (script.h, effects.h), or its personality's
// default when there is no script, and ends with standins::record_exit_code, so the parent reads
// 3010 or 0x80070002 whole.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "effects.h"
#include "script.h"
#include "standins/exit_code.h"
#include "standins/identity.h"
#include "standins/journal.h"
#include "standins/system_root.h"
#include "tool_run.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak check of an AddressSanitizer build reads /proc when the program ends, and fails the
// program's exit code where there is none (the tests of starts without /proc run the tool so): it
// is left out there, so that the tool ends with its scripted code as a release build does. Called
// by the sanitizer's start-up, before anything else runs.
extern "C" const char* __asan_default_options() {
  return ::access("/proc/self", F_OK) == 0 ? "" : "detect_leaks=0";
}
#endif

namespace {

constexpr const char* kJournal = "tools.jsonl";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The program's own file name: /proc/self/exe, else argv[0].
std::string own_name(const char* argv0) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return lower((ec ? std::filesystem::path(argv0 ? argv0 : "") : self).filename().string());
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

namespace standin_tool {

void note(const tool_run& run, const std::string& text) {
  std::cerr << run.tool << ": " << text << "\n";
  standins::journal::append(kJournal, {{"tool", run.tool}, {"pid", ::getpid()}, {"note", text}});
}

std::uint32_t run_script(tool_run& run) {
  const auto& script = *run.script;
  std::uint32_t code = exit_code_of(script);
  if (const auto effects = script.find("effects"); effects != script.end() && effects->is_array()) {
    for (const auto& effect : *effects) {
      try {
        apply_effect(effect, run.arguments);
      } catch (const std::exception& failure) {
        note(run, std::string("effect failed: ") + failure.what());
        code = 1;
      }
    }
  }
  if (const auto delay = delay_of(script)) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return code;
}

}  // namespace standin_tool

int main(int argc, char** argv) {
  standin_tool::tool_run run;
  run.tool = own_name(argc > 0 ? argv[0] : nullptr);
  run.arguments.assign(argv + std::min(argc, 1), argv + argc);
  // Refused before the journal or the exit-code file, both in that root, is written.
  if (!standins::root::usable_at_start(run.tool.c_str())) return 1;

  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!standins::journal::append(kJournal, {{"tool", run.tool},
                                            {"argv", run.arguments},
                                            {"cwd", cwd.string()},
                                            {"identity", standins::effective_account().name},
                                            {"session", standins::process_session_id()},
                                            {"time", utc_now()},
                                            {"pid", ::getpid()}}))
    std::cerr << run.tool << ": cannot write the journal\n";

  std::uint32_t code = 1;
  try {
    run.script = standin_tool::load_script(run.tool, run.arguments);
    code = standin_tool::personality_for(run.tool)(run);
  } catch (const std::exception& failure) {
    standin_tool::note(run, failure.what());
    code = 1;
  }
  std::cout.flush();
  return standins::record_exit_code(code);
}

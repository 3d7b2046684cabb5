/*
 * Turns the control script's JSON into a program_script: the service's options, plus the exit time
 * and ready file for the program around it. Absent members keep the structs' defaults or those
 * given to value(), and members with unknown names are ignored. A wrong type, an unknown ready
 * mode or an unknown reply kind ends in std::invalid_argument, so callers have one exception type
 * to handle.
 */
#include "standins/updater_script.h"

#include <map>
#include <stdexcept>

namespace standins::updater {
namespace {

// Names match exactly, case included. There is no fallback, so a misspelt kind stops the script
// instead of answering as an echo.
reply_script::kind reply_kind(const std::string& name) {
  static const std::map<std::string, reply_script::kind> kinds = {
      {"echo", reply_script::kind::echo},
      {"error", reply_script::kind::error},
      {"never", reply_script::kind::never},
      {"no_result", reply_script::kind::no_result},
      {"wrong_id", reply_script::kind::wrong_id},
      {"duplicate", reply_script::kind::duplicate},
      {"malformed_id", reply_script::kind::malformed_id},
      {"split", reply_script::kind::split},
      {"pair", reply_script::kind::pair},
  };
  const auto found = kinds.find(name);
  if (found == kinds.end()) throw std::invalid_argument("unknown reply kind: " + name);
  return found->second;
}

}  // namespace

program_script parse_script(const nlohmann::json& script) {
  if (!script.is_object()) throw std::invalid_argument("the script is not a JSON object");
  program_script parsed;
  options& service = parsed.service;
  try {
    service.pipe_name = script.value("pipe", service.pipe_name);
    service.origin = script.value("origin", service.origin);
    // Without `ready` the default mode stays. An object holding both after_ms and after_subscribes
    // counts as after_ms, which is tested first.
    if (const auto ready = script.find("ready"); ready != script.end()) {
      if (ready->is_string() && *ready == "at_once") {
        service.ready = options::ready_mode::at_once;
      } else if (ready->is_string() && *ready == "never") {
        service.ready = options::ready_mode::never;
      } else if (ready->is_object() && ready->contains("after_ms")) {
        service.ready = options::ready_mode::after_delay;
        service.ready_delay = std::chrono::milliseconds(ready->at("after_ms").get<int>());
      } else if (ready->is_object() && ready->contains("after_subscribes")) {
        service.ready = options::ready_mode::after_subscribes;
        service.ready_after_subscribes = ready->at("after_subscribes").get<int>();
      } else {
        throw std::invalid_argument("unknown ready mode: " + ready->dump());
      }
    }
    if (const auto replies = script.find("replies"); replies != script.end()) {
      for (const auto& [path, entry] : replies->items()) {
        reply_script reply;
        // An entry of {} is an echo with code 0, sent without delay.
        reply.how = reply_kind(entry.value("kind", std::string("echo")));
        reply.code = entry.value("code", 0);
        reply.id_text = entry.value("id", std::string());
        reply.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
        service.replies[path] = reply;
      }
    }
    service.backlog = script.value("backlog", service.backlog);
    // Zero means no limit here, as an exit_after_ms of 0 means running until a signal.
    service.close_after_messages = script.value("close_after_messages", 0);
    service.accept_then_close = script.value("accept_then_close", false);
    parsed.exit_after = std::chrono::milliseconds(script.value("exit_after_ms", 0));
    parsed.ready_file = script.value("ready_file", std::string());
  } catch (const nlohmann::json::exception& e) {
    // JSON errors alone are rewrapped; an invalid_argument thrown above passes through unchanged.
    throw std::invalid_argument(std::string("bad script: ") + e.what());
  }
  return parsed;
}

}  // namespace standins::updater

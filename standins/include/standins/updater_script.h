#pragma once
// The JSON control script of the program `updater-standin` (standins/updater_standin.h):
//
//   { "pipe": "norrvale_velan_updater", "origin": "upd",
//     "ready": "at_once" | "never" | {"after_ms": N} | {"after_subscribes": K},
//     "replies": { "/path": {"kind": "echo" | "error" | "never" | "no_result" | "wrong_id" |
//                            "duplicate" | "malformed_id" | "split" | "pair",
//                            "code": -8, "id": "abc", "delay_ms": 100} },
//     "backlog": 16, "close_after_messages": 0, "accept_then_close": false,
//     "exit_after_ms": 0, "ready_file": "/path/written/once/listening" }
//
// Every member is optional. Plain functions; any thread.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "standins/updater_standin.h"

namespace standins::updater {

struct program_script {
  options service;
  std::chrono::milliseconds exit_after{0};  // 0: run until terminated
  std::string ready_file;
};

// Throws std::invalid_argument for a member of the wrong shape or an unknown reply kind.
program_script parse_script(const nlohmann::json& script);

}  // namespace standins::updater

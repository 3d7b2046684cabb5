#pragma once
// The updater service of a demo root (scripts/demo and README's walk-through): the signed copy of
// updater-standin that `demo-machine lay-out` puts into the root, and its script.
//
// The demo root lives in the temporary folder, where any account may make a folder at its name
// once a reboot or a cleaner emptied it. So the service is never started by its path from a shell:
// demo-machine starts it, after the judgement every program makes of its root at its start, by
// walking from "/" to the program (standins/root_only_walk.h: root's or this account's, no link,
// writable by no other account) and running the very file it judged in this process's place.
//
// The service ends with the process that started demo-machine, however that process ends (the
// parent-death signal, SIGTERM, which the stand-in takes as its stop): nothing has to keep its
// process id to end it later.
//
// Called from demo-machine's main thread, with no other thread running.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace testing_support::installer {

// The service's program and script, relative to the system root.
inline constexpr const char* kDemoServiceProgram = "Program Files/Norrvale/updater-standin";
inline constexpr const char* kDemoServiceScript = "Program Files/Norrvale/updater-standin.json";

// Runs the root's service in this process's place. `parent`, when given, is the process that must
// still be this one's parent once the parent-death signal is set (the shell that started it): a
// parent that ended before cannot end the service any more, so it is not started. Returns only
// when the service is not started, with the reason on standard error; the exit status to end with.
int run_demo_service_in_place(const std::filesystem::path& root, std::optional<pid_t> parent);

}  // namespace testing_support::installer

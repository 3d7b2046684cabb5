#pragma once
// Fault points: named places in the stand-in platform and in the foundation's file code where a
// test makes a call fail as it can fail on a real machine (a file in use, a full volume, a key
// the account may not write, a function the system lacks), through the real callers.
//
// Arming. A point is armed in one of two ways:
//   - in this process: `auto armed = standins::faults::arm("fs.write", {.times = 1});` The guard
//     disarms it when destroyed. This is the form for tests.
//   - for every process of a system root, in <root>/.system/faults.json, one spec per point:
//       {"fs.write": {"match": "*.json", "times": 1}, "fs.free_space": {"value": 1024}}
//     The file is meant for other processes (the programs a test starts): a process looks for it
//     once per root, when it first passes a point once the root is there and judged, and opens it
//     only through the descriptor of the folder judged as the root (system_root.h, open_below),
//     never by its path: a root that is missing or refused arms nothing from a file at its name.
//     When it was there, every later hit reads it
//     afresh under a lock and counts `times` down in the file itself, so all processes of the
//     root share one count and edits take effect at once. A file that appears after the first
//     look is not seen by that process (arm in-process instead). A malformed file, an unknown
//     point or a field of the wrong type included, arms nothing and says so once on stderr.
//
// Matching. Each wired site asks hit(point, name) with the path or name it works on (see the
// table). `match` is a glob on it ("*" any run, separators included; "?" one character); file
// points compare case-sensitively, Windows names (keys, folders, functions) without case. An
// in-process spec is tried before the file, the newest first.
//
// Count. A spec first lets `pass` matching hits through as if it were not armed (a step that
// fails the second time it is taken), then answers `times` hits.
//
// Answer. An answer means: fail now, with `error` when its armed `spec` gave one, else the site's usual
// error; or, for points that report a figure, report `value` (or fail when none is given). An
// unarmed point returns nothing and costs two atomic loads.
//
// Kill. A spec with `kill` set answers nothing: the hit ends the process at once with SIGKILL, as an
// operator's kill or a power cut would end it at that step, with no destructor, handler or flush
// run. It is for tests of what a killed step leaves behind and of what the next run makes of it;
// arm it in the file form ("kill": true) for a program the test starts (the file's count is written
// down before the process ends), or in-process inside a child the test forks or a death test.
//
// Stop. A spec with `stop` set answers nothing either: the hit stops the process with SIGSTOP, as a
// scheduler may leave a process at that step for as long as it likes, and once the process is
// continued (SIGCONT) the call goes on as if the point were not armed. It is for tests of what
// another process does meanwhile (a race): the test waits until the process it started stopped
// (waitpid with WUNTRACED), acts, and continues it. Locks of the fault points are let go first,
// so the test's own hits do not wait for the stopped process.
//
// Threads: any thread may call any function; `times` goes down atomically (across the processes
// of a root for the file form).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standins::faults {

// The points, where they are asked, the name they match and their usual error.
//
// point                  where                                       name        usual error
// file.rename            rename by handle; norv::filesystem::rename  source,     32 (sharing
//                        (the synchronized writer, log rotation),    then target violation)
//                        rename_at and exchange_at (by folder
//                        descriptors; an exchange asks
//                        file.exchange first)
// file.exchange          norv::filesystem::exchange_at, as on a      source,     EINVAL: 22
//                        file system that cannot exchange two        then target
//                        names in one step (the plug-in
//                        installer's commit then takes its steps
//                        without the exchange); when it answers,
//                        file.rename is not asked
// file.delete            recursive removal by handle (remove_all,    path        32
//                        remove_all_at, remove_contents_at);
//                        norv::filesystem::remove of an object
//                        that exists; DeleteFileW; SHFileOperationW
//                        FO_DELETE of each source
// file.share             CreateFileW asked for write or delete       path        32
//                        access (rename_within_root's source);
//                        CopyFileW's target; each file an
//                        SHFileOperationW FO_COPY writes
// fs.write               the synchronized writer's temporary file;   path        ENOSPC: 28 at C
//                        norv::filesystem write_file, copy_file,                 runtime calls,
//                        copy; every write of the capsule streams'               112 at Windows
//                        file_writer (decoded capsule files,                     calls
//                        decompress_file's output); the dump
//                        archive of create_sentry_dump
// fs.read                norv::filesystem::read_file (the whole-file  path        EIO: 5
//                        reads of state and record files)
// fs.sync                norv::filesystem::sync_to_disk: the flush   path        EIO: 5
//                        of a file before it is renamed into place
//                        and of its folder after (write_private_file,
//                        the synchronized writer, the capsule cache,
//                        a move to another volume, the Illustrator
//                        file); sync_file_system_to_disk: the flush
//                        of a staged plug-in folder (matched on the
//                        staging folder's "copy")
// fs.free_space          available_disk_space                        folder      `value` is the
//                                                                                free figure;
//                                                                                none: failure
// knownfolder            SHGetKnownFolderPath                        folder id   E_FAIL (HRESULT)
//                                                                    ("RoamingAppData")
// token.open             OpenProcessToken                            function    5
// registry.write         registry writes and opens for writing       key path    5, always
//                                                                    ("HKEY_USERS\S-1-..\Software\X")
// dbghelp.missing        LoadLibraryExW of a module that carries it  module      126
// geo.missing            GetProcAddress of the geo functions         function    127
// process.create         standins::spawn: CreateProcessW,            program     2
//                        CreateProcessAsUserW, norv::platform::      (its path
//                        Process                                     here)
// wts.query_user_token   WTSQueryUserToken, asked as SYSTEM          session id  1314
//                                                                    ("1")
// pipe.connect           CreateFileA of a pipe (the client's open),  pipe name   231
//                        and WaitNamedPipeA (231 waits in vain)
// dpapi.unprotect        CryptUnprotectData of a well-formed blob    description 13
// folder.create          a folder about to be made: each folder on   path        EACCES: 13
//                        the way as a process makes a missing
//                        system root (root::ensure_made), each
//                        folder layout::create_folders makes, and
//                        norv::filesystem::make_folder_with_mode(_at)
//                        (the plug-in installer's staging and host
//                        folders, the depot installer's folders)
inline constexpr std::string_view file_rename = "file.rename";
inline constexpr std::string_view file_delete = "file.delete";
inline constexpr std::string_view file_share = "file.share";
inline constexpr std::string_view fs_write = "fs.write";
inline constexpr std::string_view fs_read = "fs.read";
inline constexpr std::string_view fs_sync = "fs.sync";
inline constexpr std::string_view fs_free_space = "fs.free_space";
inline constexpr std::string_view knownfolder = "knownfolder";
inline constexpr std::string_view token_open = "token.open";
inline constexpr std::string_view registry_write = "registry.write";
inline constexpr std::string_view dbghelp_missing = "dbghelp.missing";
inline constexpr std::string_view geo_missing = "geo.missing";
inline constexpr std::string_view pipe_connect = "pipe.connect";
inline constexpr std::string_view process_create = "process.create";
inline constexpr std::string_view wts_query_user_token = "wts.query_user_token";
inline constexpr std::string_view dpapi_unprotect = "dpapi.unprotect";
inline constexpr std::string_view folder_create = "folder.create";
inline constexpr std::string_view file_exchange = "file.exchange";

// How an armed point fails.
struct spec {
  std::string match = "*";                            // glob on the name the site passes
  int pass = 0;                                       // matching hits let through before the first that fails
  int times = -1;                                     // hits that fail; -1: every hit
  std::optional<std::uint32_t> error = std::nullopt;  // the error to give (an HRESULT as its 32 bits)
  std::optional<std::int64_t> value = std::nullopt;   // a figure to report instead of the real one
  bool kill = false;                                  // end the process with SIGKILL instead (above)
  bool stop = false;                                  // stop the process, then go on unarmed (above)
};

// What a site must do for one hit.
struct fault {
  std::optional<std::uint32_t> error;
  std::optional<std::int64_t> value;

  std::uint32_t error_or(std::uint32_t usual) const noexcept { return error.value_or(usual); }
};

// Keeps an in-process spec armed while it lives.
class [[nodiscard]] armed {
 public:
  armed(armed&& other) noexcept;
  armed& operator=(armed&&) = delete;
  armed(const armed&) = delete;
  ~armed();

 private:
  friend armed arm(std::string_view point, spec how);
  explicit armed(std::uint64_t id) noexcept : id_(id) {}
  std::uint64_t id_;
};

// Arms `point` in this process. Throws std::invalid_argument for a point not in the table, a
// `times` below -1 or a `pass` below 0.
armed arm(std::string_view point, spec how);

// Whether the call at `point` on `name` must fail (or report a figure), and how. A hit on a spec
// with a count uses one.
std::optional<fault> hit(std::string_view point, std::string_view name) noexcept;

// For operations on two names (a rename's source and target): the first that matches counts.
std::optional<fault> hit(std::string_view point, std::string_view name, std::string_view other_name) noexcept;

}  // namespace standins::faults

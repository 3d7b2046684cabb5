#pragma once
// norv::installer::installer: the depot installer. An installer object turns a depot that the
// update pipeline made present into an installed product part and keeps the installation record
// of what it installed. Its host (the process that serves the updates endpoint) creates it with
// the pipeline and the install options and owns it; the object's public operations each hold its
// exclusive lock for their whole length, so the operations of one installer never overlap.
//
// Its public operations, for the updates endpoint's handlers (any thread; one at a time per
// object, the others wait for the lock):
//
//   install_depot          installs one present depot from its manifest's installer section and
//                          writes the installation record ("installation.json") back
//   run_depot_launchables  runs a present depot's launchables for a launch kind
//   stop_processes         asks the product's recorded process families to end and kills those
//                          still running after a time-out
//   is_reboot_needed       whether the host put anything on the pending-reboot list
//
// Its static operations need no installer object and keep no state of their own:
//
//   validate_executable     the signature check every executable passes before the installer
//                           runs it or registers it as a service (executable_check.h has the form
//                           that keeps the checked file open for the start)
//   run_command_detached    starts a launchable's command, as the console user when asked
//   fix_folder_permissions  gives a folder the product's default security
//
// Any thread may call them; run_command_detached impersonates on the calling thread for the
// length of a console-user start (see there).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/threading/rw_lock.h"
#include "installer/depot_file_installation.h"
#include "installer/install_context.h"
#include "installer/install_tag_map.h"
#include "installer/installation_record.h"
#include "installer/path_expansion.h"
#include "norv/common_protocol/installer.pb.h"
#include "norv/common_protocol/updates.pb.h"

namespace norv::pipeline {
class pipeline;
}

namespace norv::util {
class process_control;
}

namespace norv::installer {

// What the host tells the installer before it installs. Every flag is unset, true or false;
// the host sets them and no operation of the installer changes them.
struct install_options {
  // The app-permission values below were received and may be copied to the app permissions
  // store; unset or false means an update flow, which leaves the store alone.
  std::optional<bool> valid;
  std::optional<bool> analytics;
  std::optional<bool> flow;
  std::optional<bool> sso;
  std::optional<bool> update;
  std::optional<bool> dfu;
  std::optional<bool> backlight;
  std::optional<bool> norvvoice;
  std::optional<bool> quisterra;
  std::optional<bool> device_recommendation;
  std::optional<bool> pellomar;
  std::optional<bool> trisella;

  std::optional<bool> quiet;             // quiet installs leave the product's agent alone
  std::optional<bool> desktop_shortcut;  // shortcuts may also get a public desktop link
  std::optional<bool> dont_kill;         // the running installer process is never stopped
};

class installer {
 public:
  // `pipeline` is the host's pipeline (the install steps read the current depository's version
  // from it); it may be empty in a host that installs no product depot.
  installer(std::shared_ptr<norv::pipeline::pipeline> pipeline, install_options options);
  virtual ~installer();
  installer(const installer&) = delete;
  installer& operator=(const installer&) = delete;

  // True when the executable may be run. With `internal`, its signature must be valid and made
  // by the very certificate that signed the running program; without, any trusted signature
  // passes. An empty text, or a refused signature, is logged at error level.
  static bool validate_executable(const std::string& executable, bool internal);

  // Starts an expanded command (executable and arguments, each argument one argv element of the
  // child) as a detached process: as the console user in that user's session with the user's
  // environment when `as_console_user`, else like any child of this process (in the active
  // console session when this process runs as a service). With `wait`, returns only after the
  // child ended. Every failure is logged and ends the call; nothing is thrown.
  //
  // The executable's signature is checked (internal) and the checked file is the one started. A
  // command marked `is_system` skips the check only when its executable, made canonical, lies in
  // the system folder; elsewhere the mark is ignored.
  //
  // A console-user start impersonates the user on the calling thread and always reverts before
  // returning; nothing else may run on that thread meanwhile.
  static void run_command_detached(const norv::protocol::installer::CommandLine& command,
                                   bool as_console_user, bool wait);

  // With `recreate`: removes the folder with everything in it and creates it anew with the
  // product's default security. Without: secures the existing folder in place, refusing one
  // that is missing or a symbolic link. True when the folder ends with that security.
  static bool fix_folder_permissions(const std::string& folder, bool recreate);

  // Installs `depot` (PRESENT, with "manifest.json" among its files) with the caller's custom tags
  // and file groups (empty: every group). True when the manifest has an installer section and the
  // install step succeeded. The record file is reloaded first (when it exists) and saved after the
  // install step whatever its result; a std::exception from any step is logged with the depot's
  // name and gives false, after the record of what the steps did until then is saved (a record
  // that could not be loaded is not saved). With
  // `skip_launchables` no launchable runs or is deferred. The launchables the manifest marks as
  // deferred run after the save; Windows Installer commands among the others are appended to
  // `deferred_launches` when given (the caller runs them after this returns, outside the lock),
  // else run and waited for. A cmd.exe launchable whose arguments carry a tag value with shell
  // syntax is not started, nor is a system tool started without the signature check whose
  // argument leaves the folder of its placeholder (system_command.h), nor a launchable whose path
  // through a custom tag breaks the rule of caller_paths.h; such an uninstall command is not
  // recorded, such a service not installed and such a file entry not installed. Nor is a file
  // entry whose install folder another account can change, or that rests on a sticky folder others
  // may write (file_destination.h). An entry refused for a caller's text or for its install folder
  // is found before the first step (install_entry_review.h): the install then
  // changes nothing, gives false and, when `refusal` is given, says why there. Every entry is
  // judged again once the files are in place, and an entry refused then or by a later step also
  // gives false and the reason: the files and folders the install made are taken back, through
  // the folders it judged and following no link (made_on_disk.h), and the record is left, in
  // memory and on disk, as it was (the product's registry entries, shortcuts and what already ran
  // stay).
  bool install_depot(const norv::protocol::updates::Depot& depot, tag_map custom_tags,
                     std::vector<std::string> file_groups, bool skip_launchables,
                     deferred_launch_list deferred_launches, std::string* refusal = nullptr);

  // Runs the launchables of a PRESENT depot's manifest, in manifest order, for `launch_kind`
  // (launch_selection.h), with no tags and no deferred-launch list: Windows Installer commands
  // run at once and are waited for. A depot in any other state returns at once, without the lock.
  void run_depot_launchables(const norv::protocol::updates::Depot& depot, std::int32_t launch_kind);

  // Stops the product's process families recorded in the installation record (reloaded first):
  // each family gets its shutdown event, the front end is killed by its file name, then the
  // processes still running at `timeout_ms` are killed, except the families marked DONT_KILL
  // (and the installer itself when the host marked it so). Returns at the latest
  // `timeout_ms` + 3000 ms later (platform Sleep, so tests run it on the virtual clock). Reports
  // nothing; failures are logged.
  void stop_processes(std::int64_t timeout_ms);

  // True when the pending-reboot list is not empty. Nothing of the installer fills the list.
  bool is_reboot_needed();

 private:
  // Tests drive the private install steps of one real object through this class.
  friend class installer_test_access;

  // --- Depot installation steps, run under lock_ by install_depot (one file each).
  // The record file, when it exists, replaces the in-memory record; a missing file leaves it.
  void _load_installation();
  void _save_installation();
  // The manifest gate: false, without a message, when the depot's manifest has no installer
  // section; else the install steps' result.
  bool _install_depot_from_manifest(const norv::protocol::updates::Depot& depot, install_context& context,
                                    tag_map custom_tags, std::vector<std::string> file_groups,
                                    std::int32_t launch_kind, bool automatic, bool skip_launchables,
                                    deferred_launch_list deferred_launches);
  // The steps of one depot install, in their fixed order.
  bool _install_depot(const norv::protocol::updates::Depot& depot,
                      const norv::protocol::installer::Installer& section, install_context& context,
                      tag_map custom_tags, std::vector<std::string> file_groups, std::int32_t launch_kind,
                      bool automatic, bool skip_launchables, deferred_launch_list deferred_launches);
  // The section's uninstaller command, expanded, when the record has none yet; saves.
  void _record_uninstaller(const norv::protocol::updates::Depot& depot,
                           const norv::protocol::installer::Installer& section);
  // The section's uninstall commands, expanded with the tag map, each added once. The uninstaller
  // runs them later with the installer's rights: one whose path through a caller's text breaks the
  // rule for root commands (caller_paths.h) is not recorded, and the result is false.
  bool _add_uninstall_commands(const norv::protocol::updates::Depot& depot,
                               const norv::protocol::installer::Installer& section, const install_tags& tags);
  // Settles the regional variants inside the depot folder for the current region.
  void _install_regional_files(const norv::protocol::updates::Depot& depot,
                               const norv::protocol::installer::Installer& section);
  // Copies the section's file entries to their install folders and records them.
  file_installation_result _install_depot_files(const norv::protocol::updates::Depot& depot,
                                                const norv::protocol::installer::Installer& section,
                                                const install_tags& tags,
                                                const std::vector<std::string>& file_groups);
  // The section's process-control identifiers, appended to the record (saved by the caller).
  void _record_process_controls(const norv::protocol::installer::Installer& section);
  // The section's driver packages, each with its drivers' sources expanded, appended to the
  // record (no driver is installed); saves after each.
  void _record_driver_packages(const norv::protocol::updates::Depot& depot,
                               const norv::protocol::installer::Installer& section);
  // One service launchable: expanded without a depot folder, its executable checked (internal
  // signature, writable by root alone), created in the Service Control Manager unless it runs as
  // the console user, and appended to the record (not saved). A refused executable is logged and
  // leaves nothing; a refusal of the manager is logged there and the entry is still recorded.
  // False only when a path through a caller's text breaks the rule for root commands
  // (caller_paths.h): that service too leaves nothing, and the install fails.
  bool _install_service(const norv::protocol::installer::Installer::Launchable& launchable,
                        const install_tags& tags);
  // _install_service for each launchable of the section that names a service, in manifest order;
  // false when one of them gave false.
  bool _install_services(const norv::protocol::installer::Installer& section, const install_tags& tags);

  // --- Launchables, the main product's stores and the process stop (one file each), run under
  // lock_ by the public operation that calls them.
  using launchable = norv::protocol::installer::Installer::Launchable;
  // Runs or defers each launchable whose launch condition holds, in list order: a service
  // through _run_service, a program detached (as the console user when asked and this process is
  // a service), a Windows Installer command appended to `deferred_launches` when given, else run
  // and waited for. False when a launchable was not started because a tag value in its cmd.exe
  // arguments holds shell syntax, an unchecked system tool's argument leaves its placeholder's
  // folder, or a path through a caller's text breaks the rule of caller_paths.h; every other
  // outcome is only logged.
  bool _run_depot_launchables(const std::vector<launchable>& launchables,
                              const norv::protocol::updates::Depot& depot, const install_tags& tags,
                              std::int32_t launch_kind, bool automatic,
                              const deferred_launch_list& deferred_launches);
  // Checks the service launchable's program (a path through a caller's text as for its install,
  // signature of the running program's signer, writable by root alone) and starts its Windows
  // service.
  void _run_service(const launchable& service, const install_tags& tags);
  // Stable move-to-front: the launchables for which `front` holds come first, each part in its
  // former order.
  static void _bring_to_front(std::vector<launchable>& launchables,
                              const std::function<bool(const launchable&)>& front);
  // The main product's app permissions from the install options, written and recorded.
  void _write_app_permissions();
  // The device ownership file rewritten (loaded first) and recorded.
  void _write_device_ownership();
  // Process families put under lockdown, kept open by the caller until its wait is over.
  using process_control_list = std::vector<std::unique_ptr<norv::util::process_control>>;
  // Migrates the legacy process list (saving the record), then asks every recorded family to shut
  // down (and to stay down with `lockdown`, keeping its events in `keep`).
  void _stop_processes(bool lockdown, process_control_list& keep);
  // Polls the recorded families each second and kills those still running at `timeout_ms`.
  void _wait_and_kill_processes(std::int64_t timeout_ms);

  norv::util::rw_lock lock_;          // held exclusively by every public operation; not re-entrant
  installation_record installation_;  // the in-memory copy of "installation.json"
  const install_options options_;
  const std::shared_ptr<norv::pipeline::pipeline> pipeline_;
  std::vector<std::string> pending_reboots_;  // only a host fills it

  // Install steps for the product's entries in the system: library registration, the product's
  // registry values, shell links and the uninstall entry. Each runs on the caller's thread under
  // the lock that install_depot holds, logs its failures and goes on unless it says otherwise.
  friend class product_entries_test_access;

  // Runs the system's regsvr32.exe silently on `library_path` (one argument, the native path in
  // the letter case that opens, as it was judged) to register it, or with `register_library` false
  // to unregister it, and waits for its end. The library must be one only root can replace, and
  // its signature must pass the internal check first. True only when regsvr32 ran and
  // ended with 0; a missing tool, a refused library, a failed start or another code give false.
  bool _run_regsrv(const std::string& library_path, bool register_library) const;

  // Writes the install folder (`main_app_path`) and the excluded-devices folder under the
  // product's and the device manager's keys, then sets the device manager's event when it runs.
  // Always true: registry failures are logged by the registry service.
  bool _set_excluded_devices_path(const std::string& excluded_devices_path,
                                  const std::string& main_app_path) const;
  // Writes "Version" under both keys when the product's "MainAppPath" is there; else logs an
  // error line for each.
  void _set_version_registry(const std::string& version) const;

  // Creates the Start-menu link and, when the desktop-shortcut option is set, the public desktop
  // link of `shortcut`. True; a link whose folder cannot be resolved is skipped with an error
  // line. Throws norv::filesystem::filesystem_error when the Start-menu folder cannot be created.
  bool _create_shortcuts(const norv::protocol::installer::Shortcut& shortcut) const;

  // Writes the product's uninstall entry under the machine's Uninstall key with `version` as its
  // displayed version. False, with an error line and nothing written, when the product's guid is
  // not one key name; otherwise true whatever the registry writes gave (they log themselves).
  bool _save_uninstaller(const norv::protocol::installer::Installer& section,
                         const std::string& version) const;
};

}  // namespace norv::installer

#pragma once
// InstallNotifier: the plug-in installer's channel to the product's updater service. A report is
// a PluginInstallerStatus sent as SET "/updates/plugin_installer_status" through the message
// router, whose updater proxy forwards it over the pipe. The notifier waits a bounded time for the
// answer, never looks at it, and never changes a result; without a router a report is dropped
// silently.
//
// A process singleton for the length of one install run: the run creates it and destroys it.
// send_status and send_progress block the calling thread (the installer's main thread) for at
// most their wait; router threads complete the request.

#include <cstdint>
#include <string>

#include "foundation/util/singleton.h"

class InstallNotifier : public norv::util::singleton<InstallNotifier> {
 public:
  InstallNotifier();
  ~InstallNotifier() override;

  // `status`: a PluginInstallerStatus::InstallerStatus; `operation`: a PluginOperation;
  // `key_type`: an IntegrationKey::Type. Texts are UTF-8.
  void send_status(const std::string& guid, int status, const std::string& text, std::uint32_t operation,
                   const std::string& key_path, std::uint32_t key_type, std::int64_t wait_seconds);

  // A PLUGIN_INSTALL_IN_PROGRESS report with an empty key, waiting 1 second.
  void send_progress(const std::wstring& guid, const std::wstring& text, int operation);
};

// A wide text as UTF-8 for a report: the strict conversion; a text that does not convert is
// logged at error level and sent empty, so that a report never carries invalid UTF-8.
std::string ReportText(const std::wstring& text);

// Sends a report through the notifier when one exists (the plug-in classes' final reports).
void SendStatusIfNotifierExists(const std::wstring& guid, int status, const std::wstring& text,
                                std::uint32_t operation, const std::wstring& key_path, std::uint32_t key_type,
                                std::int64_t wait_seconds);

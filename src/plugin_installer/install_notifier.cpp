/*
 * Turns an installer state into a protobuf status message, posts it to the router and blocks until
 * the request completes or the wait runs out. Wide-text callers come in through send_progress or
 * SendStatusIfNotifierExists, which convert each text with ReportText and end in send_status.
 * Nothing is returned to them, so a dropped or late report shows at most in the log.
 */
#include "plugin_installer/install_notifier.h"

#include <memory>

#include "logging/log.h"
#include "norv/protocol/integrations.pb.h"
#include "router/router.h"
#include "standins/utf.h"

namespace {

using norv::protocol::integrations::IntegrationKey;
using norv::protocol::integrations::PluginInstallerStatus;

constexpr const char* kStatusRoute = "/updates/plugin_installer_status";

}  // namespace

InstallNotifier::InstallNotifier() { NORV_LOG_INFO("Creating InstallNotifier singleton.\n"); }

InstallNotifier::~InstallNotifier() { NORV_LOG_INFO("Destroying InstallNotifier singleton.\n"); }

void InstallNotifier::send_status(const std::string& guid, int status, const std::string& text,
                                  std::uint32_t operation, const std::string& key_path,
                                  std::uint32_t key_type, std::int64_t wait_seconds) {
  // Tested before the message is built, so without a router the call returns at once instead of
  // waiting.
  if (norv::router::router::instance() == nullptr) return;
  PluginInstallerStatus message;
  message.set_integration_guid(guid);
  // Cast without a range check: callers must pass a value the enum defines.
  message.set_installer_status(static_cast<PluginInstallerStatus::InstallerStatus>(status));
  message.set_installer_error(text);
  message.set_operation(static_cast<PluginInstallerStatus::PluginOperation>(operation));
  // The mutable accessor creates the key submessage, so it is present even when the path is empty.
  IntegrationKey* key = message.mutable_validation_key();
  key->set_path(key_path);
  key->set_type(static_cast<IntegrationKey::Type>(key_type));
  const auto result = norv::router::post_message(kStatusRoute, &message);
  // Seconds become milliseconds here: the 1 from send_progress waits up to 1000.
  if (!result->wait_for(wait_seconds * 1000))
    NORV_LOG_WARN("Failed to finish the status SET request within the supplied timeout\n");
}

void InstallNotifier::send_progress(const std::wstring& guid, const std::wstring& text, int operation) {
  send_status(ReportText(guid), PluginInstallerStatus::PLUGIN_INSTALL_IN_PROGRESS, ReportText(text),
              static_cast<std::uint32_t>(operation), std::string(), IntegrationKey::INVALID_TYPE, 1);
}

// Texts convert independently, so a bad error text still leaves the guid intact.
std::string ReportText(const std::wstring& text) {
  if (auto utf8 = standins::utf::to_utf8(text)) return std::move(*utf8);
  NORV_LOG_ERROR("InstallNotifier: a report text is not valid Unicode and is sent empty\n");
  return {};
}

void SendStatusIfNotifierExists(const std::wstring& guid, int status, const std::wstring& text,
                                std::uint32_t operation, const std::wstring& key_path, std::uint32_t key_type,
                                std::int64_t wait_seconds) {
  // The conversions run only inside this branch, so without a notifier no conversion error is
  // logged.
  if (InstallNotifier* notifier = InstallNotifier::instance())
    notifier->send_status(ReportText(guid), status, ReportText(text), operation, ReportText(key_path),
                          key_type, wait_seconds);
}

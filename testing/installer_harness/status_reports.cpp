/*
 * Produces status_report values from two sources, journal lines and live requests, through the one
 * conversion in from_message, so that both compare alike. In either case a message that cannot be
 * decoded still yields a report, left at its defaults, which keeps the number and order of reports
 * intact.
 */
#include "testing/installer_harness/status_reports.h"

#include <optional>

#include "norv/protocol/integrations.pb.h"
#include "router/request.h"
#include "standins/journal.h"
#include "standins/updater_envelope.h"

namespace testing_support::installer {
namespace {

using norv::protocol::integrations::PluginInstallerStatus;

status_report from_message(const PluginInstallerStatus& message) {
  status_report report;
  report.guid = message.integration_guid();
  report.status = message.installer_status();
  report.text = message.installer_error();
  report.operation = message.operation();
  // An unset key reads as protobuf's default instance, so key_type then holds the default type and
  // not -1; has_key tells the cases apart.
  report.has_key = message.has_validation_key();
  report.key_path = message.validation_key().path();
  report.key_type = message.validation_key().type();
  return report;
}

// Two digits make one byte, the high half first: "4a" gives 4, then 4 * 16 + 10 = 74. An odd
// length or a character that is no hex digit gives nullopt; empty input gives empty bytes.
std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

}  // namespace

std::vector<status_report> reports_from_journal() {
  std::vector<status_report> reports;
  for (const auto& line : standins::journal::read("updater.jsonl")) {
    // A missing field reads as an empty string, so such a line is skipped and does not throw.
    if (line.value("verb", std::string()) != "SET" || line.value("path", std::string()) != kStatusPath) continue;
    status_report report;
    const auto body = from_hex(line.value("raw", std::string()));
    const auto message = body ? standins::updater::decode(*body) : std::nullopt;
    PluginInstallerStatus payload;
    if (message && message->payload && payload.ParseFromString(message->payload->value)) report = from_message(payload);
    reports.push_back(std::move(report));
  }
  return reports;
}

recording_status_endpoint::recording_status_endpoint() : endpoint_base("updates") {}

void recording_status_endpoint::register_routes() {
  register_set(
      kStatusPath,
      [this](const std::shared_ptr<norv::router::request>& r) {
        PluginInstallerStatus message;
        status_report report;
        if (r->unpack_payload(message)) report = from_message(message);
        {
          std::lock_guard lock(mutex_);
          reports_.push_back(std::move(report));
        }
        // Counted only after the report is stored, so once wait_for(n) succeeds, reports() holds
        // at least n entries.
        count_.Add();
        return r->complete();
      },
      std::make_shared<PluginInstallerStatus>());
}

std::vector<status_report> recording_status_endpoint::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace testing_support::installer

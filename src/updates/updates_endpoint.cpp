/*
 * Ties the update pipeline to the router: construction builds the pipeline, on_will_start starts
 * it, and its notifications leave as broadcasts. The pipeline's callbacks hand each broadcast to
 * the background queue instead of sending it themselves. A depot job looks up the pipeline's
 * builds when it runs, so the path is chosen by the state at that moment, not by the state when
 * the event was raised. Route handlers and depot jobs take a strong reference just for the length
 * of a call, while the pipeline callbacks hold a bare pointer that the destructor has to remove.
 */
#include "updates/updates_endpoint.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "config/application/product_configuration.h"
#include "config/feature_flags/features.h"
#include "foundation/concurrent/background_queue.h"
#include "installer/device_ownership.h"
#include "platform/registry/registry.h"
#include "router/operation_tracker.h"
#include "router/router.h"
#include "updates/npi_helper.h"
#include "updates/updates_paths.h"
#include "win/timing.h"

namespace norv::updates {
namespace {

using norv::protocol::updates::Depot_Info;
using norv::protocol::updates::Status;

constexpr const char* kLaunchablesQueueName = "updater-sync-launchables";
constexpr std::uint32_t kLaunchablesQueueThreads = 1;
constexpr std::uint64_t kLaunchablesQueueLimit = 100000;
constexpr std::uint64_t kStartLimitSeconds = 60;
// A mark written up to this many seconds before the boot still belongs to the running boot.
constexpr std::int64_t kRebootMarkTolerance = 5;

// Whole seconds since 1970 of the stand-in clock (the virtual one when a test switched it on).
std::int64_t calendar_seconds() {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  // The high half must be widened before the shift, because shifting a 32-bit value by 32 bits is
  // undefined.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr std::uint64_t kTicksPerSecond = 10000000;
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
  // The division drops the fraction first: 116444736015000000 ticks become 11644473601 seconds,
  // and so 1.
  return static_cast<std::int64_t>(ticks / kTicksPerSecond - kSecondsFrom1601To1970);
}

}  // namespace

updates_endpoint_impl::updates_endpoint_impl(std::shared_ptr<norv::router::message_queue> queue)
    : endpoint_base("updates", queue), crash_reports_(std::make_shared<crash_report_handler>()) {
  // The crash reporter already exists here, created in the initialiser list, because the
  // pipeline's configuration takes it.
  pipeline_ = std::make_unique<norv::pipeline::pipeline>(
      norv::configuration::application::make_pipeline_configuration(crash_reports_, {}, "", ""));
  storage_ = pipeline_->get_storage();
  launchables_queue_ = std::make_shared<norv::concurrent::DpQueue>(kLaunchablesQueueName, kLaunchablesQueueThreads,
                                                                  kLaunchablesQueueLimit);
  queue.reset();
}

updates_endpoint_impl::~updates_endpoint_impl() {
  // Waiting comes first, so that work counted here finishes while the queue and the pipeline still
  // exist.
  pending_work_.wait_for_zero();
  launchables_queue_.reset();
  // The pipeline announces its stop while it goes; nothing of the endpoint may be reached then.
  pipeline_->set_status_callback(nullptr);
  pipeline_->set_depot_info_callback(nullptr);
  pipeline_.reset();
  storage_.reset();
  crash_reports_.reset();
}

// The flag is read anew on each call, so route registration, start and stop each decide by its
// value at that moment.
bool updates_endpoint_impl::device_ownership_served() {
  const auto* flags = norv::util::feature_flags::features::instance();
  return flags == nullptr || flags->is_enabled(paths::device_cross_support_flag, true);
}

std::shared_ptr<updates_endpoint_impl> create_updates_endpoint(std::shared_ptr<norv::router::message_queue> queue) {
  return std::make_shared<updates_endpoint_impl>(std::move(queue));
}

norv::router::request_handler updates_endpoint_impl::make_handler(std::weak_ptr<updates_endpoint_impl> endpoint,
                                                                  member_handler member) {
  return [endpoint = std::move(endpoint), member](const request_ptr& r) {
    // The strong reference lasts until the member returns, so the endpoint cannot be destroyed in
    // the middle of a request.
    const auto strong = endpoint.lock();
    if (!strong) {
      std::string text = "Failed to get strong ptr to:  ";
      text.append(typeid(updates_endpoint_impl).name());
      throw std::runtime_error(text);
    }
    return ((*strong).*member)(r);
  };
}

void updates_endpoint_impl::on_will_start() {
  const norv::router::tracked_operation tracked("updates_endpoint_impl::on_will_start", kStartLimitSeconds);
  clear_stale_reboot_mark();
  if (device_ownership_served()) norv::installer::get_device_ownership().load_from_disk(false);
  // Both callbacks are in place before start(), so a notification raised while starting is not
  // lost.
  pipeline_->set_status_callback([this](const Status& status) { on_pipeline_status(status); });
  pipeline_->set_depot_info_callback([this](const Depot_Info& info) { on_pipeline_depot_changed(info); });
  pipeline_->start();
  update_supported_devices();
}

void updates_endpoint_impl::on_will_stop() {
  if (device_ownership_served()) norv::installer::get_device_ownership().invalidate();
  // The pipeline object and its callbacks stay, so the endpoint can be started again.
  pipeline_->stop();
}

void updates_endpoint_impl::clear_stale_reboot_mark() {
  const auto up_seconds = static_cast<std::int64_t>(win::GetTickCount64() / 1000);
  // Both terms are cut to whole seconds, so the result can differ by one second between two calls
  // in the same boot.
  const std::int64_t boot_seconds = calendar_seconds() - up_seconds;
  std::uint32_t marked = 0;
  if (!norv::util::registry::get_registry_dword(paths::reboot_key, paths::last_reboot_time_value, 0, marked)) return;
  // With a boot at 1000, a mark of 995 gives 5 and stays, while 994 gives 6 and is cleared. A mark
  // later than the boot gives a negative difference and stays.
  if (boot_seconds - static_cast<std::int64_t>(marked) <= kRebootMarkTolerance) return;
  norv::util::registry::delete_registry_value(paths::reboot_key, paths::reboot_value);
  norv::util::registry::delete_registry_value(paths::reboot_key, paths::last_reboot_time_value);
}

void updates_endpoint_impl::update_supported_devices() {
  npi_helper::update_supported_devices_json(storage_);
}

void updates_endpoint_impl::on_pipeline_status(const Status& status) {
  // The pipeline calls this under its own lock: only its storage, which has a lock of its own, is
  // read here, never the pipeline itself.
  if (status.state() == Status::FEATURE_KEYS_AVAILABLE) update_supported_devices();
  // The job owns a copy of the status and uses nothing of the endpoint, so the broadcast goes out
  // even if the endpoint is gone by then.
  norv::concurrent::dpAsync([status](bool) { norv::router::send_broadcast(paths::status, &status, nullptr); });
}

void updates_endpoint_impl::on_pipeline_depot_changed(const Depot_Info& info) {
  // Without a shared owner lock() gives null, the weak pointer stays empty and the job drops the
  // event.
  std::weak_ptr<updates_endpoint_impl> weak =
      std::static_pointer_cast<updates_endpoint_impl>(weak_from_this().lock());
  norv::concurrent::dpAsync([weak = std::move(weak), info](bool) {
    const auto endpoint = weak.lock();
    if (!endpoint) return;  // the endpoint is gone, and its pipeline with it
    // The current build is tested first, so when both depositories carry the same build the event
    // goes out once, as the current one's.
    if (info.build_id() == endpoint->pipeline_->get_current_depository().build_id()) {
      norv::router::send_broadcast(paths::depot_info, &info, nullptr);
    } else if (info.build_id() == endpoint->pipeline_->get_next_depository().build_id()) {
      norv::router::send_broadcast(paths::next_depot_info, &info, nullptr);
    }
  });
}

}  // namespace norv::updates

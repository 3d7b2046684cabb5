/*
 * Runs the core's life cycle and its entry points. The operations here that change state take the
 * writer lock and then call an underscore-named method or a member that expects the lock to be
 * held. Construction ties storage, timer, keys, depot states and features together and loads the
 * stored state; start() then resumes stored work and runs a check that is due. Deferred depot
 * queries run on the background queue and are counted, and the destructor waits for that count
 * before it takes the parts down.
 */
#include "pipeline/impl/pipeline_impl.h"

#include <stdexcept>
#include <utility>

#include "foundation/concurrent/background_queue.h"
#include "foundation/concurrent/dp_queue.h"
#include "logging/log.h"
#include "transport/cache/simple_cache_manager.h"
#include "transport/download/capsule_download_group.h"
#include "transport/download/check_download_group.h"
#include "transport/download/details_download_group.h"
#include "transport/download/keymaster.h"
#include "transport/download/keys_refresh_download_group.h"

namespace norv::pipeline {

using utils::threading::ReaderLockGuard;
using utils::threading::WriterLockGuard;

// The configuration may still be null here, as the body checks it only after the initializers have
// run, so each initializer that reads it tests it first. data_folder_ and timer_ read the
// parameter, which must happen before configuration_ is moved from it; reporting_handler_ reads
// the member, which must happen after. Members are built in the order the header declares them, so
// reordering them there can break this.
pipeline_impl::pipeline_impl(std::shared_ptr<const pipeline_configuration> configuration,
                             std::shared_ptr<pipeline_storage> storage,
                             std::shared_ptr<norv::downloader::Downloader> downloader,
                             std::uint32_t update_check_interval, std::string machine_identifier,
                             pipeline_impl_options options)
    : storage_(std::move(storage)),
      data_folder_(configuration ? configuration->data_folder : std::string()),
      timer_(update_check_interval,
             configuration ? configuration->update_interval_from_config_file_enabled : false),
      configuration_(std::move(configuration)),
      downloader_(std::move(downloader)),
      reporting_handler_(configuration_ ? configuration_->reporting_handler
                                        : std::weak_ptr<ireporting_handler>{}),
      status_(reporting_handler_),
      machine_identifier_(std::move(machine_identifier)),
      options_(options) {
  if (!downloader_) throw std::runtime_error("Invalid downloader");
  if (!storage_) throw std::runtime_error("Invalid storage");
  // The keymaster is given the storage, so the storage has to be checked before this.
  keymaster_ = std::make_shared<keymaster>(storage_, reporting_handler_);
  if (!keymaster_) throw std::runtime_error("Invalid keymaster");
  if (!configuration_) throw std::runtime_error("Invalid configuration");

  WriterLockGuard guard(*this);
  cache_ = std::make_unique<simple_cache_manager>(norv::filesystem::path((data_folder_ / "cache").string()));
  // The callbacks given to the depot states and the feature conditions take no lock and call the
  // underscore-named methods directly. Both objects may therefore be driven only while this
  // object's writer lock is held.
  depot_states_ = std::make_unique<depot_state_machine>(
      storage_, [this](const std::string& name) { _on_depot_present(name); },
      [this](const updates::Depot_Info& info) {
        if (depot_info_callback_) depot_info_callback_(info);
      });
  features_ = std::make_unique<feature_conditions>(
      storage_, configuration_, [this](const std::string& mac) { cache_->remove(mac); },
      [this](std::int32_t code, const std::string& message) { _set_error(code, message); });
  // The tick must not wait for this object's lock: stopping the timer under that lock joins the
  // tick's thread. So the tick only posts the check to the background queue, holding the object
  // weakly (during destruction the lock fails and the check is dropped).
  timer_.set_callback([this] {
    // Taken at the tick and not in the constructor, where no shared_ptr owns the object yet and
    // weak_from_this() would be empty.
    std::weak_ptr<pipeline_impl> weak = weak_from_this();
    const bool queued = norv::concurrent::dpAsync([weak](bool cancelled) {
      if (cancelled) return;
      if (auto self = weak.lock()) self->on_update_timer();
    });
    if (!queued) NORV_LOG_WARN("Scheduled update check dropped: no background queue");
  });
  _load_storage();
  _set_status(updates::Status_State_NO_UPDATES, "");
}

pipeline_impl::~pipeline_impl() {
  // First: a deferred job that runs from now on queues no successor, so the wait below ends.
  shutting_down_ = true;
  // Waits without the lock: a deferred query takes the writer lock before it lowers the count, so
  // waiting with the lock held would never end.
  deferred_jobs_.WaitForZero();
  {
    WriterLockGuard guard(*this);
    // This still publishes NO_UPDATES, so whatever an installed status callback refers to must
    // outlive this object.
    _stop();
  }
  // The groups let go of the downloader first, so that the core usually holds its last reference:
  // the downloader ends here, its workers joined, unless this runs on a thread its end waits for
  // (a job's worker or progress timer that held the core a moment longer than its owner did),
  // where it ends on a thread of its own. A group that such a thread still holds lets go of it
  // later, on that thread, with the same rule.
  check_group_.reset();
  details_group_.reset();
  keys_refresh_group_.reset();
  capsule_group_.reset();
  downloader_.reset();
}

// --- life cycle

void pipeline_impl::_load_storage() {
  // Runs in the constructor and again in reset(), so these steps must bear being repeated on the
  // same storage, timer and keymaster.
  storage_->prepare();
  for (const auto usage : {updates::Depot_Usage_CURRENT, updates::Depot_Usage_NEXT}) {
    // A state stored as work under way no longer holds after loading; DOWNLOADING, for example,
    // goes back to REQUESTED so that the depot is fetched again.
    storage_->fixup_depot_states(usage);
    storage_->fill_missing_region(usage);
  }
  timer_.set_storage(storage_);
  for (const auto& group : configuration_->access_groups) keymaster_->add_access_group(group);
}

void pipeline_impl::_start() {
  if (started_) return;
  started_ = true;
  // Made here because shared_from_this() does not work in the constructor. _stop() only cancels
  // the group, so a later start uses the same one.
  if (!capsule_group_)
    capsule_group_ = std::make_shared<capsule_download_group>(downloader_, shared_from_this());
  _process_depository_requests(updates::Depot_Usage_CURRENT);
  _verify_keys_json_exists();

  const updates::PeriodicCheck periodic = timer_.get_periodic_check();
  if (periodic.download_automatically()) {
    _process_depository_requests(updates::Depot_Usage_NEXT);
  } else {
    // Automatic download is off, so NEXT goes on only if work on it had already begun, and one
    // depot in a state other than ABSENT is enough to show that. If all are ABSENT, the update is
    // left alone here.
    const std::string next = storage_->get_build_id(updates::Depot_Usage_NEXT);
    bool started_work = false;
    if (!next.empty())
      for (const auto& depot : storage_->get_depots(next))
        if (depot.state() != updates::Depot_State_ABSENT) started_work = true;
    if (started_work) _process_depository_requests(updates::Depot_Usage_NEXT);
  }

  if (update_enabled_ && periodic.check_periodically()) {
    if (timer_.is_update_check_due()) {
      // The lock is already held, so this is the underscore form and not on_update_timer(), which
      // would take it again. The next due time is saved after the check, so that a restart does
      // not find the same check due once more.
      _on_update_timer();
      timer_.save_next_update_check_timestamp();
    }
    timer_.start();
  }
  // Comes last, so a NEXT that was already complete in storage is announced without any new
  // download.
  _initial_check_for_updates_ready();
}

// Does not look at started_: stopping twice, or before any start, publishes NO_UPDATES again, and
// capsule_group_ may still be null then. The timer is stopped with the lock held, which works only
// as long as its tick never waits for that lock.
void pipeline_impl::_stop() {
  _set_status(updates::Status_State_NO_UPDATES, "");
  if (capsule_group_) capsule_group_->cancel();
  started_ = false;
  timer_.stop();
}

void pipeline_impl::schedule_depot_request_query(deferred_kind kind) {
  // During shutdown no job follows, so the flag is cleared here; otherwise it would go on claiming
  // a query that nobody is going to run.
  if (shutting_down_) {
    depot_request_query_scheduled_ = false;
    return;
  }
  // Raised before queuing, because the job may run and lower the count before asyncAfter returns.
  // Raised later, it could let the destructor pass while the job still uses this object.
  deferred_jobs_.Increment();
  std::string name;
  // The job holds a plain this and no reference of its own; the count is what keeps the object in
  // place until the job is done.
  if (auto queue = norv::concurrent::dpBackgroundQueue())
    name = queue->asyncAfter(
        options_.depot_request_requery_ms,
        [this, kind](bool cancelled) { run_deferred_depot_request_query(kind, cancelled); },
        "depot request query");
  if (name.empty()) {
    // Not queued: nothing would lower the count or clear the flag, and the destructor waits
    // for the count.
    NORV_LOG_WARN("Depot request query could not be scheduled");
    deferred_jobs_.Decrement();
    depot_request_query_scheduled_ = false;
  }
}

void pipeline_impl::run_deferred_depot_request_query(deferred_kind kind, bool cancelled) {
  if (cancelled) {
    if (kind == deferred_kind::download_depot)
      NORV_LOG_INFO("pipeline_impl::_download_depot : Depot request query was cancelled.");
    else
      NORV_LOG_INFO("pipeline_impl::_query_depot_requests() : Depot request query was cancelled.");
    {
      WriterLockGuard guard(*this);
      depot_request_query_scheduled_ = false;
    }
    // Lowered only after the guard's scope has ended. Once the count reaches zero the destructor
    // may go on and the lock may be gone, so nothing after this may touch the object.
    deferred_jobs_.Decrement();
    return;
  }
  {
    WriterLockGuard guard(*this);
    // An exception that got past this point would skip the Decrement below and leave the
    // destructor waiting for ever. The flag is cleared in the handler so that a failed pass does
    // not look like one still pending.
    try {
      _query_depot_requests();
    } catch (const std::exception& error) {
      NORV_LOG_ERROR("Depot request query failed: %s", error.what());
      depot_request_query_scheduled_ = false;
    }
  }
  deferred_jobs_.Decrement();
}

// --- public operations

void pipeline_impl::start() {
  WriterLockGuard guard(*this);
  _start();
}

void pipeline_impl::stop() {
  WriterLockGuard guard(*this);
  _stop();
}

// One lock spans the three steps, so no other locked call sees the core stopped or half loaded.
// Stopping has to come first, since _start() returns at once while started_ is set.
void pipeline_impl::reset() {
  WriterLockGuard guard(*this);
  _stop();
  _load_storage();
  _start();
}

pipeline_impl::State pipeline_impl::check_for_updates() {
  WriterLockGuard guard(*this);
  return _check_for_updates();
}

pipeline_impl::State pipeline_impl::download_updates() {
  WriterLockGuard guard(*this);
  return _download_updates();
}

updates::Depot_Info pipeline_impl::download_depot(const std::string& depot_name) {
  WriterLockGuard guard(*this);
  return _download_depot(depot_name);
}

void pipeline_impl::set_download_automatically(bool download_automatically) {
  WriterLockGuard guard(*this);
  timer_.set_download_automatically(download_automatically);
}

void pipeline_impl::set_status_callback(status_callback callback) {
  // Changes are published under the same lock, so the callback cannot be replaced in the middle of
  // a call to it.
  WriterLockGuard guard(*this);
  status_.set_callback(std::move(callback));
}

void pipeline_impl::set_depot_info_callback(depot_info_callback callback) {
  WriterLockGuard guard(*this);
  depot_info_callback_ = std::move(callback);
}

updates::Status pipeline_impl::get_status() {
  ReaderLockGuard guard(*this);
  // Returned as a copy made under the lock; get() itself refers to the live record, which the next
  // change overwrites.
  return status_.get();
}

bool pipeline_impl::is_update_enabled() {
  ReaderLockGuard guard(*this);
  return update_enabled_;
}

updates::PeriodicCheck pipeline_impl::get_periodic_check() {
  ReaderLockGuard guard(*this);
  return timer_.get_periodic_check();
}

updates::Depository pipeline_impl::get_current_depository() {
  ReaderLockGuard guard(*this);
  return storage_->get_depository(updates::Depot_Usage_CURRENT);
}

updates::Depository pipeline_impl::get_next_depository() {
  ReaderLockGuard guard(*this);
  return storage_->get_depository(updates::Depot_Usage_NEXT);
}

updates::Depot pipeline_impl::get_depot(const std::string& build_id, const std::string& depot_name) {
  ReaderLockGuard guard(*this);
  return storage_->get_depot(build_id, depot_name);
}

std::string pipeline_impl::get_current_build_id() {
  return storage_->get_build_id(updates::Depot_Usage_CURRENT);
}

std::shared_ptr<pipeline_storage> pipeline_impl::get_storage() { return storage_; }

bool pipeline_impl::check_region_valid(const std::string& region, const updates::RegionCondition& condition) {
  return norv::pipeline::check_region_valid(region, condition);
}

void pipeline_impl::on_update_timer() {
  WriterLockGuard guard(*this);
  _on_update_timer();
}

// --- download context

updates::Channel pipeline_impl::get_channel() {
  ReaderLockGuard guard(*this);
  updates::Channel channel = storage_->get_channel_configuration();
  // The groups reported are the keymaster's and not the stored list, which is cleared from this
  // local copy only.
  channel.clear_access_groups();
  for (const auto& uuid : keymaster_->get_access_group_uuids()) channel.add_access_groups(uuid);
  return channel;
}

std::shared_ptr<const pipeline_configuration> pipeline_impl::get_configuration() { return configuration_; }

std::string pipeline_impl::get_current_region() {
  ReaderLockGuard guard(*this);
  return storage_->get_region(updates::Depot_Usage_CURRENT);
}

void pipeline_impl::on_unpack_started() {
  WriterLockGuard guard(*this);
  // Only the first report during a download changes the state. A later one, or one that arrives
  // after an error, finds another state and must not overwrite it.
  if (status_.state() == updates::Status_State_UPDATE_DOWNLOADING)
    _set_status(updates::Status_State_UPDATE_UNPACKING, "");
}

void pipeline_impl::on_depot_downloaded(const updates::Depot_DownloadContext& context) {
  WriterLockGuard guard(*this);
  // _process_depot gets a copy of its own, since the caller's context is const.
  updates::Depot_DownloadContext copy = context;
  _process_depot(copy);
}

void pipeline_impl::remove_cache_entry(const std::string& cache_key) {
  WriterLockGuard guard(*this);
  cache_->remove(cache_key);
}

void pipeline_impl::set_error(std::int32_t error_code, const std::string& message) {
  WriterLockGuard guard(*this);
  _set_error(error_code, message);
}

void pipeline_impl::set_depot_error(const updates::Depot_DownloadContext& context, std::int32_t error_code,
                                    const std::string& message) {
  WriterLockGuard guard(*this);
  _set_depot_error(context.build_id(), context.depot_name(), error_code, message);
}

void pipeline_impl::set_progress(updates::Status_ProgressType type, float percent, float rate,
                                 std::uint64_t download_size, std::uint64_t expected_size) {
  WriterLockGuard guard(*this);
  status_.set_progress(type, percent, rate, download_size, expected_size);
}

void pipeline_impl::set_retry_countdown(std::int32_t code, std::uint32_t countdown) {
  WriterLockGuard guard(*this);
  status_.set_retry_countdown(code, countdown);
}

bool pipeline_impl::set_depot_state(const updates::Depot_DownloadContext& context, updates::Depot_State from,
                                    updates::Depot_State to) {
  WriterLockGuard guard(*this);
  return _set_depot_state(context.build_id(), context.depot_name(), from, to);
}

std::shared_ptr<ireporting_handler> pipeline_impl::get_reporting_handler() {
  ReaderLockGuard guard(*this);
  // Null once the handler's owner has released it, so callers have to test the result. A pointer
  // that is not null keeps the handler alive while they hold it.
  return reporting_handler_.lock();
}

}  // namespace norv::pipeline

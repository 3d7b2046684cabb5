#pragma once
// pipeline: the only face of the update pipeline that the rest of the system sees. It holds the
// core object and forwards every call to it; it has no state and adds no locking of its own
// (see pipeline_impl.h for which call takes the core's lock, and for the callback rules).
//
// Owners: the updates endpoint (built once, started and stopped with the endpoint) and the
// installer's exported functions (built on the stack to read the NEXT depository). Move-only.

#include <memory>
#include <string>

#include "config/application/pipeline_configuration.h"
#include "pipeline/impl/pipeline_impl.h"

namespace norv::pipeline {

class pipeline {
 public:
  using State = pipeline_impl::State;

  // Builds the core (pipeline_impl_builder); throws std::runtime_error "Can't create pipeline"
  // when no object results, and passes the builder's and the core's exceptions through.
  explicit pipeline(std::shared_ptr<const pipeline_configuration> configuration,
                    pipeline_impl_options options = {});
  pipeline(pipeline&&) noexcept = default;
  pipeline& operator=(pipeline&&) noexcept = default;

  void start() { impl_->start(); }
  void stop() { impl_->stop(); }
  void reset() { impl_->reset(); }
  void purge() { impl_->purge(); }
  State check_for_updates() { return impl_->check_for_updates(); }
  State download_updates() { return impl_->download_updates(); }
  updates::Depot_Info download_depot(const std::string& depot_name) {
    return impl_->download_depot(depot_name);
  }
  void finish_update_if_complete() { impl_->finish_update_if_complete(); }
  bool try_set_status(State expected, State new_state) { return impl_->try_set_status(expected, new_state); }
  void enable_update(bool enabled, bool reset_to_defaults) {
    impl_->enable_update(enabled, reset_to_defaults);
  }
  void notify_protection_keys_used() { impl_->notify_protection_keys_used(); }
  void set_channel(const updates::Channel& channel) { impl_->set_channel(channel); }
  void set_download_automatically(bool value) { impl_->set_download_automatically(value); }
  void set_status_callback(pipeline_impl::status_callback callback) {
    impl_->set_status_callback(std::move(callback));
  }
  void set_depot_info_callback(pipeline_impl::depot_info_callback callback) {
    impl_->set_depot_info_callback(std::move(callback));
  }
  updates::Status get_status() { return impl_->get_status(); }
  bool is_auto_update_needed() { return impl_->is_auto_update_needed(); }
  bool is_update_enabled() { return impl_->is_update_enabled(); }
  updates::Channel get_channel() { return impl_->get_channel(); }
  updates::PeriodicCheck get_periodic_check() { return impl_->get_periodic_check(); }
  updates::Depository get_current_depository() { return impl_->get_current_depository(); }
  updates::Depository get_next_depository() { return impl_->get_next_depository(); }
  updates::Depot get_depot(const std::string& build_id, const std::string& name) {
    return impl_->get_depot(build_id, name);
  }
  std::string get_current_build_id() { return impl_->get_current_build_id(); }
  std::shared_ptr<pipeline_storage> get_storage() { return impl_->get_storage(); }
  static bool check_region_valid(const std::string& region, const updates::RegionCondition& condition) {
    return pipeline_impl::check_region_valid(region, condition);
  }

 private:
  std::shared_ptr<pipeline_impl> impl_;
};

}  // namespace norv::pipeline

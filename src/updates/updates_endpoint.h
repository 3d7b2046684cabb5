#pragma once
// norv::updates::updates_endpoint_impl: the router endpoint "updates". It owns the update
// pipeline and serves the "/updates/" routes from it, turns the pipeline's status and depot
// notifications into router broadcasts, and serves the device ownership route over the
// process-wide ownership store.
//
// Two uses. Where a host registers it with a router and starts it, the router calls
// register_routes and the life-cycle hooks, and the handlers serve requests. In the plug-in
// installer only the constructor, register_routes (through the updater proxy, which copies the
// table and drops the handlers) and the destructor run.
//
// Ownership: always owned by a shared pointer (create_updates_endpoint). Route handlers and the
// jobs it queues hold it weakly, so the table installed in a router or a queued depot event never
// keeps it alive, and a job that runs after it is gone drops its event.
//
// Threads: the handlers run on the router's worker for this endpoint, one request at a time; the
// hooks on the thread that drives the life cycle; the pipeline callbacks on whichever thread
// changes the pipeline's state (they send nothing themselves: each broadcast goes through the
// background queue). The destructor may block until pending depot jobs have finished.

#include <functional>
#include <memory>

#include "crash_reporting/level.h"
#include "crash_reporting/sentry.h"
#include "foundation/concurrent/dp_queue.h"
#include "foundation/threading/reference_counter.h"
#include "installer/install_context.h"
#include "norv/common_protocol/updates.pb.h"
#include "pipeline/impl/pipeline.h"
#include "router/endpoint_base.h"
#include "updates/crash_report_handler.h"

namespace norv::updates {

class updates_endpoint_impl : public norv::router::endpoint_base {
 public:
  using request_ptr = std::shared_ptr<norv::router::request>;
  using status = norv::router::request::status;
  using member_handler = status (updates_endpoint_impl::*)(request_ptr);
  using crash_report_handler =
      norv::pipeline::reporting_handler<norv::crash_reporting::sentry, norv::crash_reporting::level_t>;

  // With an empty queue the router facade (which must exist) makes the endpoint a queue of its
  // own. Builds the pipeline; throws std::runtime_error "Can't create pipeline" when it cannot.
  explicit updates_endpoint_impl(std::shared_ptr<norv::router::message_queue> queue);
  ~updates_endpoint_impl() override;

  // The route table (updates_endpoint_routes.cpp). Throws std::bad_weak_ptr, registering nothing,
  // when the endpoint is not owned by a shared pointer.
  void register_routes() override;
  // Clears a stale pending-reboot mark, loads the ownership store, installs the pipeline
  // callbacks, starts the pipeline and brings the supported-devices file up to date.
  void on_will_start() override;
  // Invalidates the ownership store and stops the pipeline.
  void on_will_stop() override;

  // A route handler over `member`: calls it while the endpoint exists, and throws
  // std::runtime_error "Failed to get strong ptr to:  <type name>" once it is gone.
  static norv::router::request_handler make_handler(std::weak_ptr<updates_endpoint_impl> endpoint,
                                                    member_handler member);

  // The pipeline's notifications, as on_will_start installs them: each queues its broadcast on
  // the background queue. A status FEATURE_KEYS_AVAILABLE first updates the supported-devices file
  // on the calling thread. A depot change goes out on "/updates/depot/info" for the CURRENT build,
  // on "/updates/next/depot/info" for the NEXT build, and not at all for another build or once
  // the endpoint is gone.
  void on_pipeline_status(const norv::protocol::updates::Status& status);
  void on_pipeline_depot_changed(const norv::protocol::updates::Depot_Info& info);

  // Update state and configuration (updates_state_handlers.cpp).
  status on_info(request_ptr r);
  status on_next_info(request_ptr r);
  status on_status(request_ptr r);
  status on_reset(request_ptr r);
  status on_purge(request_ptr r);
  status on_channel(request_ptr r);
  status on_periodic_check(request_ptr r);
  status on_enable(request_ptr r);
  status on_check_now(request_ptr r);
  status on_download(request_ptr r);
  status on_depots(request_ptr r);
  status on_next_depots(request_ptr r);
  status on_depot_info(request_ptr r);

  // Plug-in installer status and life cycle (updates_status_handlers.cpp).
  status on_plugin_installer_status(request_ptr r);
  status on_agent_started(request_ptr r);
  status on_auto_update_needed(request_ptr r);
  // Whether the firmware-update tool ("Dornavel.exe" or "Dornavel34.exe", exact names) runs.
  static bool _is_firmware_update_in_progress();

  // Update installation and restart (updates_install_handlers.cpp). The installer object and the
  // launch listener are the process-wide ones of installer_instance.h.
  status on_install(request_ptr r);
  status on_restart_now(request_ptr r);
  status on_reboot_needed(request_ptr r);
  // The install job's work: starts the product's updater installer and tells the launch
  // listener. True when the installer started; failures are logged, nothing is thrown.
  static bool _install_updates(bool is_automatic);

  // Depot installation (updates_depot_install_handlers.cpp).
  status on_depot_info_changed(request_ptr r);
  status on_next_depot_info_changed(request_ptr r);
  status on_depot_reinstall(request_ptr r);

  // Depot files (updates_content_handlers.cpp).
  status on_depot_content(request_ptr r);
  status on_pipeline_to_local(request_ptr r);

  // Device ownership (device_ownership_route.cpp).
  status on_device_ownership(request_ptr r);

 private:
  // The flag "device_cross_support_enabled" (default on; on without a flag store).
  static bool device_ownership_served();
  void clear_stale_reboot_mark();
  void update_supported_devices();
  // Puts a pipeline left in UPDATE_INSTALLING by a launch that never happened back to
  // UPDATE_READY.
  void restore_update_ready();
  // Queues the deferred launches of one install on the launchables queue, with a hold on the
  // pending work, and defers `r`, which the job answers after the launches (and
  // `after_launches`, may be empty) ran.
  status queue_deferred_launches(request_ptr r, norv::installer::deferred_launch_list launches,
                                 const char* handler, const char* cancelled_line,
                                 std::function<void()> after_launches);

  // Tests queue launches on the endpoint's own queue through this class.
  friend class updates_endpoint_test_access;

  std::shared_ptr<crash_report_handler> crash_reports_;
  std::unique_ptr<norv::pipeline::pipeline> pipeline_;
  // The pipeline's storage, taken once: the status callback reads it while the pipeline's lock
  // is held, when the pipeline itself must not be called.
  std::shared_ptr<norv::pipeline::pipeline_storage> storage_;
  std::shared_ptr<norv::concurrent::DpQueue> launchables_queue_;
  norv::util::reference_counter pending_work_;
};

// Makes the endpoint, owned by a shared pointer so that it can hand out references to itself.
// Passes on the constructor's exceptions.
std::shared_ptr<updates_endpoint_impl> create_updates_endpoint(std::shared_ptr<norv::router::message_queue> queue);

}  // namespace norv::updates

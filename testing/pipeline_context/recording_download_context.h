/*
 * Stands in for the pipeline's side of a download: the getters answer from the storage and
 * configuration given to the constructor, and the callbacks append their arguments to lists in
 * call order. A test drives the code under test with this context, then reads the lists through
 * the accessors below, which return copies that later calls do not alter. Messages sent to the
 * reporting handler are kept in that handler, under a mutex of its own. Depot state changes are
 * both carried out on the storage and recorded.
 */
#pragma once
// A pipeline_download_context for the tests of the download groups and jobs, until the pipeline
// core exists: every call is recorded, the channel, region and depot states come from a real
// pipeline storage, and the reporting handler records its events. Header-only; tests that
// include it link the pipeline component.
//
// Any thread may call any operation; the recorded lists are copied out under one mutex.

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crash_reporting/ireporting_handler.h"
#include "pipeline/pipeline_download_context.h"
#include "pipeline/storage/pipeline_storage.h"

namespace testing_support::pipeline {

namespace updates = norv::protocol::updates;

// One report with its format already expanded, so a test compares plain text.
struct RecordedEvent {
  std::string level;  // "info" or "error"
  std::string category;
  std::string text;
};

// Expands and stores each report; the order of the list is the order in which threads reached the
// mutex.
class RecordingReportingHandler : public norv::pipeline::ireporting_handler {
 public:
  void report_info(const char* category, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    // Variadic arguments cannot be passed on to another function directly, so they travel as a
    // va_list, which has to be ended in the function that started it.
    record("info", category, format, args);
    va_end(args);
  }
  void report_error(const char* category, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    record("error", category, format, args);
    va_end(args);
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // In the format attribute, 4 is the position of the format string counting the implicit this as
  // 1, and 0 tells the compiler that the arguments come as a va_list and cannot be checked against
  // it.
  void record(const char* level, const char* category, const char* format, va_list args)
      __attribute__((format(printf, 4, 0))) {
    char text[4096];
    // Text beyond 4095 characters is cut to fit the buffer. The formatting is done before the lock
    // is taken, so the lock covers just the append.
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard lock(mutex_);
    events_.push_back({level, category, text});
  }

  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

struct RecordedProgress {
  updates::Status_ProgressType type;
  float percent;
  float rate;
  std::uint64_t done;
  std::uint64_t total;
};

// One call of set_depot_state; `changed` is the value the caller was given, and it is false both
// when the storage reports no change and when it throws.
struct RecordedStateChange {
  std::string depot_name;
  updates::Depot_State from;
  updates::Depot_State to;
  bool changed;
};

class RecordingDownloadContext : public norv::pipeline::pipeline_download_context {
 public:
  explicit RecordingDownloadContext(std::shared_ptr<norv::pipeline::pipeline_storage> storage,
                                    std::shared_ptr<const norv::pipeline::pipeline_configuration> configuration)
      : storage_(std::move(storage)), configuration_(std::move(configuration)) {}

  // Public so that a test can read the events directly; get_reporting_handler hands out this same
  // object, and its shared ownership lets it outlive the context.
  const std::shared_ptr<RecordingReportingHandler> handler = std::make_shared<RecordingReportingHandler>();

  // The channel and the region are asked of the storage on each call and are not cached here.
  updates::Channel get_channel() override { return storage_->get_channel_configuration(); }
  std::shared_ptr<const norv::pipeline::pipeline_configuration> get_configuration() override { return configuration_; }
  std::string get_current_region() override { return storage_->get_region(updates::Depot::CURRENT); }
  void on_update_check_result(const norv::pipeline::update_check_result& result) override {
    std::lock_guard lock(mutex_);
    check_results_.push_back(result);
  }
  void on_update_details_result(const norv::pipeline::update_details_result& result) override {
    std::lock_guard lock(mutex_);
    details_results_.push_back(result);
  }
  void on_unpack_started() override {
    std::lock_guard lock(mutex_);
    ++unpack_started_;
  }
  // Keeps the capsule's bytes and mode as the pipeline would find them: the file belongs to the
  // job that hands it over and goes with it.
  void on_depot_downloaded(const updates::Depot_DownloadContext& context) override {
    // Reading and stat come before the lock, so file access does not hold up other recording
    // calls. A file that cannot be opened is recorded with empty bytes.
    std::ifstream file(context.downloaded_temp_file_path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    struct stat info {};
    const bool found = ::stat(context.downloaded_temp_file_path().c_str(), &info) == 0;
    std::lock_guard lock(mutex_);
    // The three lists grow together under one lock, so the same index in each describes the same
    // depot.
    downloaded_.push_back(context);
    downloaded_bytes_.push_back(std::move(bytes));
    // The mask drops the file type and keeps the permission bits: a regular file's 0100644 is
    // recorded as 0644. If stat fails, the mode is recorded as 0.
    downloaded_modes_.push_back(found ? info.st_mode & 07777 : 0);
  }
  void remove_cache_entry(const std::string& cache_key) override {
    std::lock_guard lock(mutex_);
    removed_cache_entries_.push_back(cache_key);
  }
  void set_error(std::int32_t code, const std::string& message) override {
    std::lock_guard lock(mutex_);
    errors_.emplace_back(code, message);
  }
  void set_progress(updates::Status_ProgressType type, float percent, float rate, std::uint64_t done,
                    std::uint64_t total) override {
    std::lock_guard lock(mutex_);
    progress_.push_back({type, percent, rate, done, total});
  }
  void set_retry_countdown(std::int32_t code, std::uint32_t countdown) override {
    std::lock_guard lock(mutex_);
    countdowns_.emplace_back(code, countdown);
  }
  bool set_depot_state(const updates::Depot_DownloadContext& context, updates::Depot_State from,
                       updates::Depot_State to) override {
    bool changed = false;
    try {
      // The storage is called without holding the mutex. An exception from it is turned into
      // false, so the caller sees a refused change and the attempt is still recorded below.
      changed = storage_->change_depot_state(context.build_id(), context.depot_name(), from, to);
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    state_changes_.push_back({context.depot_name(), from, to, changed});
    return changed;
  }
  std::shared_ptr<norv::pipeline::ireporting_handler> get_reporting_handler() override { return handler; }

  // --- what was recorded
  std::vector<norv::pipeline::update_check_result> check_results() const { return copy(check_results_); }
  std::vector<norv::pipeline::update_details_result> details_results() const { return copy(details_results_); }
  int unpack_started() const {
    std::lock_guard lock(mutex_);
    return unpack_started_;
  }
  std::vector<updates::Depot_DownloadContext> downloaded() const { return copy(downloaded_); }
  std::vector<std::string> downloaded_bytes() const { return copy(downloaded_bytes_); }
  std::vector<unsigned> downloaded_modes() const { return copy(downloaded_modes_); }
  std::vector<std::string> removed_cache_entries() const { return copy(removed_cache_entries_); }
  std::vector<std::pair<std::int32_t, std::string>> errors() const { return copy(errors_); }
  std::vector<RecordedProgress> progress() const { return copy(progress_); }
  std::vector<std::pair<std::int32_t, std::uint32_t>> countdowns() const { return copy(countdowns_); }
  std::vector<RecordedStateChange> state_changes() const { return copy(state_changes_); }
  // Needs no lock, because the pointer is set in the constructor and is const from then on.
  const std::shared_ptr<norv::pipeline::pipeline_storage>& storage() const { return storage_; }

 private:
  // The return value is built before the lock guard is destroyed, so the whole copy is made under
  // the mutex. Returning a reference instead would let a test read a list while another thread
  // appends to it.
  template <typename T>
  T copy(const T& recorded) const {
    std::lock_guard lock(mutex_);
    return recorded;
  }

  const std::shared_ptr<norv::pipeline::pipeline_storage> storage_;
  const std::shared_ptr<const norv::pipeline::pipeline_configuration> configuration_;
  // Guards the recorded lists and the unpack counter; mutable so that the const accessors can lock
  // it.
  mutable std::mutex mutex_;
  std::vector<norv::pipeline::update_check_result> check_results_;
  std::vector<norv::pipeline::update_details_result> details_results_;
  int unpack_started_ = 0;
  std::vector<updates::Depot_DownloadContext> downloaded_;
  std::vector<std::string> downloaded_bytes_;
  std::vector<unsigned> downloaded_modes_;
  std::vector<std::string> removed_cache_entries_;
  std::vector<std::pair<std::int32_t, std::string>> errors_;
  std::vector<RecordedProgress> progress_;
  std::vector<std::pair<std::int32_t, std::uint32_t>> countdowns_;
  std::vector<RecordedStateChange> state_changes_;
};

}  // namespace testing_support::pipeline

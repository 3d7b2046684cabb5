#pragma once
// Test support for the router's tests: a fixture that owns the router singleton, an endpoint
// whose routes and hooks the test sets, a journal that records the order of events across
// threads, a gate that holds threads until the test opens it, and a collector for completion
// callbacks.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "router/endpoint_base.h"
#include "router/router.h"
#include "router/router_impl.h"
#include "testing/waits.h"

namespace norv::router::testing {

using norv::protocol::Message;
using norv::protocol::Result;

inline Message make_message(Message::Verb verb, const std::string& path) {
  Message m;
  m.set_verb(verb);
  m.set_path(path);
  return m;
}

// An ordered record of events that any thread may append to.
class journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard guard(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> entries() const {
    std::lock_guard guard(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A gate that threads wait at (at most the generous limit) until the test opens it.
class gate {
 public:
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock guard(mutex_);
    return opened_.wait_for(guard, testing_support::kGenerousWait, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Collects the requests that completion callbacks receive.
class completions {
 public:
  response_callback callback() {
    return [this](const std::shared_ptr<request>& r) {
      {
        std::lock_guard guard(mutex_);
        received_.push_back(r);
      }
      count_.Add();
    };
  }
  bool wait_for(int n) { return count_.WaitFor(n); }
  std::vector<std::shared_ptr<request>> received() const {
    std::lock_guard guard(mutex_);
    return received_;
  }
  int count() { return count_.Count(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<request>> received_;
  testing_support::EventCount count_;
};

// An endpoint whose routes are declared by the test and whose hooks write to a journal.
class test_endpoint : public endpoint_base {
 public:
  using route_declaration = std::function<void(test_endpoint&)>;

  test_endpoint(const std::string& name, journal* record = nullptr, route_declaration routes = {})
      : endpoint_base(name), record_(record), routes_(std::move(routes)) {}

  void register_routes() override {
    note("register_routes");
    if (routes_) routes_(*this);
  }
  void on_will_start() override { note("on_will_start"); }
  request::status on_start(const std::shared_ptr<request>& r) override {
    note("on_start");
    return start_handler ? start_handler(r) : endpoint_base::on_start(r);
  }
  void on_started() override { note("on_started"); }
  void on_will_stop() override { note("on_will_stop"); }
  request::status on_stop(const std::shared_ptr<request>& r) override {
    note("on_stop");
    return stop_handler ? stop_handler(r) : endpoint_base::on_stop(r);
  }
  void on_stopped() override { note("on_stopped"); }
  void unregister_routes() override { note("unregister_routes"); }

  request_handler start_handler;
  request_handler stop_handler;

 private:
  void note(const std::string& what) {
    if (record_) record_->add(name() + ":" + what);
  }
  journal* record_;
  route_declaration routes_;
};

// Owns the router singleton for one test.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { router::create("plugin_installer"); }
  void TearDown() override { router::destroy(); }

  router& facade() { return *router::instance(); }
  router_impl& impl() { return *router::instance()->impl(); }

  // Makes, registers and returns an endpoint.
  std::shared_ptr<test_endpoint> add_endpoint(const std::string& name,
                                              test_endpoint::route_declaration routes,
                                              journal* record = nullptr) {
    auto endpoint = std::make_shared<test_endpoint>(name, record, std::move(routes));
    register_endpoint(endpoint);
    return endpoint;
  }

  // The result code of a SET posted to `path`.
  std::int32_t posted_code(const std::string& path) {
    return post_message(path, nullptr)->get()->result_code();
  }

  // Starts the router with short waits for the endpoints.
  void start() {
    impl().set_lifecycle_limits({std::chrono::milliseconds(20000), std::chrono::milliseconds(20000)});
    facade().perform_startup();
  }
};

// A handler that completes at once with SUCCESS and notes its call.
inline request_handler completing(journal* record = nullptr, const std::string& label = {}) {
  return [record, label](const std::shared_ptr<request>& r) {
    if (record) record->add(label);
    return r->complete();
  };
}

}  // namespace norv::router::testing

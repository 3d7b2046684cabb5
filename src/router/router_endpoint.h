#pragma once
// norv::router::router_endpoint: the router's own endpoint "router". It answers GET "/routes" with
// every route the router knows (a norv.protocol.Routes payload). The router makes it at start-up
// and outlives it.

#include "router/endpoint_base.h"

namespace norv::router {

class router_impl;

class router_endpoint : public endpoint_base {
 public:
  explicit router_endpoint(router_impl* router);

  void register_routes() override;

 private:
  request::status on_routes(const std::shared_ptr<request>& r);

  router_impl* const router_;  // not owned
};

}  // namespace norv::router

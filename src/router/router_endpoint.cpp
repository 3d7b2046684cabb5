/*
 * Answers each GET "/routes" on the spot with a freshly filled payload; the Routes object given at
 * registration serves only as the prototype that describes the answer's type.
 */
#include "router/router_endpoint.h"

#include "router/router_impl.h"

namespace norv::router {

router_endpoint::router_endpoint(router_impl* router) : endpoint_base("router"), router_(router) {}

void router_endpoint::register_routes() {
  register_get(
      "/routes", [this](const std::shared_ptr<request>& r) { return on_routes(r); },
      std::make_shared<norv::protocol::Routes>());
}

request::status router_endpoint::on_routes(const std::shared_ptr<request>& r) {
  norv::protocol::Routes routes;
  router_->get_routes(routes);
  return r->complete_with_payload(routes);
}

}  // namespace norv::router

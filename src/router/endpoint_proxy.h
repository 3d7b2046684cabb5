#pragma once
// norv::router::endpoint_proxy: the base of endpoints that stand for endpoints of another process.
// A subclass takes over the routes of a local endpoint in `attach` and forwards them.

#include <memory>

#include "router/endpoint_base.h"

namespace norv::router {

class endpoint_proxy : public endpoint_base {
 public:
  endpoint_proxy() : endpoint_base("endpoint_proxy") {}

  virtual void attach(std::shared_ptr<endpoint_base> local_endpoint) = 0;
};

}  // namespace norv::router

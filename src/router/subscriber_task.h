#pragma once
// The handlers of a SUBSCRIBE route: each runs as its own task on the task pool with its own
// request (a copy of the incoming envelope, no callback); the incoming request is completed with
// SUCCESS at once, and the caller (a router worker thread) returns only when every handler has.
// A handler that throws, or leaves its request open, has its request completed for it.

#include <list>
#include <memory>

#include "router/endpoint_base.h"

namespace norv::router {

request::status run_subscribers(const std::shared_ptr<request>& incoming,
                                const std::list<handlers_token_pair::entry>& handlers);

}  // namespace norv::router

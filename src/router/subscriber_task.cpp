/*
 * Fans one incoming message out to a list of handlers and waits for them. run_subscribers gives
 * each handler a fresh request around the shared envelope and starts run_subscriber on it as a
 * pool task. That function turns whatever the handler does into a completed request, so no
 * exception leaves the task through the handler.
 */
#include "router/subscriber_task.h"

#include <vector>

#include "router/exception_text.h"
#include "router/request_impl.h"
#include "standins/ppl/task.h"

namespace norv::router {

namespace {

using norv::protocol::Result;

void run_subscriber(const std::shared_ptr<request>& own, const request_handler& handler) {
  std::int32_t code = Result::SUCCESS;
  std::string what;
  try {
    handler(own);
  } catch (const request_unpack_exception& e) {
    code = Result::INVALID_ARG;
    what = e.what();
  } catch (const std::exception& e) {
    code = Result::FAULTED;
    what = exception_text(e);
  } catch (...) {
    code = Result::FAULTED;
    what = "Handler raised an unknown exception.";
  }
  // Completes only a request that is still open: a handler that completed it and then threw keeps
  // its own result, while one that merely returned gets SUCCESS with an empty text.
  if (!own->is_completed()) own->complete_with_error(code, what);
}

}  // namespace

request::status run_subscribers(const std::shared_ptr<request>& incoming,
                                const std::list<handlers_token_pair::entry>& handlers) {
  std::vector<standins::ppl::task<void>> tasks;
  tasks.reserve(handlers.size());
  // The subscribers' requests share the incoming envelope; each completion puts its own in place.
  const auto envelope = incoming->message();
  for (const auto& entry : handlers) {
    std::shared_ptr<request> own = request_impl::make_request(nullptr, envelope, response_callback());
    tasks.push_back(
        standins::ppl::create_task([own, handler = entry.handler] { run_subscriber(own, handler); }));
  }
  // The tasks are already started but not yet waited for, so the sender's answer does not depend
  // on how long the handlers take or how they end.
  const auto status = incoming->complete();
  for (const auto& t : tasks) t.wait();
  return status;
}

}  // namespace norv::router

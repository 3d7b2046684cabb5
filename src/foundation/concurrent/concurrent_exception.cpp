/*
 * Keeps the text for what() and logs that copy, because the constructor's parameter is already
 * moved from.
 */
#include "foundation/concurrent/concurrent_exception.h"

#include "foundation/concurrent/logger.h"

namespace norv::concurrent {

ConcurrentException::ConcurrentException(std::string message) : message_(std::move(message)) {
  impl::logMessage(impl::moduleSink(), impl::kLogDebug, "ConcurrentException: %s\n", message_.c_str());
}

}  // namespace norv::concurrent

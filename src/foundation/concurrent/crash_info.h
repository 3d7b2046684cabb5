#pragma once
// What a queue keeps of a job that threw, for an optional crash handler: the job itself (owned),
// its id and name, and the exception.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "foundation/concurrent/job.h"

namespace norv::concurrent {

class CrashInfo {
 public:
  CrashInfo(std::unique_ptr<Job> job, std::exception_ptr exception)
      : id(job->id()), name(job->name()), exception(std::move(exception)), job(std::move(job)) {}
  virtual ~CrashInfo() = default;

  const std::uint64_t id;
  const std::string name;
  const std::exception_ptr exception;
  const std::unique_ptr<Job> job;
};

// Called once per kept crash info when the queue is torn down, with the exception rethrown as
// std::exception (other exceptions are dropped).
using CrashHandler = std::function<void(const CrashInfo&, const std::exception&)>;

}  // namespace norv::concurrent

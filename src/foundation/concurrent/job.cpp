/*
 * Hands out job ids from one atomic counter and runs the stored functions, passing the cancelled
 * flag on for them to honour.
 */
#include "foundation/concurrent/job.h"

#include <atomic>

namespace norv::concurrent {
namespace {

std::atomic<std::uint64_t> next_job_id{0};

std::string NameOrPlaceholder(std::string name, std::uint64_t id) {
  if (!name.empty()) return name;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "?" + text + "?".
  std::string placeholder(1, '?');
  placeholder += std::to_string(id);
  placeholder += '?';
  return placeholder;
}

}  // namespace

// id_ is declared before name_ and so is set first, as the placeholder needs it; the first job
// gets id 0 and, if unnamed, becomes ?0?.
Job::Job(std::string name) : id_(next_job_id.fetch_add(1)), name_(NameOrPlaceholder(std::move(name), id_)) {}

DelayedJob::DelayedJob(std::string name, std::chrono::steady_clock::time_point due, JobFunction function)
    : Job(std::move(name)), due_(due), function_(std::move(function)) {}

void DelayedJob::execute(bool cancelled) { function_(cancelled); }

namespace impl {

LambdaJob::LambdaJob(JobFunction function, std::string name)
    : Job(std::move(name)), function_(std::move(function)) {}

void LambdaJob::execute(bool cancelled) { function_(cancelled); }

}  // namespace impl
}  // namespace norv::concurrent

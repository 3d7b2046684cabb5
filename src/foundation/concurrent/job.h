#pragma once
// Units of work for the job queues.
//
// Every job gets a process-wide unique id at construction (increasing in creation order across
// all queues); a job made without a name is named "?<id>?". execute(cancelled) does the work; the
// flag is true when the job runs only because its queue is torn down or drained with
// cancellation, and the job then skips its work and releases what it holds. A queue runs and
// destroys each job it accepted exactly once, on one of its threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace norv::concurrent {

class Job {
 public:
  explicit Job(std::string name = {});
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  virtual void execute(bool cancelled) = 0;

  std::uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }

 private:
  const std::uint64_t id_;
  const std::string name_;
};

using JobFunction = std::function<void(bool cancelled)>;

// A job that runs a function due at a time on the steady clock (used by the dispatch queues).
class DelayedJob : public Job {
 public:
  DelayedJob(std::string name, std::chrono::steady_clock::time_point due, JobFunction function);

  void execute(bool cancelled) override;
  std::chrono::steady_clock::time_point due() const { return due_; }
  // Hands the function over (the job is spent afterwards).
  JobFunction takeFunction() { return std::move(function_); }

 private:
  std::chrono::steady_clock::time_point due_;
  JobFunction function_;
};

namespace impl {

class LambdaJob : public Job {
 public:
  explicit LambdaJob(JobFunction function, std::string name = {});
  void execute(bool cancelled) override;

 private:
  JobFunction function_;
};

}  // namespace impl
}  // namespace norv::concurrent

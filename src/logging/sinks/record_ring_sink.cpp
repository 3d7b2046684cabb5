/*
 * Stores records by appending until the capacity is reached, then overwrites in a circle from
 * `oldest_`. Readers turn an age into a slot through kept() and copy the result out under the
 * lock.
 */
#include "logging/sinks/record_ring_sink.h"

#include <algorithm>

namespace norv::logging {

namespace {
// The first allocation holds this many records; each later one doubles, up to the capacity.
constexpr std::size_t kFirstRecords = 64;
}  // namespace

RecordRingSink::RecordRingSink(std::size_t capacity) : capacity_(capacity) {}

void RecordRingSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (capacity_ == 0) return;
  if (records_.size() < capacity_) {
    // With capacity 100 the storage grows from 0 to 64, then to 100 rather than 128.
    if (records_.size() == records_.capacity())
      records_.reserve(std::min(capacity_, std::max(kFirstRecords, 2 * records_.capacity())));
    records_.emplace_back(msg);
    return;
  }
  records_[oldest_] = spdlog::details::log_msg_buffer(msg);
  // With capacity 3 and seven records logged, slot 0 holds the 7th and `oldest_` is 1, the 5th.
  oldest_ = (oldest_ + 1) % capacity_;
}

// `oldest_` stays 0 until the ring is full. There must be a record: an empty ring would divide by
// zero.
const spdlog::details::log_msg_buffer& RecordRingSink::kept(std::size_t index) const {
  return records_[(oldest_ + index) % records_.size()];
}

// With 3 records, limit 2 starts at 1 and limit 5 at 0.
std::size_t RecordRingSink::first_of_last(std::size_t limit) const {
  const std::size_t available = records_.size();
  return limit == 0 || limit >= available ? 0 : available - limit;
}

std::vector<spdlog::details::log_msg_buffer> RecordRingSink::last_raw(std::size_t limit) {
  std::lock_guard guard(mutex_);
  std::vector<spdlog::details::log_msg_buffer> result;
  const std::size_t first = first_of_last(limit);
  result.reserve(records_.size() - first);
  for (std::size_t i = first; i < records_.size(); ++i) result.push_back(kept(i));
  return result;
}

std::vector<std::string> RecordRingSink::last_formatted(std::size_t limit) {
  std::lock_guard guard(mutex_);
  std::vector<std::string> result;
  const std::size_t first = first_of_last(limit);
  result.reserve(records_.size() - first);
  for (std::size_t i = first; i < records_.size(); ++i) {
    spdlog::memory_buf_t formatted;
    formatter_->format(kept(i), formatted);
    result.emplace_back(formatted.data(), formatted.size());
  }
  return result;
}

}  // namespace norv::logging

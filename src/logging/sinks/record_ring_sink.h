#pragma once
// RecordRingSink: the in-memory log, the last `capacity` records kept raw and formatted only when
// they are read (SaveInMemoryLogs, or a new default logger taking the history over).
//
// It keeps what spdlog's ringbuffer sink keeps, but its storage grows with the records instead of
// being built whole up front: 10,000 empty records are some 4 MB, which every process would touch
// at start-up whether it logs ten lines or ten thousand. Any thread may log and read; records
// are stored and read under the sink's lock.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>

namespace norv::logging {

class RecordRingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // A capacity of 0 keeps nothing.
  explicit RecordRingSink(std::size_t capacity);

  // The newest `limit` records (all when 0), oldest first.
  std::vector<spdlog::details::log_msg_buffer> last_raw(std::size_t limit = 0);
  // The same, each formatted with the sink's formatter.
  std::vector<std::string> last_formatted(std::size_t limit = 0);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // The `index`-th oldest record kept; the caller holds the lock.
  const spdlog::details::log_msg_buffer& kept(std::size_t index) const;
  // Where the newest `limit` records start; the caller holds the lock.
  std::size_t first_of_last(std::size_t limit) const;

  const std::size_t capacity_;
  // Grows to capacity_ records; once full, the next record replaces the oldest, at oldest_.
  std::vector<spdlog::details::log_msg_buffer> records_;
  std::size_t oldest_ = 0;
};

}  // namespace norv::logging

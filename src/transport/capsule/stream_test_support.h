#pragma once
// Test helpers for the capsule streams: an upstream that hands out given blocks, and a pull that
// collects everything a chain produces.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "transport/capsule/buffered_stream.h"

namespace norv::pipeline::testing {

// Yields the given blocks one per next(), then reports false.
class block_source : public buffered_stream {
 public:
  explicit block_source(std::deque<std::string> blocks) : buffered_stream(0), blocks_(std::move(blocks)) {}
  bool next() override {
    if (blocks_.empty()) return false;
    buffer_.assign(blocks_.front().begin(), blocks_.front().end());
    blocks_.pop_front();
    return true;
  }
  void add(std::string block) { blocks_.push_back(std::move(block)); }

 private:
  std::deque<std::string> blocks_;
};

// Pulls `stream` until it reports false; the blocks' bytes in order.
inline std::string pull_all(buffered_stream& stream, std::vector<std::size_t>* block_sizes = nullptr) {
  std::string out;
  while (stream.next()) {
    out.append(stream.buffer().begin(), stream.buffer().end());
    if (block_sizes) block_sizes->push_back(stream.buffer().size());
  }
  return out;
}

inline std::string text_of(const byte_buffer& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace norv::pipeline::testing

#pragma once
// Test support shared by the stores built on the file-store shape.

#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace norv::installer::testing {

// The whole content of a file; empty when it cannot be read.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two stores of one file, holding different content (`one` and `two` as written), write it 50
// times each at once while the test reads the file 200 times: every read, and the end, shows
// one of them whole (an empty read is a file between its truncation and its first byte).
template <typename Store>
void ExpectConcurrentWritesNeverInterleave(Store& first, Store& second, const std::string& one,
                                           const std::string& two, const std::function<std::string()>& on_disk) {
  std::latch start(2);
  auto writer = [&start](Store& store) {
    start.arrive_and_wait();
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(store.write_to_disk());
  };
  std::thread a(writer, std::ref(first));
  std::thread b(writer, std::ref(second));
  for (int i = 0; i < 200; ++i) {
    const std::string text = on_disk();
    if (!text.empty()) {
      EXPECT_TRUE(text == one || text == two) << text;
    }
  }
  a.join();
  b.join();
  const std::string last = on_disk();
  EXPECT_TRUE(last == one || last == two) << last;
}

}  // namespace norv::installer::testing

/*
 * Exercises the ring buffer through separate LogBuffer::Globals instances whose output and flush
 * callbacks are replaced, so drained records land in memory instead of the log file. Where exact
 * ring positions or counts matter, the instance has no log thread and the test drains it on its
 * own thread. Where the log thread runs, a test waits for a condition or calls shutdown() before
 * it checks results. The callbacks refer to state owned by the test, which must outlive the
 * Globals, because the destructor of Globals still writes what is pending.
 */
#include "logging/xlog/log_buffer.h"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/xlog/xlog.h"
#include "testing/temp_system_root.h"
#include "testing/waits.h"

namespace xlog {
namespace {

// What the log buffer wrote: each record's message, and the thread that wrote it.
class Recorder {
 public:
  // The callbacks capture `this`, so the Recorder must outlive the Globals built from these
  // options.
  LogBuffer::Globals::Options options(std::uint64_t entries, std::uint64_t bytes, bool thread) {
    LogBuffer::Globals::Options options;
    options.ring_entries = entries;
    options.ring_bytes = bytes;
    options.start_log_thread = thread;
    options.output = [this](std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, const char* record) {
      // A record is three zero-terminated strings in a row: tag, function, message. For "-t-", "f"
      // and "m" the function starts at byte 4 (3 + 1) and the message at byte 6 (4 + 1 + 1).
      const std::string tag(record);
      const char* function = record + tag.size() + 1;
      const char* message = function + std::string(function).size() + 1;
      std::lock_guard lock(mutex_);
      tags_.push_back(tag);
      messages_.emplace_back(message);
      // Tells records written by the log thread from those written directly by the inserting
      // thread.
      writers_.push_back(std::this_thread::get_id());
    };
    options.flush = [this](const char* caller) {
      std::lock_guard lock(mutex_);
      flushes_.emplace_back(caller);
    };
    return options;
  }
  // Returns a copy taken under the lock, since the log thread may still be appending; the other
  // getters do the same.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> tags() {
    std::lock_guard lock(mutex_);
    return tags_;
  }
  std::vector<std::thread::id> writers() {
    std::lock_guard lock(mutex_);
    return writers_;
  }
  std::vector<std::string> flushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> tags_;
  std::vector<std::string> messages_;
  std::vector<std::thread::id> writers_;
  std::vector<std::string> flushes_;
};

// With the default tag a record takes the message length plus 7 bytes: "-t-", "f" and three zeros.
// The tests' byte arithmetic relies on this.
bool put(LogBuffer::Globals& globals, const std::string& message, const char* tag = "t") {
  return globals.insert(1, 2, 3, 2, tag, "f", message.data(), message.size());
}

// Plays the part of the log thread on the calling thread, for Globals started without one, until
// no call makes progress.
void drain(LogBuffer::Globals& globals) {
  while (globals.output_from_oldest_buffer()) {
  }
}

// Counts this process's threads by the name the kernel reports for each task. A thread that ends
// during the scan leaves nothing to read and is not counted.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (const dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++count;
  }
  closedir(tasks);
  return count;
}

// The buffer logs its own messages through the process-wide xlog, whose settings come from the
// registry of the test's system root.
class LogBufferTest : public testing_support::SystemRootTest {
 protected:
  // As a fixture member it is destroyed after the Globals local to each test body, which the
  // callbacks need.
  Recorder recorder_;
};

TEST_F(LogBufferTest, TheFirstMessagesCreateOneDefaultRingAndOneLogThread) {
  xlog_printf("", 2, "warm_up", "the process-wide buffer starts its own thread first");
  // Threads name themselves when they start: wait for the names to settle before counting.
  ASSERT_TRUE(
      testing_support::WaitUntil([] { return threads_named("xlog") >= 1 || LogBuffer::is_shut_down(); }));
  // The process-wide buffer's log thread carries the same name, so only the difference from this
  // baseline belongs to the instance under test.
  const int before = threads_named("xlog");
  LogBuffer::Globals globals(recorder_.options(LogBuffer::kDefaultEntries, LogBuffer::kDefaultBytes, true));
  // Releases the eight writers together, so that their first inserts compete to create the ring
  // and find the log thread.
  std::latch start(8);
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      put(globals, "first " + std::to_string(i));
    });
  for (auto& writer : writers) writer.join();
  // Every log thread started has run by the time the messages are out.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return globals.pending() == 0; }));

  ASSERT_TRUE(globals.current_ring());
  EXPECT_EQ(globals.current_ring()->entry_count(), 12500u);
  EXPECT_EQ(globals.current_ring()->byte_count(), 1250000u);
  EXPECT_EQ(threads_named("xlog") - before, 1);
  globals.shutdown();
  EXPECT_EQ(recorder_.messages().size(), 8u);
}

TEST_F(LogBufferTest, AFullRingRefusesAndCountsTheMessageAsLost) {
  LogBuffer::Globals globals(recorder_.options(LogBuffer::kDefaultEntries, LogBuffer::kDefaultBytes, false));
  // Without a drainer the ring is not replaced when it passes four fifths (10000 entries), so it
  // can really fill up. At 8 bytes a record only 99984 bytes are used, which leaves the entry
  // count as the limit: two short of 12500, the next message is refused.
  for (int i = 0; i < 12498; ++i) ASSERT_TRUE(put(globals, "m")) << i;
  EXPECT_EQ(globals.current_ring()->usage().entries, 12498u);
  EXPECT_FALSE(put(globals, "refused"));
  EXPECT_EQ(globals.lost_total(), 1u);
}

TEST_F(LogBufferTest, ARecordThatDoesNotFitBeforeTheEndStartsAtZeroAndFreesTheTail) {
  // Five records use 5 of 10 entries and 300 of 401 bytes, both below four fifths, so the same
  // ring stays in use and its positions can be followed.
  LogBuffer::Globals globals(recorder_.options(10, 401, false));
  const std::string message(53, 'm');  // 60 bytes with "-t-", "f" and the three zeros
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(put(globals, message));
  drain(globals);
  const auto ring = globals.current_ring();
  EXPECT_EQ(ring->read_position(), (LogBuffer::Position{5, 300}));

  ASSERT_TRUE(put(globals, std::string(53, 'a')));  // 300 to 360
  ASSERT_TRUE(put(globals, std::string(53, 'b')));  // 41 bytes left: stored at 0
  EXPECT_EQ(ring->write_position(), (LogBuffer::Position{7, 60}));
  drain(globals);
  // Reading goes from 300 to 360, skips the 41 empty bytes up to 401, and ends at 60 after the
  // record stored at 0. Had the tail not been released with that record, the two positions would
  // differ.
  EXPECT_EQ(ring->read_position(), (LogBuffer::Position{7, 60}));
  const auto messages = recorder_.messages();
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[5], std::string(53, 'a'));
  EXPECT_EQ(messages[6], std::string(53, 'b'));
}

TEST_F(LogBufferTest, ARingAtFourFifthsOfItsEntriesIsReplacedByALargerOneDrainedAfterIt) {
  LogBuffer::Globals globals(recorder_.options(LogBuffer::kDefaultEntries, LogBuffer::kDefaultBytes, false));
  // 10000 is exactly four fifths of 12500 entries, while the text stays far below four fifths of
  // the bytes. The drain call that follows makes the replacement: three times the entries, twice
  // the bytes.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(put(globals, std::to_string(i)));
  ASSERT_TRUE(globals.output_from_oldest_buffer());
  EXPECT_EQ(globals.current_ring()->entry_count(), 37500u);
  EXPECT_EQ(globals.current_ring()->byte_count(), 2500000u);
  // These ten go into the new ring while the old one still holds records, so the order check below
  // shows that the old ring is emptied first.
  for (int i = 10000; i < 10010; ++i) ASSERT_TRUE(put(globals, std::to_string(i)));
  drain(globals);

  const auto messages = recorder_.messages();
  ASSERT_EQ(messages.size(), 10010u);
  for (int i = 0; i < 10010; ++i) ASSERT_EQ(messages[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_EQ(globals.old_ring_count(), 1u);  // the last old ring stays, empty
}

TEST_F(LogBufferTest, InMemoryOnlyModeTheLogThreadKeepsFourOldRings) {
  LogBuffer::Globals globals(recorder_.options(50, 100000, true));
  // Set before the first message, so that the log thread never writes one and the recorder must
  // stay empty to the end.
  globals.set_write_to_file(false);
  for (int ring = 0; ring < 6; ++ring) {
    // The first ring is made by the first message, and the log thread may replace a ring as
    // soon as its 40th arrives: the ring being filled is known only between the two.
    ASSERT_TRUE(put(globals, "r" + std::to_string(ring)));
    // Holding the pointer keeps this ring alive, so its address cannot be reused and the
    // comparison below reliably detects a replacement.
    const auto filling = globals.current_ring();
    for (int i = 1; i < 40; ++i) ASSERT_TRUE(put(globals, "r" + std::to_string(ring))) << ring << " " << i;
    ASSERT_TRUE(testing_support::WaitUntil([&] { return globals.current_ring() != filling; })) << ring;
  }
  // Seven rings were made; the two oldest were dropped with their 80 messages.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    // Six rings of 40 messages were replaced and the seventh is empty. Four old rings remain,
    // hence 4 * 40 = 160 pending. The log thread drops rings in its own time, so the state is
    // waited for.
    return globals.old_ring_count() == 4 && globals.pending() == 160;
  })) << globals.old_ring_count()
      << " " << globals.pending();
  globals.shutdown();
  EXPECT_TRUE(recorder_.messages().empty());
}

TEST_F(LogBufferTest, AfterShutdownMessagesAreWrittenAndFlushedByTheCallingThread) {
  LogBuffer::Globals globals(recorder_.options(LogBuffer::kDefaultEntries, LogBuffer::kDefaultBytes, true));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(put(globals, "before " + std::to_string(i)));
  globals.shutdown();
  EXPECT_EQ(recorder_.messages().size(), 100u);  // the log thread wrote what was pending
  globals.shutdown();                            // a second shutdown changes nothing

  ASSERT_TRUE(put(globals, "after", "net"));
  const auto messages = recorder_.messages();
  ASSERT_EQ(messages.size(), 101u);
  EXPECT_EQ(messages.back(), "after");
  EXPECT_EQ(recorder_.tags().back(), "-net-");
  // With the log thread stopped, insert() itself calls the output on this thread and then the
  // flush, naming itself as the caller.
  EXPECT_EQ(recorder_.writers().back(), std::this_thread::get_id());
  EXPECT_EQ(recorder_.flushes().back(), "insert");
}

// Eight producers against small rings that are replaced and fill up: every message comes out
// exactly once and whole, or was refused and counted as lost.
TEST_F(LogBufferTest, UnderContentionEveryRecordIsWrittenOnceOrCountedAsLost) {
  constexpr int kProducers = 8;
  constexpr int kMessages = 20000;
  std::mutex seen_mutex;
  // Counters rather than flags, so that a record written twice shows up as 2.
  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kMessages, 0));
  std::atomic<int> torn{0};
  LogBuffer::Globals::Options options;
  options.ring_entries = 256;
  options.ring_bytes = 16384;
  options.flush = [](const char*) {};
  options.output = [&](std::uint64_t, std::uint64_t, std::uint32_t thread_id, std::uint32_t,
                       const char* record) {
    const std::string tag(record);
    const std::string function(record + tag.size() + 1);
    // The 2 covers the zeros after tag and function: for "-stress-" and "producer" the message
    // starts at 8 + 8 + 2 = 18.
    const std::string message(record + tag.size() + function.size() + 2);
    if (tag == "-warmup-") return;
    int producer = -1, sequence = -1, consumed = 0;
    // A record is whole only if each part agrees with the others. "3:100:www" must come with
    // thread id 3, and its body must be 100 % 97 = 3 letters of 'a' + 100 % 26, which is 'w'. `%n`
    // stores the body's offset without adding to sscanf's result, so 2 means both numbers were
    // read.
    if (tag != "-stress-" || function != "producer" ||
        std::sscanf(message.c_str(), "%d:%d:%n", &producer, &sequence, &consumed) != 2 || producer < 0 ||
        producer >= kProducers || sequence < 0 || sequence >= kMessages ||
        static_cast<std::uint32_t>(producer) != thread_id ||
        message.substr(static_cast<std::size_t>(consumed)) !=
            std::string(static_cast<std::size_t>(sequence % 97), static_cast<char>('a' + sequence % 26))) {
      ++torn;
      return;
    }
    std::lock_guard lock(seen_mutex);
    ++seen[static_cast<std::size_t>(producer)][static_cast<std::size_t>(sequence)];
  };
  // Declared after the state its callbacks capture by reference, and therefore destroyed before
  // it.
  LogBuffer::Globals globals(std::move(options));
  // Start once the log thread drains, so that the rings are both filled and emptied at once.
  put(globals, "warm-up", "warmup");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return globals.pending() == 0; }));
  // Each producer writes only its own row and the rows are read after the joins, so no lock is
  // needed.
  std::vector<std::vector<char>> accepted(kProducers, std::vector<char>(kMessages, 0));
  std::latch start(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int s = 0; s < kMessages; ++s) {
        const std::string message =
            std::to_string(p) + ":" + std::to_string(s) + ":" +
            std::string(static_cast<std::size_t>(s % 97), static_cast<char>('a' + s % 26));
        const bool stored = globals.insert(1, 2, static_cast<std::uint32_t>(p), 3, "stress", "producer",
                                           message.data(), message.size());
        accepted[static_cast<std::size_t>(p)][static_cast<std::size_t>(s)] = stored;
        if (!stored) std::this_thread::yield();  // let the log thread catch up
      }
    });
  }
  // Producers must finish before shutdown, or late messages would bypass the rings and be written
  // directly. After shutdown `seen` no longer changes and can be read without its mutex.
  for (auto& producer : producers) producer.join();
  globals.shutdown();

  EXPECT_EQ(torn.load(), 0);
  std::uint64_t refused = 0;
  int wrong = 0;
  for (int p = 0; p < kProducers; ++p) {
    for (int s = 0; s < kMessages; ++s) {
      const bool stored = accepted[static_cast<std::size_t>(p)][static_cast<std::size_t>(s)] != 0;
      refused += stored ? 0 : 1;
      // Catches an accepted record that vanished, one written twice, and a refused one that was
      // written anyway.
      if (seen[static_cast<std::size_t>(p)][static_cast<std::size_t>(s)] != (stored ? 1 : 0)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  // Reported with the test result but not checked, since how often the rings fill or grow depends
  // on scheduling.
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("largest_ring", static_cast<int>(globals.current_ring()->entry_count()));
  EXPECT_EQ(refused, globals.lost_total());
  EXPECT_EQ(globals.pending(), 0u);
}

}  // namespace
}  // namespace xlog

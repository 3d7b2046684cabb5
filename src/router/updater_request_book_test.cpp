/*
 * Checks the request book's two collections, requests not yet sent and requests pending under a
 * reply id, and the expiry they share. The time is passed into the calls as an argument, so the
 * tests step through a 60 s lifetime without sleeping. The fixture gives each test a new book and
 * three distinct requests, which are compared by pointer.
 */
#include "router/updater_request_book.h"

#include <gtest/gtest.h>

#include <string>

#include "router/request_impl.h"

namespace norv::router {
namespace {

using namespace std::chrono_literals;
using clock = updater_request_book::clock;
using request_ptr = updater_request_book::request_ptr;
using requests = std::vector<request_ptr>;

request_ptr make(const std::string& path) { return request_impl::make_request(path, request_handler(), {}); }

class UpdaterRequestBook : public ::testing::Test {
 protected:
  const clock::time_point t0 = clock::time_point(1h);
  updater_request_book book{60s};
  request_ptr a = make("/a"), b = make("/b"), c = make("/c");
};

TEST_F(UpdaterRequestBook, UnsentRequestsComeOutInArrivalOrder) {
  book.queue_unsent(a, t0);
  book.queue_unsent(b, t0 + 1s);
  book.queue_unsent(c, t0 + 2s);
  EXPECT_TRUE(book.has_unsent());
  EXPECT_EQ(book.take_unsent(), (requests{a, b, c}));
  EXPECT_FALSE(book.has_unsent());
  // Taking the unsent requests also drops their deadlines, so nothing is left to wait for.
  EXPECT_EQ(book.time_to_next_expiry(t0), std::nullopt);
}

TEST_F(UpdaterRequestBook, AnEntryExpiresOnlyOnceItsDeadlineHasPassed) {
  book.queue_unsent(a, t0);
  book.queue_unsent(b, t0 + 10s);
  // The deadlines are t0 + 60 s for a, t0 + 65 s for c and t0 + 70 s for b, so expiry has to
  // alternate between the two collections.
  book.add_pending(1, c, t0 + 5s);
  EXPECT_TRUE(book.take_expired(t0 + 60s).empty()) << "a deadline equal to now stays";
  EXPECT_EQ(book.take_expired(t0 + 60s + 1ns), (requests{a}));
  EXPECT_EQ(book.take_expired(t0 + 65s + 1ns), (requests{c}));
  EXPECT_EQ(book.pending_count(), 0u);
  // Expiry removed the entry along with its id, so a late reply finds nothing.
  EXPECT_EQ(book.take_pending(1), nullptr);
  EXPECT_TRUE(book.has_unsent()) << "b is due only at t0 + 70 s";
  EXPECT_EQ(book.take_expired(t0 + 71s), (requests{b}));
}

TEST_F(UpdaterRequestBook, TheWaitIsRoundedUpSoATimerNeverFiresEarly) {
  struct Case {
    clock::duration entered_before_now;  // how long before `now` the only entry came in
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {0ns, 60001ms},             // due at now + 60 s, expires one nanosecond later
      {1ms, 60000ms},             // 59.999 s + 1 ns rounds up to 60 s
      {500us, 60000ms},           // 59.9995 s + 1 ns
      {60s - 1ns, 1ms},           // 1 ns + 1 ns
      {60s, 1ms},                 // due exactly now, not expired yet
      {60s + 1ns, 0ms},           // already expired
      {2min, 0ms},
  };
  for (const auto& c : cases) {
    // A new book for each case keeps the entry under test the only one that decides the wait.
    updater_request_book one{60s};
    const auto now = t0 + 10min;
    one.add_pending(7, a, now - c.entered_before_now);
    EXPECT_EQ(one.time_to_next_expiry(now), c.wait) << (c.entered_before_now.count()) << " ns before";
    // Waiting the computed time is always enough for the entry to expire.
    if (c.wait > 0ms) {
      // One millisecond less must not be enough: with a wait of 60001 ms, now + 60000 ms is
      // exactly the deadline, and the entry stays.
      EXPECT_TRUE(one.take_expired(now + c.wait - 1ms).empty());
      EXPECT_EQ(one.take_expired(now + c.wait), (requests{a}));
    }
  }
}

TEST_F(UpdaterRequestBook, TheNextExpiryIsTheEarliestOfUnsentAndPending) {
  book.queue_unsent(a, t0 + 3s);
  book.add_pending(9, b, t0 + 1s);
  // The lower id has the later deadline, so a book that went by id order would give the wrong wait
  // here.
  book.add_pending(4, c, t0 + 2s);
  EXPECT_EQ(book.time_to_next_expiry(t0), 61001ms);
  EXPECT_EQ(book.take_pending(9), b);
  EXPECT_EQ(book.time_to_next_expiry(t0), 62001ms);
  EXPECT_EQ(book.take_all_pending(), (requests{c}));
  EXPECT_EQ(book.time_to_next_expiry(t0), 63001ms);
  book.clear();
  EXPECT_EQ(book.time_to_next_expiry(t0), std::nullopt);
}

TEST_F(UpdaterRequestBook, ATakenReplyIdMatchesNothingAfterwards) {
  book.add_pending(1, a, t0);
  book.add_pending(2, b, t0);
  EXPECT_EQ(book.take_pending(3), nullptr);
  EXPECT_EQ(book.take_pending(2), b);
  EXPECT_EQ(book.take_pending(2), nullptr) << "a second reply finds no entry";
  EXPECT_EQ(book.pending_count(), 1u);
  EXPECT_EQ(book.take_expired(t0 + 61s), (requests{a}));
}

TEST_F(UpdaterRequestBook, ABackwardTimePointKeepsUnsentDeadlinesOrdered) {
  book.queue_unsent(a, t0 + 5s);
  book.queue_unsent(b, t0);  // joins at a's deadline rather than jumping the queue
  // By its own arrival b would be due at t0 + 60 s and gone by now; it is held until a's t0 + 65
  // s.
  EXPECT_TRUE(book.take_expired(t0 + 61s).empty());
  EXPECT_EQ(book.take_expired(t0 + 66s), (requests{a, b}));
}

}  // namespace
}  // namespace norv::router

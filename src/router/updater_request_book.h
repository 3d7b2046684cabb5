#pragma once
// norv::router::updater_request_book: the updater proxy's record of the requests it holds, each
// with the deadline by which the service must have answered it.
//
// Two kinds of entries: unsent requests, waiting in arrival order until the service is ready, and
// pending requests, forwarded under a message id and waiting for the reply with that id. Both get
// the same deadline, the time of entry plus the book's limit; an entry whose deadline has passed
// is taken out by `take_expired` and the proxy completes it with UNREACHABLE. Keeping pending
// entries on a deadline too means a reply that never comes (a dead connection, a service that
// ignores a forwarded broadcast) cannot hold a request open for ever.
//
// The book only keeps entries and does arithmetic on time points the caller passes in; it
// completes nothing. Not thread-safe: the proxy calls it under its state mutex.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "router/request.h"

namespace norv::router {

class updater_request_book {
 public:
  using clock = std::chrono::steady_clock;
  using request_ptr = std::shared_ptr<request>;

  explicit updater_request_book(clock::duration limit = std::chrono::seconds(60));

  // Appends an unsent request with the deadline now + limit.
  void queue_unsent(request_ptr unsent, clock::time_point now);
  // Takes every unsent request out, front first; their deadlines are dropped.
  std::vector<request_ptr> take_unsent();
  bool has_unsent() const { return !_unsent.empty(); }

  // Records a forwarded request under its message id with the deadline now + limit.
  void add_pending(std::uint64_t id, request_ptr forwarded, clock::time_point now);
  // The request forwarded under `id`, taken out; null when none is pending under it.
  request_ptr take_pending(std::uint64_t id);
  // Every pending request, in id order (a closed connection answers none of them).
  std::vector<request_ptr> take_all_pending();
  std::size_t pending_count() const { return _pending.size(); }

  // Takes out the entries whose deadline is earlier than `now` (one equal to now stays): unsent
  // ones front first, then pending ones by deadline.
  std::vector<request_ptr> take_expired(clock::time_point now);

  // How long from `now` until the earliest deadline has passed, rounded up to whole milliseconds
  // so that a timer set to it never fires before anything is due; zero when one has passed
  // already, nothing when the book is empty.
  std::optional<std::chrono::milliseconds> time_to_next_expiry(clock::time_point now) const;

  // Drops every entry without completing it.
  void clear();

 private:
  struct unsent_entry {
    clock::time_point deadline;
    request_ptr waiting;
  };
  struct pending_entry {
    clock::time_point deadline;
    request_ptr waiting;
  };

  clock::duration _limit;
  std::deque<unsent_entry> _unsent;  // deadlines never decrease from front to back
  std::map<std::uint64_t, pending_entry> _pending;
  std::set<std::pair<clock::time_point, std::uint64_t>> _pending_by_deadline;
};

}  // namespace norv::router

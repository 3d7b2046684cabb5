/*
 * Keeps requests in two stores and hands them back when they are sent, answered or overdue. Unsent
 * requests sit in a deque whose front is always due first. Pending ones sit in a map by id, with a
 * set of (deadline, id) pairs beside it that finds the earliest deadline without a scan. The map
 * and the set must describe the same entries, so each method that changes one changes the other.
 * Requests are moved out to the caller.
 */
#include "router/updater_request_book.h"

#include <algorithm>

namespace norv::router {

updater_request_book::updater_request_book(clock::duration limit) : _limit(limit) {}

void updater_request_book::queue_unsent(request_ptr unsent, clock::time_point now) {
  // A caller's clock never runs backwards, but the front-first expiry relies on ordered
  // deadlines, so an out-of-order time point joins at the latest deadline already queued.
  auto deadline = now + _limit;
  // With a limit of 60 s, a request queued at second 10 is due at 70; one then queued with the
  // time 8 would be due at 68 but gets 70, so it cannot hide behind a later deadline.
  if (!_unsent.empty()) deadline = std::max(deadline, _unsent.back().deadline);
  _unsent.push_back({deadline, std::move(unsent)});
}

std::vector<updater_request_book::request_ptr> updater_request_book::take_unsent() {
  std::vector<request_ptr> taken;
  taken.reserve(_unsent.size());
  for (auto& entry : _unsent) taken.push_back(std::move(entry.waiting));
  _unsent.clear();
  return taken;
}

void updater_request_book::add_pending(std::uint64_t id, request_ptr forwarded, clock::time_point now) {
  // When an id is used again, its old pair must leave the set first. Left there, it would make
  // take_expired remove the new entry at the old deadline. The request stored before is replaced
  // and not returned.
  if (auto old = _pending.find(id); old != _pending.end()) {
    _pending_by_deadline.erase({old->second.deadline, id});
  }
  const auto deadline = now + _limit;
  _pending[id] = {deadline, std::move(forwarded)};
  _pending_by_deadline.insert({deadline, id});
}

updater_request_book::request_ptr updater_request_book::take_pending(std::uint64_t id) {
  const auto found = _pending.find(id);
  // Also the case for a reply that arrives after its request has expired or was already taken.
  if (found == _pending.end()) return nullptr;
  auto taken = std::move(found->second.waiting);
  // The pair is built from the deadline in the map entry, so it must be erased before that entry
  // goes.
  _pending_by_deadline.erase({found->second.deadline, id});
  _pending.erase(found);
  return taken;
}

std::vector<updater_request_book::request_ptr> updater_request_book::take_all_pending() {
  std::vector<request_ptr> taken;
  taken.reserve(_pending.size());
  for (auto& [id, entry] : _pending) taken.push_back(std::move(entry.waiting));
  _pending.clear();
  _pending_by_deadline.clear();
  return taken;
}

std::vector<updater_request_book::request_ptr> updater_request_book::take_expired(clock::time_point now) {
  std::vector<request_ptr> expired;
  // Stopping at the first entry that is not overdue is enough, because no later one is due
  // earlier.
  while (!_unsent.empty() && _unsent.front().deadline < now) {
    expired.push_back(std::move(_unsent.front().waiting));
    _unsent.pop_front();
  }
  // Pairs sort by deadline first and by id second, so requests with equal deadlines come out in id
  // order.
  while (!_pending_by_deadline.empty() && _pending_by_deadline.begin()->first < now) {
    const auto id = _pending_by_deadline.begin()->second;
    _pending_by_deadline.erase(_pending_by_deadline.begin());
    // The result is used without a check for end(): this relies on every pair in the set having
    // its entry in the map.
    const auto found = _pending.find(id);
    expired.push_back(std::move(found->second.waiting));
    _pending.erase(found);
  }
  return expired;
}

std::optional<std::chrono::milliseconds> updater_request_book::time_to_next_expiry(clock::time_point now) const {
  std::optional<clock::time_point> earliest;
  if (!_unsent.empty()) earliest = _unsent.front().deadline;
  if (!_pending_by_deadline.empty()) {
    const auto pending = _pending_by_deadline.begin()->first;
    earliest = earliest ? std::min(*earliest, pending) : pending;
  }
  if (!earliest) return std::nullopt;
  // An entry expires once its deadline is earlier than now, so the wait ends just past it.
  const auto wait = *earliest - now + clock::duration(1);
  if (wait <= clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounding down could wake the caller too early. A deadline exactly 10 ms away gives 10 ms plus
  // one clock tick, hence 11 ms; one equal to now gives 1 ms, and one already a tick in the past
  // gives 0.
  return std::chrono::ceil<std::chrono::milliseconds>(wait);
}

void updater_request_book::clear() {
  _unsent.clear();
  _pending.clear();
  _pending_by_deadline.clear();
}

}  // namespace norv::router

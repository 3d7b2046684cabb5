/*
 * Runs a callback once after a delay and settles by an atomic phase who wins when the delay ends
 * just as the owner stops it. StartNew arms a timer; its worker moves the phase from Armed to
 * Firing, Retire from Armed to Cancelled, and only one can succeed. Countdowns that fired wait in
 * fired_ until a later Retire or the destructor frees them.
 */
#include "logging/countdown_timer.h"

#include <algorithm>

namespace norv::logging {

CountdownTimer::CountdownTimer(std::function<void()> callback, std::string name)
    : callback_(std::move(callback)), name_(std::move(name)) {}

CountdownTimer::~CountdownTimer() {
  Retire();
  fired_.clear();  // joins: the owner destroys us without holding the lock the callbacks take
}

bool CountdownTimer::IsRunning() const {
  return current_.timer && current_.phase->load() == Armed && current_.timer->IsRunning();
}

bool CountdownTimer::HasFired() const { return current_.timer && current_.phase->load() != Armed; }

void CountdownTimer::Start(std::uint64_t seconds) {
  if (!IsRunning()) StartNew(seconds);
}

void CountdownTimer::Restart(std::uint64_t seconds) {
  // Holds after the callback has returned too, until Stop or Start retires the countdown.
  if (HasFired()) return;
  StartNew(seconds);
}

void CountdownTimer::Stop() { Retire(); }

std::uint64_t CountdownTimer::ElapsedSeconds() {
  if (!IsRunning()) return 0;
  const auto elapsed = std::chrono::steady_clock::now() - start_time_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void CountdownTimer::Retire() {
  if (!current_.timer) return;
  int armed = Armed;
  if (current_.phase->compare_exchange_strong(armed, Cancelled)) {
    current_.timer->Stop();  // its callback can no longer begin, so this wait is short
  } else {
    fired_.push_back(std::move(current_));
  }
  current_ = {};
  JoinFinished();
}

void CountdownTimer::JoinFinished() {
  // Done is the worker's last step, so joining here does not wait for a callback.
  std::erase_if(fired_, [](const Countdown& c) { return c.phase->load() == Done; });
}

void CountdownTimer::StartNew(std::uint64_t seconds) {
  Retire();
  auto phase = std::make_shared<std::atomic<int>>(Armed);
  // The worker holds copies of the callback and the phase and so never touches this object's
  // members.
  auto callback = callback_;
  current_.phase = phase;
  current_.timer = std::make_unique<utils::timer::SingleShotTimer>(
      static_cast<std::int64_t>(seconds * 1000),
      [callback, phase](std::chrono::steady_clock::time_point) {
        int armed = Armed;
        if (!phase->compare_exchange_strong(armed, Firing)) return;  // cancelled meanwhile
        if (callback) callback();
        phase->store(Done);
      },
      name_, true);
  start_time_ = std::chrono::steady_clock::now();
}

}  // namespace norv::logging

#include "logging/countdown_timer.h"

namespace norv::logging {

CountdownTimer::CountdownTimer(std::function<void()> callback, std::string name)
    : callback_(std::move(callback)), name_(std::move(name)) {}

void CountdownTimer::Start(std::uint64_t seconds) {
  if (!IsRunning()) StartNew(seconds);
}

void CountdownTimer::Restart(std::uint64_t seconds) {
  if (IsRunning()) {
    timer_->Stop();
    if (timer_->IsRunning()) return;  // stopped from inside its own callback: it ends on return
  }
  StartNew(seconds);
}

void CountdownTimer::Stop() {
  if (IsRunning()) timer_->Stop();
}

std::uint64_t CountdownTimer::ElapsedSeconds() {
  if (!IsRunning()) return 0;
  const auto elapsed = std::chrono::steady_clock::now() - start_time_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void CountdownTimer::StartNew(std::uint64_t seconds) {
  timer_.reset();
  auto callback = callback_;
  timer_ = std::make_unique<utils::timer::SingleShotTimer>(
      static_cast<std::int64_t>(seconds * 1000),
      [callback](std::chrono::steady_clock::time_point) {
        if (callback) callback();
      },
      name_, true);
  start_time_ = std::chrono::steady_clock::now();
}

}  // namespace norv::logging

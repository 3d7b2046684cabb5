/*
 * Adds a time budget to user logging: a countdown runs for the time left, while a periodic timer
 * books the time used and writes it to the state file. The counters remaining_ and elapsed_ tie
 * the two together; they are filled from the file during Initialize, moved on by _SaveState and
 * reset by DisableUserLogging. User logging starts under the base class's writer lock, which a
 * timed save needs as well, so the handling of the save timer has to respect that lock.
 */
#include "logging/controller_impl_agent.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "foundation/filesystem/filesystem_error.h"
#include "foundation/filesystem/folder_with_mode.h"
#include "foundation/filesystem/operations.h"
#include "logging/log.h"
#include "logging/logging_helper.h"
#include "standins/bounded_json.h"

namespace norv::logging {
namespace {

namespace fs = norv::filesystem;

// Any JSON number as whole seconds: fractions are cut, negative values count as 0.
std::uint64_t WholeSeconds(const nlohmann::json& number) {
  // The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
  // values, and those above the int64 range would not survive the signed branch.
  if (number.is_number_unsigned()) return number.get<std::uint64_t>();
  if (number.is_number_integer())
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, number.get<std::int64_t>()));
  const double value = number.get<double>();
  // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
  if (!(value > 0)) return 0;
  // As a double this constant rounds to 2^64, the first value that does not fit; casting it or
  // anything larger would be undefined behaviour.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// The save timer is the last member, so the counters its callback uses exist before it does. Its
// period is in milliseconds: 600 seconds become 600000.
ControllerImplAgent::ControllerImplAgent(const Configuration& configuration,
                                         std::uint64_t user_logging_seconds,
                                         std::uint64_t save_interval_seconds,
                                         std::function<void()> user_logging_ended)
    : ControllerImpl(configuration, 2),
      user_log_timer_(std::move(user_logging_ended), UserLogTimerName),
      remaining_(user_logging_seconds),
      total_duration_(user_logging_seconds),
      save_interval_(save_interval_seconds),
      save_state_timer_(
          static_cast<std::int64_t>(save_interval_seconds * 1000),
          [this](std::chrono::steady_clock::time_point) { _OnSaveStateTimer(); }, SaveStateTimerName, false) {
}

ControllerImplAgent::~ControllerImplAgent() {
  // Both timers stop while the whole object still exists, because a save uses the base class's
  // lock and configuration. The save timer goes first, since a late save could restart the
  // countdown.
  save_state_timer_.Stop();
  user_log_timer_.Stop();
}

void ControllerImplAgent::_StartUserLogging() {
  ControllerImpl::_StartUserLogging();
  // With remaining_ at 0, as after a restart with the budget used up, the countdown ends at once
  // and the callback runs.
  user_log_timer_.Start(remaining_);
  // Runs under the writer lock. Restarting a running save-state timer would wait for its thread,
  // which may be firing and waiting for that very lock: a running timer keeps its schedule.
  if (!save_state_timer_.IsRunning()) save_state_timer_.Start();
}

void ControllerImplAgent::_OnSaveStateTimer() {
  utils::threading::WriterLockGuard lock(*this);
  _SaveState();
}

// Books the time used since the last save and writes the total; the caller holds the writer lock.
// No std::exception leaves it, as it runs on the timer's thread and in the middle of
// EnableUserLogging, so failures are only logged.
void ControllerImplAgent::_SaveState() {
  try {
    // This compares the time left as of the previous save. Starting from 700 seconds with an
    // interval of 600, the first timed save leaves 100 and keeps the timer; the next one finds 100
    // < 600 and stops it.
    if (remaining_ < save_interval_) save_state_timer_.Stop();
    const std::uint64_t delta = user_log_timer_.ElapsedSeconds();
    elapsed_ += delta;
    // With 86400 left and 600 used, elapsed_ becomes 600 and remaining_ 85800. The countdown
    // restarts with the new remainder so that its next reading does not include the 600 again. The
    // test also keeps the unsigned subtraction from wrapping below 0.
    if (delta < remaining_) {
      remaining_ -= delta;
      user_log_timer_.Restart(remaining_);
    } else {
      remaining_ = 0;
    }
    NORV_LOG_INFO("User logs enabled for %llu seconds; %llu seconds left; total duration is %llu seconds",
                  static_cast<unsigned long long>(elapsed_), static_cast<unsigned long long>(remaining_),
                  static_cast<unsigned long long>(total_duration_));
    const std::string text = nlohmann::json{{ElapsedTimeKey, elapsed_}}.dump(2);

    if (configuration_.GetStateFilePath().empty()) {
      NORV_LOG_ERROR("User logs path is empty.");
      return;
    }
    const fs::path state_file(configuration_.GetStateFilePath());
    std::error_code ec;
    const fs::path folder = state_file.parent_path();
    // Whoever could write the state could keep user logs on: a folder made here is writable by
    // its owner alone, whatever the umask.
    if (!fs::exists(folder) && !fs::create_directories_with_mode(folder, static_cast<fs::perms>(0755), ec)) {
      NORV_LOG_ERROR("User logs path not available.");
      return;
    }
    fs::write_file(state_file, text);
  } catch (const fs::filesystem_error& e) {
    NORV_LOG_ERROR("Error creating log directory: %s", e.what());
  } catch (const std::exception& e) {
    NORV_LOG_ERROR("Failed to save state. Error: '%s'", e.what());
  }
}

// A file that parses but lacks a usable number is logged and leaves the counters alone, so user
// logging resumes with the full time. Malformed JSON throws instead, and user logging stays off.
void ControllerImplAgent::_GetSavedStateInner() {
  const auto saved = _ReadSavedState();
  if (!saved) {
    NORV_LOG_ERROR("Error getting saved state: %s", saved.GetError().message.c_str());
    return;
  }
  elapsed_ = saved.Value();
  // A saved time beyond the budget, such as 90000 of 86400, leaves 0 instead of wrapping to a huge
  // number.
  remaining_ = total_duration_ > elapsed_ ? total_duration_ - elapsed_ : 0;
}

utils::Expected<std::uint64_t> ControllerImplAgent::_ReadSavedState() {
  const fs::path state_file(configuration_.GetStateFilePath());
  if (!fs::exists(state_file)) return utils::Unexpected("Could not open user logs.");
  const auto text = fs::read_file(state_file);
  if (!text) return utils::Unexpected("Could not read user logs.");
  std::string refused;
  const auto document = standins::bounded_json::parse(*text, &refused);
  if (!document) throw std::runtime_error(refused);  // a malformed text throws to _GetSavedState
  if (!document->is_object() || !document->contains(ElapsedTimeKey))
    return utils::Unexpected("Could not find elapsed time in user logs.");
  const auto& member = document->at(ElapsedTimeKey);
  if (!member.is_number()) return utils::Unexpected("Elapsed time in user logs is not a number.");
  return WholeSeconds(member);
}

void ControllerImplAgent::DisableUserLogging() {
  // The timers stop before the lock is taken: a save waiting for the lock on the timer's thread
  // would otherwise wait for us while we wait for it.
  save_state_timer_.Stop();
  utils::threading::WriterLockGuard lock(*this);
  user_log_timer_.Stop();
  // The budget is reset even if user logging was already off, so the next start has the full time
  // again.
  remaining_ = total_duration_;
  elapsed_ = 0;
  if (!user_logging_ && !HasOption(LoggingEnabled)) return;
  if (user_logging_) {
    user_logging_ = false;
    // The file has to go, because its mere existence would switch user logging back on at the next
    // Initialize.
    LoggingHelper::RemoveFSItem(configuration_.GetStateFilePath());
  }
  if (!HasOption(LoggingEnabled)) {
    NORV_LOG_INFO("Logging disabled by user");
    _SetupLogging();
  }
  _CollectExtraLogs();
  if (const auto logger = spdlog::default_logger()) logger->flush();
}

// Files keep their names, and from a folder only the files directly inside are copied. A path that
// does not exist is neither kind and is skipped.
void ControllerImplAgent::_CollectExtraLogs() {
  const fs::path log_folder = fs::path(configuration_.GetLogFilePath()).parent_path();
  for (const auto& text : configuration_.GetExtraLogPaths()) {
    const fs::path extra(text);
    std::error_code ec;
    if (fs::is_regular_file(extra, ec)) {
      LoggingHelper::CopyFileTo(extra, log_folder / extra.filename());
    } else if (fs::is_directory(extra, ec)) {
      LoggingHelper::CopyFilesTo(extra, log_folder);
    }
  }
}

// The counter moves on only when a save books time, so between saves it lags behind the running
// countdown by up to about one interval.
std::uint64_t ControllerImplAgent::ElapsedSeconds() {
  utils::threading::ReaderLockGuard lock(*this);
  return elapsed_;
}

std::uint64_t ControllerImplAgent::RemainingSeconds() {
  utils::threading::ReaderLockGuard lock(*this);
  return remaining_;
}

}  // namespace norv::logging

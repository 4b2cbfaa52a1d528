/*
 * Counts failed logins per peer address, to refuse one address for a while, and over the whole
 * process, to space out the answers. A failure enters through TLoginGuard::Failed, which updates
 * the peer's entry, logs the line and ends in TLoginPacer::Failure, whose turn it hands back. The
 * two classes have a mutex each, and neither holds its own while logging or calling the other.
 * Nothing here sleeps: a turn is only a point in time, and waiting for it is up to the caller.
 */
#include "core/login_guard.h"

#include "platform/log_text.h"

TLoginPacer& Login_pacer() {
  static TLoginPacer pacer;
  return pacer;
}

void TLoginPacer::SetParams(const TParams& params) {
  std::lock_guard<std::mutex> g(m_);
  params_ = params;
  minute_ = {};
  nextTurn_ = {};
  log_ = std::make_unique<TServiceLogLimiter>();
}

TLoginPacer::TTurn TLoginPacer::Failure(const std::string& what) {
  const auto now = Clock::now();
  const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  TTurn turn{now, false};
  long failures = 0;
  TServiceLogLimiter* log = nullptr;
  int rate = 1;
  long maxWaitS = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    // Seconds 65 and 125 share slot 5, so a slot still holding another second is restarted before
    // it counts.
    TSecond& mine = minute_[static_cast<size_t>(second % 60)];
    if (mine.second != second) mine = TSecond{second, 0};
    ++mine.failures;
    // Slots that saw no recent failure keep old counts, so age is tested: at second 125 only
    // seconds 66 to 125 are summed.
    for (const TSecond& s : minute_)
      if (s.second > second - 60) failures += s.failures;
    if (failures <= params_.FreePerMinute) return turn;
    rate = params_.AnswersPerSecond > 0 ? params_.AnswersPerSecond : 1;
    maxWaitS = static_cast<long>(params_.MaxWait.count() / 1000);
    const auto next = nextTurn_ > now ? nextTurn_ : now;
    // With 5 answers a second the turns lie 200 ms apart. A refused failure leaves nextTurn_
    // alone, so it takes no turn from those that follow.
    if (next - now > params_.MaxWait) {
      turn = TTurn{now + params_.MaxWait, true};
    } else {
      turn.at = next;
      nextTurn_ = next + std::chrono::microseconds(1000000 / rate);
    }
    log = log_.get();
  }
  log->Log("Подбор паролей с многих адресов: неудачных входов за минуту со всех адресов: " + std::to_string(failures) +
           "; ответы на неудачные входы идут не чаще " + std::to_string(rate) + " в секунду, ждущие дольше " +
           std::to_string(maxWaitS) + " с отклоняются (последний: " + what + ")");
  return turn;
}

void TLoginGuard::SetParams(const TParams& params) {
  std::lock_guard<std::mutex> g(m_);
  params_ = params;
  entries_.clear();
  log_ = std::make_unique<TKeyedLogLimiter>();
}

bool TLoginGuard::Refused(const std::string& peer) {
  std::lock_guard<std::mutex> g(m_);
  auto it = entries_.find(peer);
  return it != entries_.end() && std::chrono::steady_clock::now() < it->second.blockedUntil;
}

void TLoginGuard::Purge(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Both conditions are needed: dropping an entry whose block still runs would lift the block
    // early.
    if (now >= it->second.blockedUntil && now - it->second.windowStart >= params_.Window) it = entries_.erase(it);
    else ++it;
  }
}

TLoginPacer::TTurn TLoginGuard::Failed(const std::string& peer, const std::string& user, const std::string& detail) {
  const auto now = std::chrono::steady_clock::now();
  int failures = 0;
  bool refused = false;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) {
      // The table is swept only when full. If no room appears, the peer goes uncounted and
      // failures stays 0, but the failure is still logged and paced.
      if (entries_.size() >= params_.MaxAddresses) Purge(now);
      if (entries_.size() < params_.MaxAddresses) it = entries_.emplace(peer, TEntry{now, now, 0}).first;
    }
    if (it != entries_.end()) {
      TEntry& e = it->second;
      if (now - e.windowStart >= params_.Window) {
        e.windowStart = now;
        e.failures = 0;
      }
      failures = ++e.failures;
      if (e.failures >= params_.MaxFailures) {
        // With the defaults the tenth failure in a window starts the block. The count restarts at
        // 0, so after the block the address has ten tries again.
        e.blockedUntil = now + params_.Block;
        e.windowStart = now;
        e.failures = 0;
        refused = true;
      }
    }
  }
  std::string line = what_ + ": неверный пароль: " + detail + " от " + platform::ForLog(peer) + ", пользователь \"" +
                     platform::ForLog(user) + "\"";
  if (failures > 0) line += ", неудачных попыток за минуту: " + std::to_string(refused ? params_.MaxFailures : failures);
  if (refused) line += ", адрес отклоняется " + std::to_string(params_.Block.count() / 1000) + " с";
  TKeyedLogLimiter* log;
  {
    std::lock_guard<std::mutex> g(m_);
    log = log_.get();
  }
  log->Log(peer, line);
  return pacer_->Failure(what_);
}

// Failed logins, for the servers a peer can try passwords on. Per peer address: logged with
// the address and the user name at most once a minute per address, and an address that fails
// too often within a minute is refused for a while; other addresses are not affected. Over all
// addresses and servers together: beyond a number of failures a minute, the answers to failures
// are paced (guessing spread over many addresses); a right password never waits.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/service_log.h"

// Failed logins over all addresses and servers. Up to FreePerMinute of them within a minute
// are answered at once; beyond that each failure gets a turn, turns AnswersPerSecond a second
// apart, and one whose turn would come later than MaxWait is refused once MaxWait has passed.
// While it paces, one service-log line a minute says so with the count.
class TLoginPacer {
 public:
  using Clock = std::chrono::steady_clock;
  struct TParams {
    int FreePerMinute = 100;
    int AnswersPerSecond = 5;
    std::chrono::milliseconds MaxWait{10000};
  };
  struct TTurn {
    Clock::time_point at;  // when the failure may be answered
    bool refused = false;  // no turn within MaxWait: refused at `at` (429, a closed channel)
  };
  TLoginPacer() = default;
  explicit TLoginPacer(TParams params) : params_(params) {}

  // Counts one failed login and gives its turn; `what` (already fit for the log) says which
  // login it was.
  TTurn Failure(const std::string& what);
  // New bounds; forgets what was counted (for tests).
  void SetParams(const TParams& params);

 private:
  struct TSecond {
    int64_t second = -1;
    long failures = 0;
  };
  std::mutex m_;  // a leaf lock
  TParams params_;
  std::array<TSecond, 60> minute_{};  // failures of the last minute, one entry per second
  Clock::time_point nextTurn_{};
  std::unique_ptr<TServiceLogLimiter> log_ = std::make_unique<TServiceLogLimiter>();
};

// The process's pacer: every login of every server counts against it.
TLoginPacer& Login_pacer();

class TLoginGuard {
 public:
  struct TParams {
    int MaxFailures = 10;                        // failures within Window that get an address refused
    std::chrono::milliseconds Window{60000};
    std::chrono::milliseconds Block{60000};      // how long it is refused
    size_t MaxAddresses = 4096;                  // addresses told apart; more are not counted
  };
  // `what` starts each log line (which server, which login). Failures count against `pacer`
  // (the process's one unless given).
  explicit TLoginGuard(std::string what, TLoginPacer* pacer = nullptr)
      : what_(std::move(what)), pacer_(pacer ? pacer : &Login_pacer()) {}
  TLoginGuard(std::string what, TParams params, TLoginPacer* pacer = nullptr)
      : what_(std::move(what)), params_(params), pacer_(pacer ? pacer : &Login_pacer()) {}

  // True while logins from `peer` are refused.
  bool Refused(const std::string& peer);
  // Counts a failed login of `user` from `peer` and logs it (never the password); `detail`
  // (already escaped for the log) says what was asked. Gives when the failure may be answered.
  TLoginPacer::TTurn Failed(const std::string& peer, const std::string& user, const std::string& detail);
  // New bounds; forgets what was counted and logged (for tests).
  void SetParams(const TParams& params);

 private:
  struct TEntry {
    std::chrono::steady_clock::time_point windowStart, blockedUntil;
    int failures = 0;
  };
  void Purge(std::chrono::steady_clock::time_point now);  // with m_ held

  std::string what_;
  TParams params_;
  TLoginPacer* pacer_;
  std::mutex m_;  // a leaf lock
  std::map<std::string, TEntry> entries_;
  std::unique_ptr<TKeyedLogLimiter> log_ = std::make_unique<TKeyedLogLimiter>();
};

// Failed logins per peer address, for the servers a peer can try passwords on: logged with the
// address and the user name at most once a minute per address, and an address that fails too
// often within a minute is refused for a while; other addresses are not affected.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/service_log.h"

class TLoginGuard {
 public:
  struct TParams {
    int MaxFailures = 10;                        // failures within Window that get an address refused
    std::chrono::milliseconds Window{60000};
    std::chrono::milliseconds Block{60000};      // how long it is refused
    size_t MaxAddresses = 4096;                  // addresses told apart; more are not counted
  };
  // `what` starts each log line (which server, which login).
  explicit TLoginGuard(std::string what) : what_(std::move(what)) {}
  TLoginGuard(std::string what, TParams params) : what_(std::move(what)), params_(params) {}

  // True while logins from `peer` are refused.
  bool Refused(const std::string& peer);
  // Counts a failed login of `user` from `peer` and logs it (never the password); `detail`
  // (already escaped for the log) says what was asked.
  void Failed(const std::string& peer, const std::string& user, const std::string& detail);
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
  std::mutex m_;  // a leaf lock
  std::map<std::string, TEntry> entries_;
  std::unique_ptr<TKeyedLogLimiter> log_ = std::make_unique<TKeyedLogLimiter>();
};

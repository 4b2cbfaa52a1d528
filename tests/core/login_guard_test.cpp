// Failed logins per address: counted, logged once a minute per address, refused after too many.
#include "core/login_guard.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/arrays_vars.h"
#include "platform/string_list.h"
#include "tests/support/test_util.h"

namespace {

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(LoginGuard, AnAddressThatFailsTooOftenIsRefusedForAWhile) {
  testutil::TempDir dir;
  Application_exename = dir.path() + "/varevazad";
  TLoginGuard::TParams p;
  p.MaxFailures = 10;
  p.Block = std::chrono::milliseconds(600);
  TLoginGuard guard("Вход", p);
  for (int i = 0; i < 9; ++i) guard.Failed("127.0.0.2", "admin", "GET /");
  EXPECT_FALSE(guard.Refused("127.0.0.2"));
  guard.Failed("127.0.0.1", "op", "GET /");  // another address counts apart
  guard.Failed("127.0.0.2", "admin\r\nСервис остановлен", "GET /");
  EXPECT_TRUE(guard.Refused("127.0.0.2"));
  EXPECT_FALSE(guard.Refused("127.0.0.1"));
  EXPECT_TRUE(testutil::WaitFor([&] { return !guard.Refused("127.0.0.2"); }, std::chrono::seconds(10)));
  // One line a minute per address, with the address and the user name; a name cannot break
  // the line.
  const std::string log = testutil::ReadFile(dir.file("log_service.txt"));
  EXPECT_EQ(CountOf(log, "\n"), 2) << log;
  EXPECT_EQ(CountOf(log, "Вход: неверный пароль: GET / от 127.0.0.2, пользователь \"admin\", неудачных попыток за минуту: 1"), 1)
      << log;
  EXPECT_EQ(CountOf(log, "от 127.0.0.1, пользователь \"op\""), 1) << log;
  EXPECT_EQ(log.find("\nСервис"), std::string::npos);
}

// Failures older than the window are forgotten; the number of addresses kept is bounded and
// addresses over it are not refused (nobody else pays for them).
TEST(LoginGuard, WindowAndBoundedAddresses) {
  testutil::TempDir dir;
  Application_exename = dir.path() + "/varevazad";
  TLoginGuard::TParams p;
  p.MaxFailures = 3;
  p.Window = std::chrono::milliseconds(300);
  p.MaxAddresses = 4;
  TLoginGuard guard("Вход", p);
  guard.Failed("10.0.0.1", "u", "x");
  guard.Failed("10.0.0.1", "u", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  guard.Failed("10.0.0.1", "u", "x");
  EXPECT_FALSE(guard.Refused("10.0.0.1"));
  for (int a = 2; a <= 4; ++a)
    for (int i = 0; i < 3; ++i) guard.Failed("10.0.0." + std::to_string(a), "u", "x");
  for (int i = 0; i < 5; ++i) guard.Failed("10.0.0.9", "u", "x");
  EXPECT_TRUE(guard.Refused("10.0.0.4"));
  EXPECT_FALSE(guard.Refused("10.0.0.9"));
}

}  // namespace

namespace login_pacer_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Beyond the free failures of a minute over all addresses, each failure gets a turn, turns a
// fifth of a second apart; one whose turn would come after the longest wait is refused at that
// wait's end; one service-log line a minute says so. A guard's failures count against its
// pacer whatever their address.
TEST(LoginPacer, FailuresBeyondTheFreeOnesAreAnsweredInTurns) {
  testutil::TempDir dir;
  Application_exename = dir.path() + "/varevazad";
  TLoginPacer::TParams p;
  p.FreePerMinute = 4;
  p.AnswersPerSecond = 5;
  p.MaxWait = milliseconds(1000);
  TLoginPacer pacer(p);
  TLoginGuard guard("Вход", &pacer);
  for (int i = 0; i < 4; ++i) {
    const TLoginPacer::TTurn t = guard.Failed("10.0.0." + std::to_string(i), "u", "x");
    EXPECT_FALSE(t.refused);
    EXPECT_LE(t.at, Clock::now()) << i;
  }
  // Asked at once, twelve more get the turns of the next second; the rest are refused.
  struct Asked {
    Clock::time_point before, after;
    TLoginPacer::TTurn turn;
  };
  std::vector<Asked> asked;
  for (int i = 0; i < 12; ++i) {
    Asked a;
    a.before = Clock::now();
    a.turn = pacer.Failure("Вход");
    a.after = Clock::now();
    asked.push_back(a);
  }
  int answered = 0, refused = 0;
  Clock::time_point lastTurn{};
  for (size_t i = 0; i < asked.size(); ++i) {
    const Asked& a = asked[i];
    if (a.turn.refused) {
      ++refused;
      EXPECT_GE(a.turn.at - a.before, milliseconds(1000)) << i;  // refused once the longest wait is over
      EXPECT_LE(a.turn.at - a.after, milliseconds(1000)) << i;
      continue;
    }
    ++answered;
    EXPECT_LE(a.turn.at - a.after, milliseconds(1000)) << i;
    if (answered > 1) {
      EXPECT_GE(a.turn.at - lastTurn, milliseconds(200)) << i;
    }
    lastTurn = a.turn.at;
  }
  EXPECT_GE(answered, 5);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(answered + refused, 12);
  const std::string log = testutil::ReadFile(dir.file("log_service.txt"));
  EXPECT_EQ(CountOf(log, "Подбор паролей с многих адресов: неудачных входов за минуту со всех адресов: 5;"), 1) << log;
  EXPECT_EQ(CountOf(log, "Подбор паролей"), 1) << log;
  EXPECT_NE(log.find("не чаще 5 в секунду"), std::string::npos) << log;
}

}  // namespace login_pacer_test

// Protection units: clock synchronisation against a libmodbus slave holding the clock
// registers with an injected system clock, the parameter files, and the record-name texts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/arrays_vars.h"
#include "platform/date_time.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "polling/protection_units.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/polling/peers.h"
#include "tests/polling/polling_fixture.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;
using testutil::WaitFor;
using Bytes = std::vector<uint8_t>;

namespace {

// Most tests here call the units object directly on the test thread, without the polling service.
// Start_opros is therefore not set in SetUp, and the one test that runs the service sets it
// itself.
class ProtectionUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    Application_path = dir.path();
    Application_exename = dir.path() + "/app";
    polltest::FastTimings();
    Use_Indy = true;
    Save_Obmen_v_File = true;
  }
  // The injected clock is global and would otherwise reach the next test. Polling is stopped here
  // as well, so a test that fails halfway leaves no thread running.
  void TearDown() override {
    platform::SetNowForTests(nullptr);
    Stop_RM4471();
  }
  // A polling thread object driven on the test thread, one device, linked to port `port`.
  std::unique_ptr<TOpros_device> Thread(int port, int unit, int type = 5) {
    auto th = std::make_unique<TOpros_device>();
    th->Number_of_Thread = 1;
    th->RTU_TCP_Thread = 1;
    th->Host_Thread = "127.0.0.1";
    th->Port_Thread = port;
    th->Port_Name = "127.0.0.1:" + std::to_string(port);
    // The tables must be sized before entry 1 is filled. Devices are counted from 1.
    th->SizeDeviceTables(1);
    th->Kol_Devices_In_Thread = 1;
    th->ModBus_dev_Thread[1].Name = "BZP";
    th->ModBus_dev_Thread[1].AdressOfUstr = unit;
    th->ModBus_dev_Thread[1].Type_device = type;
    th->poller.Tekush_Nomer = 1;
    // Port 0 gives an object without a connection, enough for the parameter file test.
    if (port > 0) th->ConnectTcpAtStart();
    return th;
  }
  std::string ExchangeLog() { return testutil::ReadFile(dir.file("Thread1.txt")); }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
  testutil::TempDir dir;
};

// The requests a Modbus TCP slave received, without their MBAP header.
std::vector<Bytes> Pdus(testutil::LibmodbusSlave& s) {
  std::vector<Bytes> out;
  // Skips six bytes (transaction, protocol and length), so each result begins with the unit
  // number. Every request must hold at least six bytes.
  for (const Bytes& r : s.Requests()) out.emplace_back(r.begin() + 6, r.end());
  return out;
}

// Builds a single-register write for unit 1. Registers are numbered from 1 but addressed from 0 on
// the wire: Fn6(761, 4321) gives address 760, so the bytes are 01 06 02 F8 10 E1.
Bytes Fn6(int reg, int value) {
  const int a = reg - 1;
  return {0x01, 0x06, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a & 0xFF), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value & 0xFF)};
}

}  // namespace

TEST_F(ProtectionUnits, ClockIsSetWhenTheWholeDateAndTimeDifferByMoreThanTwoSeconds) {
  struct Clock {
    int y, mo, d, h, mi, s;
  };
  // One system time, one unit time and the writes expected from them. The weekday counts from
  // Monday as 1 to Sunday as 7: 2 March 2026 gives 1 and 8 March gives 7. It is 0 where no write
  // is expected.
  struct Case {
    const char* what;
    Clock system;
    Clock unit;
    bool written;
    bool year;
    int weekday;
  } cases[] = {
      {"two seconds behind", {2026, 3, 2, 10, 15, 44}, {2026, 3, 2, 10, 15, 42}, false, false, 0},
      {"four seconds behind", {2026, 3, 2, 10, 15, 44}, {2026, 3, 2, 10, 15, 40}, true, false, 1},
      {"one minute ahead, same second", {2026, 3, 2, 10, 15, 44}, {2026, 3, 2, 10, 16, 44}, true, false, 1},
      {"one hour off", {2026, 3, 2, 10, 15, 44}, {2026, 3, 2, 11, 15, 44}, true, false, 1},
      {"across a minute, two seconds", {2026, 3, 2, 10, 16, 1}, {2026, 3, 2, 10, 15, 59}, false, false, 0},
      {"last year", {2026, 3, 8, 10, 15, 44}, {2025, 3, 8, 10, 15, 44}, true, true, 7},
      {"no valid date", {2026, 3, 2, 10, 15, 44}, {2026, 0, 0, 10, 15, 44}, true, false, 1},
  };
  for (const Case& c : cases) {
    // A new slave for each case, so its request list holds that case alone.
    testutil::LibmodbusSlave slave;
    ASSERT_TRUE(slave.StartTcp());
    // In register order: second, minute, hour, weekday, day, month, year. The weekday is always 3,
    // which matches none of the system dates, so the cases without a write also show that a wrong
    // weekday alone does not trigger one.
    const int regs[7] = {c.unit.s, c.unit.mi, c.unit.h, 3, c.unit.d, c.unit.mo, c.unit.y};
    for (int k = 0; k < 7; ++k) slave.SetHolding(265 + k, static_cast<uint16_t>(regs[k]));
    // The extra 700 ms must not count: in the first case the clocks are 2.7 seconds apart, yet no
    // write is expected.
    const platform::TDateTime now =
        platform::EncodeDateTime(c.system.y, c.system.mo, c.system.d, c.system.h, c.system.mi, c.system.s, 700);
    platform::SetNowForTests([now] { return now; });
    auto th = Thread(slave.Port(), 1);
    th->units.Synchr_time_BZP(1, 4321);
    // The read asks for seven registers from address 0x0109, which is 265.
    std::vector<Bytes> want = {{0x01, 0x03, 0x01, 0x09, 0x00, 0x07}};
    if (c.written) {
      // The password has to reach the unit before the clock values.
      want.push_back(Fn6(761, 4321));
      // The register follows from the list's length. With the read and the password in it the
      // length is 2, so the second goes to 266, and each added write moves on by one until the
      // month at 271.
      for (int v : {c.system.s, c.system.mi, c.system.h, c.weekday, c.system.d, c.system.mo}) want.push_back(Fn6(266 + static_cast<int>(want.size()) - 2, v));
      if (c.year) want.push_back(Fn6(272, c.system.y));
    }
    // Compares the whole sequence, so an extra, absent or misplaced write fails the case.
    EXPECT_EQ(Pdus(slave), want) << c.what;
    th.reset();
    slave.Stop();
  }
  // 4321 is 0x10E1, so an unmasked password would show up as these two bytes.
  EXPECT_EQ(ExchangeLog().find("10 E1"), std::string::npos) << "the password is masked in the exchange log";
  EXPECT_NE(ExchangeLog().find(" Синхронизация времени БЗП \n"), std::string::npos);
}

TEST_F(ProtectionUnits, NoClockWriteWhenTheReadFailsOrTheLastExchangeFailed) {
  // The peer never answers, so the test would otherwise sit through the fixture's 1500 ms read
  // time-out.
  Polling_timings().tcpReadTimeoutMs = 300;
  polltest::ScriptedPeer mute([](platform::TcpClient&, const Bytes&, int) {});
  auto th = Thread(mute.Port(), 1);
  th->units.Synchr_time_BZP(1, 4321);
  EXPECT_EQ(mute.Requests(), 1) << "the clock read, and nothing after it";
  EXPECT_TRUE(th->master.Alarm);

  testutil::LibmodbusSlave slave;
  ASSERT_TRUE(slave.StartTcp());
  auto th2 = Thread(slave.Port(), 1);
  // Set by hand to stand for an earlier failed exchange. Not even the clock read may follow.
  th2->master.Alarm = true;
  th2->units.Synchr_time_BZP(1, 4321);
  // Gives a request sent by mistake time to arrive before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(slave.Requests().empty());
}

TEST_F(ProtectionUnits, PollingThreadSynchronisesOnItsFirstPassAndAgainAfterThePeriod) {
  Start_opros = true;
  Polling_timings().bzpSyncPeriodMs = 400;
  Default_pwd_bzp = 2468;
  testutil::LibmodbusSlave slave;
  ASSERT_TRUE(slave.StartTcp());
  TModBus_dev& dev = polltest::AddDevice("BZP", 1, "127.0.0.1", slave.Port(), 1);
  dev.Type_device = 5;
  // Text that is no number makes the unit use Default_pwd_bzp, which the check for 2468 below
  // relies on.
  dev.pwd_bzp = "not a number";
  polltest::AddGroup(dev, 4, 1, 1, {});
  ASSERT_EQ(Start_RM4471(), "");
  auto clockReads = [&] {
    // The device's ordinary group is polled as well, so only requests equal to the clock read are
    // counted.
    int n = 0;
    for (const Bytes& p : Pdus(slave)) n += p == Bytes{0x01, 0x03, 0x01, 0x09, 0x00, 0x07};
    return n;
  };
  // One read belongs to the first pass and the second to the next period, 400 ms later.
  ASSERT_TRUE(WaitFor([&] { return clockReads() >= 2; }));
  // The slave's clock reads all zero: every attempt writes, with the default password.
  int passwords = 0;
  for (const Bytes& p : Pdus(slave)) passwords += p == Fn6(761, 2468);
  EXPECT_GE(passwords, 1);
  EXPECT_EQ(ServiceLog().find("2468"), std::string::npos);
}

TEST_F(ProtectionUnits, ParameterFiles) {
  // 45 pairs, more than the 39 a device keeps, to show that the rest are dropped.
  std::string many;
  for (int k = 1; k <= 45; ++k) many += "k" + std::to_string(k) + ";v" + std::to_string(k) + "\n";
  testutil::WriteFile(dir.file("param\\Many.cfg"), many);
  // The backslash is part of the file name here, not a folder separator. The literal is split
  // after the byte order mark because "a" would otherwise be read as another hex digit.
  testutil::WriteFile(dir.file("param\\Mixed.cfg"),
                      "\xEF\xBB\xBF" "abcd\r\n;abcd\r\nabcd;\r\na;b\r\n  x y ; z \r\np;q;r\r\nстанция;подстанция\r\n");
  testutil::WriteFile(dir.file("param\\Off.cfg"), "aaaa;bbbb\n");
  auto th = Thread(0, 1);
  th->SizeDeviceTables(5);
  th->Kol_Devices_In_Thread = 5;
  // Entry 0 is a filler, so the names line up with devices counted from 1.
  const char* names[] = {"", "Many", "Mixed", "Off", "Missing", "../Many"};
  for (int k = 1; k <= 5; ++k) {
    th->ModBus_dev_Thread[k].Name = names[k];
    // Only device 3 has the flag off. Its file exists, so a count of 0 can come only from the
    // flag.
    th->ModBus_dev_Thread[k].Download_oscill = k != 3;
  }
  // Preset so that a reset to 0 would be noticed when the file is not found.
  th->ModBus_dev_Thread[4].Kol_Param_cfg_sepam = 2;
  th->units.LoadParamSEPAM(1);

  const TModBus_dev& many39 = th->ModBus_dev_Thread[1];
  ASSERT_EQ(many39.Kol_Param_cfg_sepam, 39);
  EXPECT_EQ(many39.Param_cfg_sepam[1].before1, "k1");
  EXPECT_EQ(many39.Param_cfg_sepam[39].after1, "v39");
  const TModBus_dev& mixed = th->ModBus_dev_Thread[2];
  // Seven lines give four pairs. "a;b" yields nothing, leading blanks go while trailing ones stay,
  // a third field is dropped, and no carriage return ends up in the texts.
  ASSERT_EQ(mixed.Kol_Param_cfg_sepam, 4);
  EXPECT_EQ(mixed.Param_cfg_sepam[1].before1, "abcd");
  EXPECT_EQ(mixed.Param_cfg_sepam[1].after1, "0");
  EXPECT_EQ(mixed.Param_cfg_sepam[2].before1, "x y ");
  EXPECT_EQ(mixed.Param_cfg_sepam[2].after1, "z ");
  EXPECT_EQ(mixed.Param_cfg_sepam[3].before1, "p");
  EXPECT_EQ(mixed.Param_cfg_sepam[3].after1, "q");
  EXPECT_EQ(mixed.Param_cfg_sepam[4].after1, "подстанция");
  EXPECT_EQ(th->ModBus_dev_Thread[3].Kol_Param_cfg_sepam, 0) << "no file looked for without the download flag";
  EXPECT_EQ(th->ModBus_dev_Thread[4].Kol_Param_cfg_sepam, 2) << "a missing file keeps what there was";
  EXPECT_EQ(th->ModBus_dev_Thread[5].Kol_Param_cfg_sepam, 0) << "a name that leaves the folder is never a path";

  const std::string log = ExchangeLog();
  EXPECT_NE(log.find(" Start Load cgf SEPAMS \n"), std::string::npos);
  EXPECT_NE(log.find(" Считана для Many\nk1=>v1\nk2=>v2\n"), std::string::npos);
  EXPECT_NE(log.find(" не найден файл" + dir.path() + "/param\\Missing.cfg\n"), std::string::npos);
  EXPECT_NE(log.find(" END Load cgf SEPAMS \n"), std::string::npos);
  // The refused name is reported in the service log, not in the exchange log.
  EXPECT_NE(ServiceLog().find("имя устройства не годится для имени файла"), std::string::npos);
}

TEST(ProtectionUnitTexts, RecordNamesAndZoneBytes) {
  // Month and day share one word, hour and minute the next, and the last holds milliseconds within
  // the minute. 0x0511 is 05 and 17, 0x0E03 is 14 and 03, and 7512 is 07 seconds and 512 ms.
  EXPECT_EQ(sepam_date_str(23, 0x0511, 0x0E03, 7512), "230517_140307512");
  EXPECT_EQ(sepam_date_str(2, 0x0101, 0x0000, 5), "020101_000000005");
  EXPECT_EQ(int_to_str_zero_before(5, 2), "05");
  EXPECT_EQ(int_to_str_zero_before(123, 2), "123");
  EXPECT_EQ(int_to_str_zero_before(7, 3), "007");
  EXPECT_EQ(int_to_str_zero_before(42, 3), "042");
  // A width of 4 gives an empty text instead of a padded one.
  EXPECT_EQ(int_to_str_zero_before(5, 4), "");

  // Exchange zones: an odd count takes the high byte of the word after the last pair; a count
  // the zone cannot hold is refused; the cap is never passed.
  std::vector<uint8_t> buf;
  size_t got = 0;
  // Entry 0 is unused. The low byte of entry 1 is the byte count, 3 here, and the data starts at
  // entry 2: 0x4142 gives "AB" and the high byte of 0x4344 gives "C".
  int32_t z[6] = {0, 0x0103, 0x4142, 0x4344, 0, 0};
  EXPECT_EQ(Sepam::AppendZoneBytes(z, 5, buf, got, 100), 3);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf.begin() + 1, buf.begin() + 4), "ABC");
  // The low byte now asks for 255 bytes, while entries 2 to 5 hold only 8.
  z[1] = 0x02FF;
  EXPECT_EQ(Sepam::AppendZoneBytes(z, 5, buf, got, 100), -1);
  z[1] = 0x0304;
  got = 0;
  // The result is the count the zone announced, 4, even though the cap of 3 lets only three bytes
  // through.
  EXPECT_EQ(Sepam::AppendZoneBytes(z, 5, buf, got, 3), 4);
  EXPECT_EQ(got, 3u);

  // Replacements: first occurrence only, in order; a character the bytes cannot hold never
  // matches, and one in the new text becomes '?'.
  TParam_cfg_sepam pairs[3] = {{"ST1", "ST2"}, {"ST2,", "X,"}, {"Ж", "y"}};
  // The rules work on each other's result: the first gives "ST2,ST1,?" and the second turns "ST2,"
  // into "X,". The third must not match the question mark.
  EXPECT_EQ(Sepam::ApplyReplacements("ST1,ST1,?", pairs, 3), "X,ST1,?");
  TParam_cfg_sepam cyr[1] = {{"a", "Жb\xC3\xA9"}};
  // The two bytes C3 A9 are one character that fits in a single byte, E9. The expected literal is
  // split so that the last "b" is not taken as a hex digit.
  EXPECT_EQ(Sepam::ApplyReplacements("ab", cyr, 1), "?b\xE9" "b");

  const int32_t list[12] = {0, 1, 2, 1000, 3000, 2, 23, 0x0511, 0x0E03, 7512, 0, 0};
  // Sizes and count come from entries 3 to 5, and records of four words start at entry 6. The
  // second would need entries 10 to 13, but the zone ends at 11.
  const Sepam::RecordList one = Sepam::ReadRecordList(1, list, 11, 6);
  EXPECT_EQ(one.cfgSize, 1000);
  EXPECT_EQ(one.dataSize, 3000);
  EXPECT_EQ(one.count, 2);
  EXPECT_EQ(one.usable, 1) << "the second record's words lie beyond the zone";
  // The same words in the other layout: the data size spans two entries, high word first, so 3000
  // and 2 combine into one number.
  const Sepam::RecordList two = Sepam::ReadRecordList(2, list, 11, 7);
  EXPECT_EQ(two.dataSize, 3000 * 65536 + 2);
  EXPECT_TRUE(two.Impossible());
}

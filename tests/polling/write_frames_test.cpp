// Writes end to end: the write request of the tag engine, the slot, the polling thread and the
// frames a real slave receives (libmodbus over Modbus TCP and RTU on a pty pair), byte for byte;
// the resend on a silent serial line, the queue at one write per tick, and command frames with
// the protection-unit password (masked in the exchange log).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "tests/support/libmodbus_slave.h"
#include "tests/polling/peers.h"
#include "tests/polling/polling_fixture.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;
using polltest::AddDevice;
using polltest::AddGroup;
using polltest::AddTag;
using polltest::TagSpec;
using polltest::TagText;
using testutil::WaitFor;
using Bytes = std::vector<uint8_t>;

namespace {

bool IsWrite(uint8_t fn) { return fn == 5 || fn == 6 || fn == 15 || fn == 16; }

// The write requests a Modbus TCP slave received, without their MBAP header.
std::vector<Bytes> TcpWrites(testutil::LibmodbusSlave& s) {
  std::vector<Bytes> out;
  for (const Bytes& r : s.Requests())
    if (r.size() > 7 && IsWrite(r[7])) out.emplace_back(r.begin() + 6, r.end());
  return out;
}

// The write requests an RTU slave received, whole (CRC included).
std::vector<Bytes> RtuWrites(testutil::LibmodbusSlave& s) {
  std::vector<Bytes> out;
  for (const Bytes& r : s.Requests())
    if (r.size() > 1 && IsWrite(r[1])) out.push_back(r);
  return out;
}

Bytes WithCrc(Bytes f) {
  const uint16_t crc = Oprocdevice::Crc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

void SetFrames(TModBus_dev& dev, int group, int tag, const std::string& on, const std::string& off) {
  dev.Group_of_REG[group].TagS[tag].Data_for_On = on;
  dev.Group_of_REG[group].TagS[tag].Data_for_Off = off;
}

class WriteFrames : public polltest::PollingTest {
 protected:
  void TearDown() override {
    Stop_RM4471();
    slave.Stop();
  }
  void Start() {
    Create_link_tx();
    ASSERT_EQ(Start_RM4471(), "");
  }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
  std::string ExchangeLog() { return testutil::ReadFile(dir.file("Thread1.txt")); }
  // A Modbus TCP device "Mute" at `port` whose one tag "r" is written as holding register 1 and
  // never polled (its group is of a kind that is not read): nothing but the writes goes out.
  void StartMuteDevice(int port) {
    TModBus_dev& dev = AddDevice("Mute", 1, "127.0.0.1", port, 1);
    dev.SetGroupCount(1);
    dev.Group_of_REG[1].Type_OF_REG = 7;
    dev.Group_of_REG[1].SetTagCount(1);
    dev.Group_of_REG[1].TagS[1].Name_Tag = "r";
    dev.Group_of_REG[1].TagS[1].Nomer_Regist = 1;
    AddTag("r", "Mute", "r");
    Start();
    Tx[1].ModBus_REG_Type_0134 = 4;
  }
  // Waits until the previous write has left the slot (the slave sees a request before the
  // thread has read its reply and freed the slot).
  static bool SlotIdle() {
    return WaitFor([] { return Nomer_dev_WRITE.load() == 0 && Kol_BuferWrite.load() == 0; });
  }
  // Writes `value` through the write request and gives the next write the slave receives.
  Bytes WriteAndCatch(const std::string& tag, const std::string& value) {
    EXPECT_TRUE(SlotIdle());
    const size_t before = TcpWrites(slave).size();
    SetNewValueToPerem(tag, value);
    Bytes got;
    WaitFor([&] {
      auto w = TcpWrites(slave);
      if (w.size() <= before) return false;
      got = w[before];
      return true;
    });
    return got;
  }
  testutil::LibmodbusSlave slave;
};

}  // namespace

TEST_F(WriteFrames, EveryDataTypeWordOrderCoilAndBitAtALibmodbusSlave) {
  ASSERT_TRUE(slave.StartTcp());
  TModBus_dev& dev = AddDevice("PLC", 1, "127.0.0.1", slave.Port(), 1);
  AddGroup(dev, 4, 1, 16,
           {TagSpec{"u16", 1, 0}, TagSpec{"i16", 2, 1}, TagSpec{"o16", 3, 4}, TagSpec{"u32", 4, 2},
            TagSpec{"u32hi", 6, 2, 0, 0, 0, 2}, TagSpec{"i32", 8, 3}, TagSpec{"i32hi", 10, 3, 0, 0, 0, 2},
            TagSpec{"f32", 12, 5}, TagSpec{"f32hi", 14, 5, 0, 0, 0, 2}});
  AddGroup(dev, 0, 1, 20, {TagSpec{"coil", 17}});
  AddGroup(dev, 5, 30, 1, {TagSpec{"b1", 30, 0, 0, 0, 1}, TagSpec{"b16", 30, 0, 0, 0, 16}});
  AddGroup(dev, 3, 20, 1, {TagSpec{"ir", 20, 0}});
  for (const char* n : {"u16", "i16", "o16", "u32", "u32hi", "i32", "i32hi", "f32", "f32hi", "coil", "b1", "b16", "ir"})
    AddTag(n, "PLC", n);
  const int b1 = 11, b16 = 12;
  Start();
  ASSERT_TRUE(WaitFor([&] { return TagText(b1) == "0" && TagText(b16) == "0"; }));

  struct Case {
    const char* tag;
    const char* value;
    Bytes pdu;
  } cases[] = {
      {"u16", "1000", {0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0xE8}},
      {"u16", "2.5", {0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x02}},
      {"u16", "3.5", {0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x04}},
      {"u16", "65535", {0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0xFF, 0xFF}},
      {"i16", "-300", {0x01, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0xFE, 0xD4}},
      {"i16", "-2", {0x01, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0xFF, 0xFE}},
      {"o16", "-1", {0x01, 0x10, 0x00, 0x02, 0x00, 0x01, 0x02, 0x7F, 0xFF}},
      {"o16", "0", {0x01, 0x10, 0x00, 0x02, 0x00, 0x01, 0x02, 0x80, 0x00}},
      {"u32", "70000", {0x01, 0x10, 0x00, 0x03, 0x00, 0x02, 0x04, 0x11, 0x70, 0x00, 0x01}},
      {"u32hi", "70000", {0x01, 0x10, 0x00, 0x05, 0x00, 0x02, 0x04, 0x00, 0x01, 0x11, 0x70}},
      {"u32", "4000000000", {0x01, 0x10, 0x00, 0x03, 0x00, 0x02, 0x04, 0x28, 0x00, 0xEE, 0x6B}},
      {"i32", "-5", {0x01, 0x10, 0x00, 0x07, 0x00, 0x02, 0x04, 0xFF, 0xFB, 0xFF, 0xFF}},
      {"i32hi", "-2", {0x01, 0x10, 0x00, 0x09, 0x00, 0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"f32", "100", {0x01, 0x10, 0x00, 0x0B, 0x00, 0x02, 0x04, 0x00, 0x00, 0x42, 0xC8}},
      {"f32hi", "100", {0x01, 0x10, 0x00, 0x0D, 0x00, 0x02, 0x04, 0x42, 0xC8, 0x00, 0x00}},
      {"f32", "1", {0x01, 0x10, 0x00, 0x0B, 0x00, 0x02, 0x04, 0x00, 0x00, 0x3F, 0x80}},
      {"ir", "7", {0x01, 0x10, 0x00, 0x13, 0x00, 0x01, 0x02, 0x00, 0x07}},
      {"coil", "1", {0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}},
      {"coil", "0", {0x01, 0x05, 0x00, 0x10, 0x00, 0x00}},
      {"coil", "0.6", {0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}},
      {"coil", "0.4", {0x01, 0x05, 0x00, 0x10, 0x00, 0x00}},
      {"coil", "True", {0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}},
      {"coil", "2", {0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteAndCatch(c.tag, c.value), c.pdu) << c.tag << " = " << c.value;
  // The slave took them: the tags read back what was written (whole-word reads of the group).
  EXPECT_TRUE(WaitFor([&] { return TagText(1) == "65535" && TagText(4) == "4000000000" && TagText(8) == "1" && TagText(9) == "100"; }));
  EXPECT_TRUE(WaitFor([&] { return TagText(5) == "70000" && TagText(7) == "-2" && TagText(10) == "1"; }));

  // Two bit writes in a row to one register: the second one (queued behind the first) keeps the
  // first bit, because the first refreshed the cached word of every tag of the register.
  ASSERT_TRUE(SlotIdle());
  const size_t before = TcpWrites(slave).size();
  SetNewValueToPerem("b1", "1");
  SetNewValueToPerem("b16", "1");
  while (TcpWrites(slave).size() < before + 2) {
    M_Timer_BuferTimer();
    std::this_thread::sleep_for(20ms);
    ASSERT_LT(TcpWrites(slave).size(), before + 5);
  }
  auto w = TcpWrites(slave);
  EXPECT_EQ(w[before], (Bytes{0x01, 0x10, 0x00, 0x1D, 0x00, 0x01, 0x02, 0x80, 0x00}));
  EXPECT_EQ(w[before + 1], (Bytes{0x01, 0x10, 0x00, 0x1D, 0x00, 0x01, 0x02, 0x80, 0x01}));
  EXPECT_TRUE(WaitFor([&] { return TagText(b1) == "1" && TagText(b16) == "1"; }));
  EXPECT_EQ(Nomer_dev_WRITE.load(), 0);
  EXPECT_NE(ExchangeLog().find("Write TU\n"), std::string::npos);
}

TEST_F(WriteFrames, QueueMovesOneWritePerTickInOrder) {
  ASSERT_TRUE(slave.StartTcp());
  Polling_timings().startPauseMs = 700;  // the thread takes nothing before the three are placed
  TModBus_dev& dev = AddDevice("PLC", 1, "127.0.0.1", slave.Port(), 1);
  AddGroup(dev, 4, 1, 1, {TagSpec{"v", 1, 0}});
  AddTag("v", "PLC", "v");
  Start();
  SetNewValueToPerem("v", "11");
  SetNewValueToPerem("v", "12");
  SetNewValueToPerem("v", "13");
  ASSERT_EQ(Kol_BuferWrite.load(), 2);
  std::vector<int> queued;
  ASSERT_TRUE(WaitFor(
      [&] {
        M_Timer_BuferTimer();
        queued.push_back(Kol_BuferWrite.load());
        return TcpWrites(slave).size() >= 3;
      },
      20s, 25ms));
  for (size_t i = 1; i < queued.size(); ++i) EXPECT_LE(queued[i - 1] - queued[i], 1) << "one write per tick";
  auto w = TcpWrites(slave);
  ASSERT_EQ(w.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(w[k].back(), 11 + k);
}

TEST_F(WriteFrames, CommandFramesAndTheUnitPassword) {
  ASSERT_TRUE(slave.StartTcp());
  // The protection unit's clock matches the system's, so no clock write comes in between.
  Polling_timings().bzpSyncPeriodMs = 3600 * 1000;
  TModBus_dev& plc = AddDevice("PLC", 1, "127.0.0.1", slave.Port(), 1);
  AddGroup(plc, 0, 1, 4, {TagSpec{"twelve", 1}, TagSpec{"short", 2}});
  std::string twelve;
  for (int k = 1; k <= 12; ++k) {
    char f[16];
    std::snprintf(f, sizeof f, "0500%02XFF00", k);
    twelve += (k > 1 ? ";" : "") + std::string(f);
  }
  SetFrames(plc, 1, 1, twelve, "");
  SetFrames(plc, 1, 2, "050010FF00;0501", "");
  TModBus_dev& bzp = AddDevice("BZP", 1, "127.0.0.1", slave.Port(), 2);
  bzp.Type_device = 5;
  bzp.pwd_bzp = "4321";
  AddGroup(bzp, 0, 1, 4, {TagSpec{"tu", 1}});
  SetFrames(bzp, 1, 1, "050010FF00; 050011FF00;", "0500100000");
  TModBus_dev& bzp2 = AddDevice("BZP2", 1, "127.0.0.1", slave.Port(), 3);
  bzp2.Type_device = 5;
  bzp2.pwd_bzp = "12a";
  AddGroup(bzp2, 0, 1, 4, {TagSpec{"tu2", 1}});
  SetFrames(bzp2, 1, 1, "050010FF00", "");
  AddTag("twelve", "PLC", "twelve");
  AddTag("short", "PLC", "short");
  AddTag("tu", "BZP", "tu");
  AddTag("tu2", "BZP2", "tu2");
  // The units' clocks read as the system's own, so the first pass writes no clock.
  const platform::DateTimeParts now = platform::DecodeDateTime(platform::Now() + 30.0 / 86400);
  const int clock[7] = {now.second, now.minute, now.hour, 1, now.day, now.month, now.year};
  for (int k = 0; k < 7; ++k) slave.SetHolding(265 + k, static_cast<uint16_t>(clock[k]));
  platform::SetNowForTests([t = platform::Now() + 30.0 / 86400] { return t; });
  Start();
  ASSERT_TRUE(WaitFor([&] { return slave.Requests().size() >= 6; }));
  ASSERT_TRUE(TcpWrites(slave).empty());

  auto catchWrites = [&](const std::string& tag, const std::string& value, size_t n) {
    EXPECT_TRUE(SlotIdle());
    const size_t before = TcpWrites(slave).size();
    SetNewValueToPerem(tag, value);
    EXPECT_TRUE(WaitFor([&] { return TcpWrites(slave).size() >= before + n && Nomer_dev_WRITE.load() == 0; }));
    std::this_thread::sleep_for(100ms);
    auto w = TcpWrites(slave);
    return std::vector<Bytes>(w.begin() + static_cast<long>(before), w.end());
  };
  const Bytes pwd = {0x02, 0x06, 0x02, 0xF8, 0x10, 0xE1};  // 4321
  EXPECT_EQ(catchWrites("tu", "1", 4), (std::vector<Bytes>{pwd,
                                                           {0x02, 0x05, 0x00, 0x10, 0xFF, 0x00},
                                                           pwd,
                                                           {0x02, 0x05, 0x00, 0x11, 0xFF, 0x00}}));
  EXPECT_EQ(catchWrites("tu", "0", 2), (std::vector<Bytes>{pwd, {0x02, 0x05, 0x00, 0x10, 0x00, 0x00}}));
  // A password that is not a number: the default setting goes instead.
  Default_pwd_bzp = 1111;
  EXPECT_EQ(catchWrites("tu2", "1", 2),
            (std::vector<Bytes>{{0x03, 0x06, 0x02, 0xF8, 0x04, 0x57}, {0x03, 0x05, 0x00, 0x10, 0xFF, 0x00}}));
  // Twelve frames: ten are sent; a remainder shorter than five characters is ignored.
  auto ten = catchWrites("twelve", "1", 10);
  ASSERT_EQ(ten.size(), 10u);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(ten[k], (Bytes{0x01, 0x05, 0x00, static_cast<uint8_t>(k + 1), 0xFF, 0x00}));
  EXPECT_EQ(catchWrites("short", "1", 1), (std::vector<Bytes>{{0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}}));
  // Without an off frame, 0 is the plain coil write.
  EXPECT_EQ(catchWrites("short", "0", 1), (std::vector<Bytes>{{0x01, 0x05, 0x00, 0x01, 0x00, 0x00}}));

  const std::string log = ExchangeLog();
  EXPECT_NE(log.find(" Start SendStrTU 050010FF00; 050011FF00;\n"), std::string::npos);
  EXPECT_NE(log.find(" Запись пароля БЗП 050011FF00\n"), std::string::npos);
  EXPECT_NE(log.find(" SendStrTU to_tu = 050011FF00\n"), std::string::npos);
  EXPECT_NE(log.find(" End SendStrTU 050010FF00; 050011FF00;\n"), std::string::npos);
  // The password's bytes never reach the exchange log, neither sent nor echoed.
  EXPECT_EQ(log.find("10 E1"), std::string::npos);
  EXPECT_EQ(log.find("04 57"), std::string::npos);
  EXPECT_NE(log.find("02 06 02 F8 ** ** "), std::string::npos);
  EXPECT_EQ(ServiceLog().find("4321"), std::string::npos);
  platform::SetNowForTests(nullptr);
}

TEST_F(WriteFrames, RtuFramesAtALibmodbusSlaveOnAPtyPair) {
  polltest::SocatPair pty(dir.path());
  ASSERT_TRUE(pty.Start());
  ASSERT_TRUE(slave.StartRtu(pty.B(), 4));
  TModBus_dev& dev = AddDevice("RTU", 0, pty.A(), 0, 4);
  AddGroup(dev, 4, 1, 2, {TagSpec{"r", 1, 0}, TagSpec{"f", 1, 5}});
  AddGroup(dev, 0, 5, 1, {TagSpec{"c", 5}});
  AddTag("r", "RTU", "r");
  AddTag("f", "RTU", "f");
  AddTag("c", "RTU", "c");
  Start();
  ASSERT_TRUE(WaitFor([&] { return TagText(1) == "0"; }));
  SetNewValueToPerem("r", "1000");
  ASSERT_TRUE(WaitFor([&] { return RtuWrites(slave).size() == 1; }));
  ASSERT_TRUE(SlotIdle());
  SetNewValueToPerem("c", "1");
  ASSERT_TRUE(WaitFor([&] { return RtuWrites(slave).size() == 2; }));
  ASSERT_TRUE(SlotIdle());
  SetNewValueToPerem("f", "-1.5");
  ASSERT_TRUE(WaitFor([&] { return RtuWrites(slave).size() == 3; }));
  auto w = RtuWrites(slave);
  EXPECT_EQ(w[0], WithCrc({0x04, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0xE8}));
  EXPECT_EQ(w[1], WithCrc({0x04, 0x05, 0x00, 0x04, 0xFF, 0x00}));
  EXPECT_EQ(w[2], WithCrc({0x04, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0xBF, 0xC0}));
  EXPECT_TRUE(WaitFor([&] { return TagText(2) == "-1.5" && TagText(3) == "1"; }));
  EXPECT_EQ(ServiceLog().find("Запись Modbus не выполнена"), std::string::npos);
}

TEST_F(WriteFrames, SilentSerialLineGetsEachWriteTwiceAndCommandFramesOnce) {
  polltest::SocatPair pty(dir.path());
  ASSERT_TRUE(pty.Start());
  const int far = ::open(pty.B().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  termios t{};
  ::tcgetattr(far, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(far, TCSANOW, &t);
  TModBus_dev& dev = AddDevice("Mute", 0, pty.A(), 0, 9);
  // No groups: nothing but the writes goes out on the line.
  dev.SetGroupCount(1);
  dev.Group_of_REG[1].Type_OF_REG = 7;
  dev.Group_of_REG[1].SetTagCount(2);
  dev.Group_of_REG[1].TagS[1] = TTAG_REG{};
  dev.Group_of_REG[1].TagS[1].Name_Tag = "r";
  dev.Group_of_REG[1].TagS[1].Nomer_Regist = 3;
  AddTag("r", "Mute", "r");
  Start();
  Tx[1].ModBus_REG_Type_0134 = 4;  // written as a holding register
  auto drain = [&](size_t want) {
    Bytes got;
    WaitFor([&] {
      uint8_t b[256];
      ssize_t n;
      while ((n = ::read(far, b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
      return got.size() >= want;
    });
    std::this_thread::sleep_for(300ms);
    uint8_t b[256];
    ssize_t n;
    while ((n = ::read(far, b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
    return got;
  };
  const Bytes reg = WithCrc({0x09, 0x10, 0x00, 0x02, 0x00, 0x01, 0x02, 0x00, 0x05});
  SetNewValueToPerem("r", "5");
  Bytes twice = reg;
  twice.insert(twice.end(), reg.begin(), reg.end());
  EXPECT_EQ(drain(twice.size()), twice);
  EXPECT_TRUE(WaitFor([&] { return ServiceLog().find("нет ответа после повтора") != std::string::npos; }));
  EXPECT_TRUE(WaitFor([] { return Nomer_dev_WRITE.load() == 0; }));

  Tx[1].Data_for_On = "050010FF00";
  ASSERT_TRUE(SlotIdle());
  SetNewValueToPerem("r", "1");
  EXPECT_EQ(drain(8), WithCrc({0x09, 0x05, 0x00, 0x10, 0xFF, 0x00})) << "command frames are sent once";
  ::close(far);
}

TEST_F(WriteFrames, SilentTcpDeviceGetsTheWriteOnce) {
  polltest::ScriptedPeer peer([](platform::TcpClient&, const Bytes&, int) {});
  StartMuteDevice(peer.Port());
  SetNewValueToPerem("r", "5");
  ASSERT_TRUE(WaitFor([&] { return ServiceLog().find("Запись Modbus не выполнена") != std::string::npos; }));
  EXPECT_NE(ServiceLog().find("(тэг r, устройство Mute, регистр 1): нет ответа"), std::string::npos);
  EXPECT_EQ(peer.Requests(), 1);
}

// A silent device with 45 commands waiting: within a minute one line says a write failed and
// one that writes were dropped, each with the number of writes it stands for; the writes held
// back meanwhile are counted in the next line of their kind.
TEST_F(WriteFrames, FailedAndDroppedWritesOfASilentDeviceAreLoggedOnceAMinuteWithCounts) {
  polltest::ScriptedPeer peer([](platform::TcpClient&, const Bytes&, int) {});
  PollingTimings& t = Polling_timings();
  t.tcpReadTimeoutMs = 100;
  t.maxQueuedWriteAgeMs = 1500;
  StartMuteDevice(peer.Port());
  for (int k = 1; k <= 45; ++k) SetNewValueToPerem("r", std::to_string(k));
  ASSERT_EQ(Kol_BuferWrite.load(), 44);
  // The timer moves one write a tick into the slot for a while; then the rest grow older than
  // their age limit and one tick drops them together.
  const auto t0 = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        M_Timer_BuferTimer();
        return std::chrono::steady_clock::now() - t0 > 700ms;
      },
      10s, 20ms);
  ASSERT_TRUE(WaitFor([] { return Nomer_dev_WRITE.load() == 0; }));
  std::this_thread::sleep_until(t0 + 1600ms);
  const int failed = peer.Requests();
  M_Timer_BuferTimer();
  ASSERT_EQ(Kol_BuferWrite.load(), 0);
  ASSERT_EQ(Nomer_dev_WRITE.load(), 0);
  const int dropped = 45 - failed;
  ASSERT_GE(failed, 2);
  ASSERT_GE(dropped, 2);
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  std::string log = ServiceLog();
  EXPECT_EQ(count(log, "Запись Modbus не выполнена"), 1) << log;
  EXPECT_EQ(count(log, "Запись Modbus отброшена"), 1) << log;
  EXPECT_NE(log.find("(тэг r, устройство Mute, регистр 1): нет ответа\n"), std::string::npos) << log;
  EXPECT_NE(log.find("(тэг r, устройство Mute, регистр 1): ждала в очереди дольше 1 с (и ещё " +
                     std::to_string(dropped - 1) + ")\n"),
            std::string::npos)
      << log;

  // Once the period has passed, the next failure says how many failed unlogged since the first.
  t.writeLogPeriodMs = 0;
  ASSERT_TRUE(SlotIdle());
  SetNewValueToPerem("r", "46");
  ASSERT_TRUE(WaitFor([&] { return count(ServiceLog(), "Запись Modbus не выполнена") == 2; }));
  log = ServiceLog();
  EXPECT_NE(log.find("регистр 1): нет ответа (и ещё " + std::to_string(failed - 1) + ")\n"), std::string::npos)
      << log;
}

// Command frame texts as configured: which frames reach the unit, and that a text whose frames
// were all answered is no failed write.
TEST_F(WriteFrames, CommandFrameTexts) {
  ASSERT_TRUE(slave.StartTcp());
  struct Case {
    const char* text;
    std::vector<Bytes> sent;
  } cases[] = {
      {"050010FF00;050011FF00", {{0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}, {0x01, 0x05, 0x00, 0x11, 0xFF, 0x00}}},
      {"050012FF00;;050013FF00", {{0x01, 0x05, 0x00, 0x12, 0xFF, 0x00}, {0x01, 0x05, 0x00, 0x13, 0xFF, 0x00}}},
      {" ;  ; 050014FF00", {{0x01, 0x05, 0x00, 0x14, 0xFF, 0x00}}},
      {"050015FF00;  ;", {{0x01, 0x05, 0x00, 0x15, 0xFF, 0x00}}},
  };
  TModBus_dev& plc = AddDevice("PLC", 1, "127.0.0.1", slave.Port(), 1);
  std::vector<TagSpec> specs;
  for (size_t k = 0; k < std::size(cases); ++k)
    specs.push_back(TagSpec{"c" + std::to_string(k), static_cast<int>(k) + 1});
  AddGroup(plc, 0, 1, 8, specs);
  for (size_t k = 0; k < std::size(cases); ++k) {
    SetFrames(plc, 1, static_cast<int>(k) + 1, cases[k].text, "");
    AddTag("c" + std::to_string(k), "PLC", "c" + std::to_string(k));
  }
  Start();
  ASSERT_TRUE(WaitFor([&] { return slave.Requests().size() >= 2; }));
  for (size_t k = 0; k < std::size(cases); ++k) {
    ASSERT_TRUE(SlotIdle());
    const size_t before = TcpWrites(slave).size();
    SetNewValueToPerem("c" + std::to_string(k), "1");
    EXPECT_TRUE(WaitFor([&] { return TcpWrites(slave).size() >= before + cases[k].sent.size() && SlotIdle(); }))
        << cases[k].text;
    std::this_thread::sleep_for(100ms);
    auto w = TcpWrites(slave);
    EXPECT_EQ(std::vector<Bytes>(w.begin() + static_cast<long>(before), w.end()), cases[k].sent) << cases[k].text;
    EXPECT_EQ(ServiceLog().find("(тэг c" + std::to_string(k) + ","), std::string::npos) << cases[k].text;
  }
}

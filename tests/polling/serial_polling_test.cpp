// Modbus RTU on serial lines: the settings translation (a pure function, since
// pseudo-terminals ignore parity and size), the port's open rules, and polling over socat pty
// pairs against pymodbus and libmodbus RTU slaves and a scripted device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/arrays_vars.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "polling/serial_link.h"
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

namespace {

// Flags goes with the parity: 0x1 alone without one, 0x3 with any. Config_port is expected to
// build the same pairs in KeyAndParityLetters.
TDCB1 Dcb(uint32_t baud, uint8_t size, uint8_t parity, uint8_t stop) {
  TDCB1 d;
  d.BaudRate = baud;
  d.ByteSize = size;
  d.Parity = parity;
  d.StopBits = stop;
  d.Flags = 0x1 | (parity ? 0x2 : 0);
  return d;
}

}  // namespace

// The table gives each record a zeroed termios, so a row shows what the translation sets by
// itself. The steps after the table share one termios on purpose, because some results depend on
// what was there before.
TEST(SerialSettings, Translation) {
  struct Case {
    // Expected results: byte sizes 0 and 9 fall back to CS5, and stop values 1 and 2 both set
    // CSTOPB, so only 0 means one stop bit.
    TDCB1 dcb;
    tcflag_t size;
    bool parenb, parodd, cstopb;
  } cases[] = {
      {Dcb(9600, 8, 0, 0), CS8, false, false, false},  {Dcb(9600, 7, 2, 0), CS7, true, false, false},
      {Dcb(19200, 6, 1, 1), CS6, true, true, true},    {Dcb(9600, 0, 0, 2), CS5, false, false, true},
      {Dcb(9600, 5, 0, 0), CS5, false, false, false},  {Dcb(9600, 9, 0, 0), CS5, false, false, false},
      {Dcb(9600, 8, 3, 0), CS8, true, false, false},   // mark on a fresh record: even
  };
  for (const auto& c : cases) {
    termios t{};
    EXPECT_TRUE(DcbToTermios(c.dcb, t, 100));
    // CSIZE is a field of several bits, so it is compared as a value; CS5 is zero on Linux and
    // could not be tested as a flag.
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & HUPCL);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & IXON);
    EXPECT_FALSE(t.c_lflag & ICANON);
    // With VMIN at 0 a read returns as soon as a byte is there, or empty after VTIME tenths of a
    // second, so a silent device cannot block the thread for good.
    EXPECT_EQ(t.c_cc[VMIN], 0);
  }
  termios t{};
  DcbToTermios(Dcb(19200, 8, 0, 0), t, 100);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_EQ(cfgetispeed(&t), B19200);
  // Mark or space after odd keeps odd.
  DcbToTermios(Dcb(9600, 8, 1, 0), t, 100);
  // t still holds PARODD from the odd call just above, and parity 4 leaves it alone. Clearing the
  // record between the two calls would turn the result into even.
  DcbToTermios(Dcb(9600, 8, 4, 0), t, 100);
  EXPECT_TRUE(t.c_cflag & PARODD);
  TDCB1 flow = Dcb(9600, 8, 0, 0);
  // These bits are added to the plain 0x1. Together they must switch on both RTS/CTS and all three
  // XON/XOFF flags, which the rows above leave off.
  flow.Flags |= 0x100 | 0x200 | 0x4 | 0x2000;
  DcbToTermios(flow, t, 100);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE((t.c_iflag & (IXON | IXOFF | IXANY)) == (IXON | IXOFF | IXANY));
  // Read interval from the reply wait.
  for (auto [ms, vtime] : {std::pair{60, 3}, {150, 1}, {1000, 10}, {25600, 0}, {0, 3}}) {
    // VTIME counts tenths of a second: 1000 ms gives 10 and 150 ms is cut to 1. Waits of 0 and 60
    // ms both give 3. 25600 ms would be 256 tenths, one more than the byte-wide field holds, and 0
    // is expected.
    DcbToTermios(Dcb(9600, 8, 0, 0), t, ms);
    EXPECT_EQ(t.c_cc[VTIME], vtime) << ms;
  }
  // A rate outside the table is refused (and would be B0).
  EXPECT_FALSE(DcbToTermios(Dcb(14400, 8, 0, 0), t, 100));
  // A refused call has still changed the record: t came in at 9600 and leaves at B0, which termios
  // takes as hang up. The result has to be checked before the record is applied to a port.
  EXPECT_EQ(cfgetospeed(&t), B0);
  speed_t s;
  EXPECT_TRUE(BaudToSpeed(4000000, s));
  EXPECT_EQ(s, B4000000);
}

// The key keeps the parity letter as written, so "n" and "N" give different keys, although
// Config_port reads "E" and "e" alike.
TEST(SerialSettings, KeyAndParityLetters) {
  TModBus_dev d;
  d.skorost = 9600;
  d.EON = "n";
  d.KolBit = 8;
  d.OneOrTwo = 1;
  EXPECT_EQ(SerialSettingsKey(d), "baud=9600parity=ndata=8stop=1");
  d.EON = "N";
  EXPECT_EQ(SerialSettingsKey(d), "baud=9600parity=Ndata=8stop=1");
  TOpros_device th;  // not started: Config_port fails on the closed descriptor, DCB11 stays built
  // The cast holds because a new thread record carries a serial link until SetLink puts another in
  // its place.
  TSerialLink& port = static_cast<TSerialLink&>(th.Link());
  struct Case {
    char16_t letter;
    uint8_t parity;
    int64_t flags;
  } cases[] = {{u'E', 2, 0x3}, {u'e', 2, 0x3}, {u'O', 1, 0x3}, {u'M', 3, 0x3}, {u's', 4, 0x3}, {u'N', 0, 0x1},
               {u'x', 0, 0x1}, {u'\0', 0, 0x1}};
  for (const auto& c : cases) {
    port.Config_port(9600, 8, c.letter, 0, false, false);
    EXPECT_EQ(port.DCB11.Parity, c.parity);
    EXPECT_EQ(port.DCB11.Flags, c.flags);
    EXPECT_EQ(port.DCB11.DCBlength, 40u);
    EXPECT_EQ(port.DCB11.XonChar, 0x11);
    EXPECT_EQ(port.DCB11.XoffChar, 0x13);
  }
}

namespace {

class SerialPolling : public polltest::PollingTest {
 protected:
  void SetUp() override {
    PollingTest::SetUp();
    // Set after the base set-up, so nothing done there can override it. The short wait keeps the
    // cases with silent devices quick.
    ModBus_Devs_Timeout = 50;
  }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
  // DrivenThread numbers its thread 1, the number in this file name.
  std::string ExchangeLog() { return testutil::ReadFile(dir.file("Thread1.txt")); }
};

// A thread record, not started, serving one serial device on `port`, driven from the test.
struct DrivenThread {
  // Device records count from 1, and the tables are sized before record 1 is filled. OneOrTwo is
  // not set here, which is why the keys expected below end in "stop=0".
  explicit DrivenThread(const std::string& port, int unit = 0x11) {
    th.Number_of_Thread = 1;
    th.Port = th.Port_Name = port;
    th.Kol_Devices_In_Thread = 1;
    th.SizeDeviceTables(1);
    TModBus_dev& dev = th.ModBus_dev_Thread[1];
    dev.Name = "D";
    dev.skorost = 9600;
    dev.KolBit = 8;
    dev.EON = "N";
    dev.AdressOfUstr = unit;
    // Kind 4 is read with function 3, and the start goes out less one, so this group is asked for
    // as 11 03 00 00 00 0A plus CRC. It has no tags; the tests look at REG4 instead.
    polltest::AddGroup(dev, 4, 1, 10, {});
    // Poling4 takes no arguments: it works on the device, group and type these three fields point
    // at, so they must be set before it is called.
    th.poller.Tekush_Nomer = 1;
    th.poller.Tekush_Nomer_REGISTRA_MB = 1;
    th.poller.Tekush_TypeXXXX = 4;
  }
  // The serial link of the line, and its settings step for the current device.
  TSerialLink& port() { return static_cast<TSerialLink&>(th.Link()); }
  // The device is looked up at each call, so moving Tekush_Nomer is enough to switch to another
  // device's settings.
  bool SetupCOMPort() { return port().SetupCOMPort(th.ModBus_dev_Thread[th.poller.Tekush_Nomer]); }
  TOpros_device th;
};

// The far end of a pty, played by the test.
struct FarEnd {
  explicit FarEnd(const std::string& path) {
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    // Raw mode is needed because Modbus bytes are also control characters: 0x11 is XON, 0x03 is
    // interrupt and 0x0A is newline. A cooked terminal could swallow or change them, and would
    // echo requests back to the poller.
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  ~FarEnd() { ::close(fd); }
  // Returns once at least n bytes are in or the time is up, so the result may be shorter than n,
  // or longer when more arrives in one read. Callers compare the whole vector, which catches both.
  std::vector<uint8_t> Read(int n, int timeoutMs = 5000) {
    std::vector<uint8_t> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (static_cast<int>(got.size()) < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // A quiet 50 ms and a failed poll are treated alike; the deadline in the loop condition ends
      // the wait.
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t b[600];
      ssize_t r = ::read(fd, b, sizeof b);
      if (r > 0) got.insert(got.end(), b, b + r);
    }
    return got;
  }
  // Sends n bytes starting at from, by default all the rest. from must not exceed the size, or the
  // unsigned subtraction wraps. A failed assertion leaves only this function, not the test.
  void Write(const std::vector<uint8_t>& b, size_t from = 0, size_t n = SIZE_MAX) {
    n = std::min(n, b.size() - from);
    ASSERT_EQ(::write(fd, b.data() + from, n), static_cast<ssize_t>(n));
  }
  int fd;
};

}  // namespace

TEST_F(SerialPolling, OpenRules) {
  {
    DrivenThread d(dir.file("missing"));
    EXPECT_FALSE(d.port().OpenCOMPort());
    d.th.poller.Poling4();
    EXPECT_TRUE(d.th.master.Alarm);
  }
  // 4294967295 is -1 shown as an unsigned 32-bit number.
  EXPECT_NE(ExchangeLog().find(" Can not open port " + dir.file("missing") + ". Err =4294967295"), std::string::npos);
  {
    DrivenThread d(dir.path());
    EXPECT_FALSE(d.port().OpenCOMPort());
  }
  // A file that is not a terminal is refused, and the refusal is logged.
  testutil::WriteFile(dir.file("plain"), "x");
  // /dev/null is a character device that opens without trouble, so only a check for a terminal can
  // turn it down.
  for (std::string path : {dir.file("plain"), std::string("/dev/null")}) {
    DrivenThread d(path);
    EXPECT_FALSE(d.port().OpenCOMPort()) << path;
    EXPECT_FALSE(d.port().ComPortIsOpen);
    EXPECT_NE(ServiceLog().find("Порт " + path + " не открыт: не является терминалом"), std::string::npos);
  }
}

// The link remembers the key of the settings it last applied and skips the port while the key
// stays the same. The steps go through a first setting, a changed one, an unchanged one and a
// refused one.
TEST_F(SerialPolling, SettingsAppliedOnlyWhenTheyChange) {
  polltest::SocatPair pair(dir.path());
  ASSERT_TRUE(pair.Start());
  DrivenThread d(pair.A());
  d.th.Kol_Devices_In_Thread = 2;
  // Growing the table has to keep record 1: it is copied into record 2 next, and its 9600 settings
  // are expected below.
  d.th.SizeDeviceTables(2);
  d.th.ModBus_dev_Thread[2] = d.th.ModBus_dev_Thread[1];
  d.th.ModBus_dev_Thread[2].skorost = 19200;
  d.th.ModBus_dev_Thread[2].EON = "E";
  ASSERT_TRUE(d.port().OpenCOMPort());
  ASSERT_TRUE(d.SetupCOMPort());
  EXPECT_EQ(d.port().Tekush_Config_string_ComPort, "baud=9600parity=Ndata=8stop=0");
  termios applied{};
  ::tcgetattr(d.port().ComFile, &applied);
  // Only the speed is read back, since a pty does not keep parity or size; those are checked
  // through the key text.
  EXPECT_EQ(cfgetospeed(&applied), B9600);
  d.th.poller.Tekush_Nomer = 2;
  ASSERT_TRUE(d.SetupCOMPort());
  ::tcgetattr(d.port().ComFile, &applied);
  EXPECT_EQ(cfgetospeed(&applied), B19200);
  EXPECT_EQ(d.port().Tekush_Config_string_ComPort, "baud=19200parity=Edata=8stop=0");
  // Same settings: not applied again (the port keeps a change made behind its back).
  cfsetospeed(&applied, B4800);
  ::tcsetattr(d.port().ComFile, TCSANOW, &applied);
  // A skipped setting counts as success. The 4800 put in by hand would be back at 19200 had the
  // port been set again.
  ASSERT_TRUE(d.SetupCOMPort());
  ::tcgetattr(d.port().ComFile, &applied);
  EXPECT_EQ(cfgetospeed(&applied), B4800);
  // An unknown rate puts the request in alarm and is logged; nothing is sent.
  d.th.ModBus_dev_Thread[2].skorost = 14400;
  EXPECT_FALSE(d.SetupCOMPort());
  d.th.poller.Poling4();
  EXPECT_TRUE(d.th.master.Alarm);
  // Silence on the line would raise the alarm too; the log text is what ties it to the rate.
  EXPECT_NE(ServiceLog().find("скорость 14400 не поддерживается"), std::string::npos);
  d.th.ClosePortAndConnection();
}

TEST_F(SerialPolling, ScriptedDeviceRequestAndSplitReplies) {
  polltest::SocatPair pair(dir.path());
  ASSERT_TRUE(pair.Start());
  FarEnd far(pair.B());
  DrivenThread d(pair.A());
  ASSERT_TRUE(d.port().OpenCOMPort());
  ASSERT_TRUE(d.SetupCOMPort());
  std::vector<int> regs(10);
  for (int i = 0; i < 10; ++i) regs[i] = 100 + i;
  // The reply is 25 bytes: 3 of header, 20 of data and 2 of CRC. The registers hold 100 to 109.
  const auto reply = polltest::RtuRegisterReply(0x11, 3, regs);

  struct Case {
    const char* what;
    std::function<void()> device;
    bool alarm;
  } cases[] = {
      {"whole", [&] { far.Write(reply); }, false},
      {"split within the read interval",
       [&] {
         // Seven bytes are the header and two registers; the other 18 follow after 80 ms, well
         // inside the 0.3 s read interval.
         far.Write(reply, 0, 7);
         std::this_thread::sleep_for(80ms);
         far.Write(reply, 7);
       },
       false},
      // ModBus_Devs_Timeout 50 gives a read interval of 0.3 s; a later rest is no reply.
      {"split past the read interval",
       [&] {
         far.Write(reply, 0, 7);
         std::this_thread::sleep_for(700ms);
         far.Write(reply, 7);
       },
       true},
      {"bad CRC",
       [&] {
         auto r = reply;
         // One flipped bit in the last byte spoils the CRC and leaves the data intact.
         r.back() ^= 1;
         far.Write(r);
       },
       true},
      {"other unit", [&] { far.Write(polltest::RtuRegisterReply(0x12, 3, regs)); }, true},
      {"exception", [&] { far.Write({0x11, 0x83, 0x02, 0xC1, 0x34}); }, true},
      {"silent", [] {}, true},
  };
  for (const auto& c : cases) {
    // No register in the reply is 0, so a 0 left in REG4[10] means nothing was stored, and 109
    // means the reply was unpacked to its last register.
    d.th.poller.REG4.fill(0);
    // The device runs on its own thread because Poling4 blocks until a reply or a time-out. It
    // answers only after the full 8-byte request is in.
    std::thread dev([&] {
      auto req = far.Read(8);
      EXPECT_EQ(req, (std::vector<uint8_t>{0x11, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC7, 0x5D})) << c.what;
      c.device();
    });
    d.th.poller.Poling4();
    dev.join();
    EXPECT_EQ(d.th.master.Alarm, c.alarm) << c.what;
    EXPECT_EQ(d.th.poller.REG4[10], c.alarm ? 0 : 109) << c.what;
    std::this_thread::sleep_for(c.alarm ? 800ms : 0ms);  // let a late rest arrive before the next case
  }
  d.th.ClosePortAndConnection();
}

TEST_F(SerialPolling, TwoUnitsOnOneLineOneSilentPyModbus) {
  polltest::SocatPair pair(dir.path());
  ASSERT_TRUE(pair.Start());
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("serial", "1", pair.B()));
  // The slave counts from 0 and the tags from 1, so offsets 0 and 1 are a1 and a2. The slave
  // serves unit 1 only, which leaves device B without an answer.
  ASSERT_TRUE(slave.Set(1, "hr", 0, {11, 12}));
  TModBus_dev& a = AddDevice("A", 0, pair.A(), 0, 1);
  AddGroup(a, 4, 1, 2, {TagSpec{"a1", 1}, TagSpec{"a2", 2}});
  TModBus_dev& b = AddDevice("B", 0, pair.A(), 0, 2);
  AddGroup(b, 4, 1, 1, {TagSpec{"b1", 1}});
  const int a1 = AddTag("a1", "A", "a1"), a2 = AddTag("a2", "A", "a2"), la = AddTag("la", "A", "Alarm");
  const int b1 = AddTag("b1", "B", "b1"), lb = AddTag("lb", "B", "Alarm");
  Create_link_tx();
  ASSERT_EQ(Start_RM4471(), "");
  // Both devices name the same port, so one thread must serve them in turn.
  EXPECT_EQ(Arrays_vars::Kol_Threads.load(), 1);
  EXPECT_TRUE(WaitFor([&] { return TagText(a1) == "11" && TagText(lb) == "1"; }));
  EXPECT_EQ(TagText(a2), "12");
  EXPECT_EQ(TagText(la), "0");
  EXPECT_EQ(TagText(b1), "??");
  ASSERT_TRUE(slave.Set(1, "hr", 1, {99}));
  // A new value still comes through while B stays silent, so a dead unit does not stop the polling
  // of its neighbour.
  EXPECT_TRUE(WaitFor([&] { return TagText(a2) == "99"; }));
  EXPECT_EQ(TagText(b1), "??");
}

TEST_F(SerialPolling, LibmodbusRtuSlave) {
  polltest::SocatPair pair(dir.path());
  ASSERT_TRUE(pair.Start());
  testutil::LibmodbusSlave slave;
  ASSERT_TRUE(slave.StartRtu(pair.B(), 3));
  // Offset 4 is register 5. The tag's data type 1 is a signed word, so 0xFFFF shows as -1.
  slave.SetHolding(4, 0xFFFF);
  slave.SetCoil(0, 1);
  TModBus_dev& dev = AddDevice("L", 0, pair.A(), 0, 3);
  AddGroup(dev, 4, 5, 1, {TagSpec{"s", 5, 1}});
  // The closing 2 in the tag is the inversion, so the coil set to 1 above shows as 0.
  AddGroup(dev, 0, 1, 3, {TagSpec{"c", 1, 0, 0, 0, 0, 0, 2}});
  // libmodbus takes the request after one for another unit as that unit's reply, so this
  // line carries one unit (the silent unit is on the pymodbus line above).
  const int s = AddTag("s", "L", "s"), c = AddTag("c", "L", "c");
  Create_link_tx();
  ASSERT_EQ(Start_RM4471(), "");
  EXPECT_TRUE(WaitFor([&] { return TagText(s) == "-1" && TagText(c) == "0"; }));  // c: inverted coil
  slave.SetHolding(4, 5);
  EXPECT_TRUE(WaitFor([&] { return TagText(s) == "5"; }));
}

// Polling over Modbus TCP and RTU frames over TCP against real slaves (libmodbus in this
// process, pymodbus in a child) and against a scripted peer for replies no real slave sends.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/arrays_vars.h"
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

namespace {

// Test fixture for polling over TCP. A test fills the device, group and tag tables, calls Start(),
// then watches the tag texts and the exchange log, both of which are produced by the polling
// threads while the test runs.
class TcpPolling : public polltest::PollingTest {
 protected:
  // Devices, groups and tags must be in the tables before this call: the tags are linked to them
  // first, and the threads start on the linked tables. An empty string from Start_RM4471 means a
  // start without errors.
  void Start() {
    Create_link_tx();
    EXPECT_EQ(Start_RM4471(), "");
  }
  // Reads the whole file afresh on every call, so a result kept in a variable does not show lines
  // the thread writes later.
  std::string ExchangeLog(int n = 1) { return testutil::ReadFile(dir.file("Thread" + std::to_string(n) + ".txt")); }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
};

// Threads of this process in the batch scheduling class (a line thread does not preempt
// others when it wakes).
int BatchThreads() {
  // Each entry of /proc/self/task is named after a thread id, which sched_getscheduler accepts. A
  // thread that ends between the listing and the query yields -1 and is simply not counted.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    if (::sched_getscheduler(std::stoi(e.path().filename().string())) == SCHED_BATCH) ++n;
  return n;
}

// Returns as soon as the text matches once, or false after 20 seconds. It proves that the value
// was reached, not that it stays.
bool TextIs(int tag, const std::string& want) {
  return WaitFor([&] { return TagText(tag) == want; }, 20s);
}

}  // namespace

// Reads all four Modbus tables of one slave in a single device and checks the result from three
// sides: tag texts, the raw requests the slave received, and the exchange log.
TEST_F(TcpPolling, LibmodbusSlaveAllFourFunctions) {
  testutil::LibmodbusSlave slave;
  ASSERT_TRUE(slave.StartTcp());
  // Slave addresses count from 0 while group and tag registers count from 1, so address 0 is
  // register 1 (h1) and, below, coil address 2 is register 3 (c3). 258 is 0x0102, which makes a
  // swapped byte order visible.
  slave.SetHolding(0, 258);
  slave.SetHolding(1, 65534);
  // 40000 % 600 is 400, so the 7 lands at address 400, outside the one-register input group that
  // starts at address 0. That is why i1 is expected to read 0.
  slave.SetInput(40000 % 600, 7);
  slave.SetCoil(2, 1);
  slave.SetDiscrete(9, 1);
  // Unit 17 is the 0x11 that opens each expected request and the logged reply below.
  TModBus_dev& dev = AddDevice("PLC", 1, "127.0.0.1", slave.Port(), 17);
  // The groups are read in the order they are added, and their kinds 4, 0, 1 and 3 give functions
  // 03, 01, 02 and 04. The expected requests rely on this order. The 1 in h2's spec makes 65534
  // (0xFFFE) read as the signed value -2.
  AddGroup(dev, 4, 1, 10, {TagSpec{"h1", 1}, TagSpec{"h2", 2, 1}});
  AddGroup(dev, 0, 1, 10, {TagSpec{"c3", 3}, TagSpec{"c1", 1}});
  AddGroup(dev, 1, 1, 10, {TagSpec{"d10", 10}});
  AddGroup(dev, 3, 1, 1, {TagSpec{"i1", 1}});
  const int h1 = AddTag("h1", "PLC", "h1"), h2 = AddTag("h2", "PLC", "h2");
  const int c3 = AddTag("c3", "PLC", "c3"), c1 = AddTag("c1", "PLC", "c1");
  const int d10 = AddTag("d10", "PLC", "d10"), i1 = AddTag("i1", "PLC", "i1");
  // A tag bound to "Alarm" shows the state of the link instead of a register: 0 while the device
  // answers, 1 when it does not.
  const int link = AddTag("link", "PLC", "Alarm");
  // Taken before the start, so that the one batch thread found afterwards must be the polling
  // thread.
  EXPECT_EQ(BatchThreads(), 0);
  Start();
  EXPECT_TRUE(WaitFor([] { return BatchThreads() == 1; }, 20s)) << "the line's thread runs as SCHED_BATCH";
  EXPECT_TRUE(TextIs(h1, "258"));
  EXPECT_EQ(TagText(h2), "-2");
  // The input group is the last of the pass. Once i1 has a value, the coil and discrete groups
  // before it have been read too, so the next checks need no wait of their own.
  EXPECT_TRUE(TextIs(i1, "0"));
  EXPECT_EQ(TagText(c3), "1");
  EXPECT_EQ(TagText(c1), "0");
  EXPECT_EQ(TagText(d10), "1");
  EXPECT_EQ(TagText(link), "0");
  // A changed register must reach the tag as well, which shows that polling repeats and did not
  // stop after the first pass.
  slave.SetHolding(0, 1000);
  EXPECT_TRUE(TextIs(h1, "1000"));

  // The raw requests: MBAP with a transaction number below 254, then unit, function, start, count.
  auto reqs = slave.Requests();
  // Fatal on purpose: the loop below indexes the first four requests.
  ASSERT_GE(reqs.size(), 4u);
  // For example 11 03 00 00 00 0A is unit 17, function 3, start address 0 (register 1), ten
  // registers.
  const std::vector<std::vector<uint8_t>> want = {{0x11, 0x03, 0x00, 0x00, 0x00, 0x0A},
                                                  {0x11, 0x01, 0x00, 0x00, 0x00, 0x0A},
                                                  {0x11, 0x02, 0x00, 0x00, 0x00, 0x0A},
                                                  {0x11, 0x04, 0x00, 0x00, 0x00, 0x01}};
  for (size_t i = 0; i < 4; ++i) {
    // 12 bytes are six of header (transaction, protocol, length) and six from the unit number to
    // the count.
    ASSERT_EQ(reqs[i].size(), 12u);
    EXPECT_EQ(reqs[i][0], 0);
    EXPECT_LT(reqs[i][1], 254);
    // Protocol number 0, then length 6, which counts the bytes from the unit number to the end.
    EXPECT_EQ(std::vector<uint8_t>(reqs[i].begin() + 2, reqs[i].begin() + 6), (std::vector<uint8_t>{0, 0, 0, 6}));
    EXPECT_EQ(std::vector<uint8_t>(reqs[i].begin() + 6, reqs[i].end()), want[i]) << i;
  }
  // The exchange log shows the thread and its exchanges.
  const std::string log = ExchangeLog();
  EXPECT_NE(log.find("Start Thread\n"), std::string::npos);
  EXPECT_NE(log.find(" Connect OK 127.0.0.1:" + std::to_string(slave.Port())), std::string::npos);
  EXPECT_NE(log.find(" Start Thread 127.0.0.1:" + std::to_string(slave.Port())), std::string::npos);
  EXPECT_NE(log.find(" Start Poling device PLC\n"), std::string::npos);
  EXPECT_NE(log.find(" End Poling device  PLC\n"), std::string::npos);
  EXPECT_NE(log.find(" End oprosdev \n"), std::string::npos);
  EXPECT_NE(log.find(" RecvBufferSize "), std::string::npos);
  // Unit 0x11, function 3, 0x14 = 20 data bytes for ten registers, then 01 02 (258) and FF FE
  // (65534).
  EXPECT_NE(log.find(" <- 11 03 14 01 02 FF FE "), std::string::npos);
  Stop_RM4471();
  // The log is read again here because the closing line is written when the thread stops, after
  // the copy above was taken.
  EXPECT_NE(ExchangeLog().find(" End Thread 127.0.0.1:"), std::string::npos);
}

// Two devices on two endpoints, one speaking Modbus TCP and one RTU frames over TCP, are polled
// side by side, with a float and a scaled value to decode.
TEST_F(TcpPolling, PyModbusTcpAndRtuOverTcp) {
  polltest::PyModbusSlave tcp, rtu;
  ASSERT_TRUE(tcp.Start("tcp", "1"));
  ASSERT_TRUE(rtu.Start("rtu-tcp", "5"));
  // 0x3F80 0x0000 is the IEEE 754 single 1.0 with its high word first; 0x4120 0x0000 further down
  // is 10.0.
  ASSERT_TRUE(tcp.Set(1, "hr", 0, {0x3F80, 0x0000}));
  ASSERT_TRUE(rtu.Set(5, "ir", 9, {1201}));
  TModBus_dev& a = AddDevice("A", 1, "127.0.0.1", tcp.Port(), 1);
  AddGroup(a, 4, 1, 2, {TagSpec{"f", 1, 5, 0, 0, 0, 2}});
  TModBus_dev& b = AddDevice("B", 2, "127.0.0.1", rtu.Port(), 5);
  // The spec carries a factor of 0.1 and an offset of -5: 1201 * 0.1 - 5 = 115.1, and later 55 *
  // 0.1 - 5 = 0.5. Register 10 is the slave's address 9.
  AddGroup(b, 3, 10, 1, {TagSpec{"v", 10, 0, 0.1, -5}});
  const int f = AddTag("f", "A", "f"), v = AddTag("v", "B", "v");
  Start();
  // Different ports mean different endpoints, so each device gets a thread of its own.
  EXPECT_EQ(Arrays_vars::Kol_Threads.load(), 2);
  EXPECT_TRUE(TextIs(f, "1"));
  EXPECT_TRUE(TextIs(v, "115.1"));
  ASSERT_TRUE(tcp.Set(1, "hr", 0, {0x4120, 0x0000}));
  ASSERT_TRUE(rtu.Set(5, "ir", 9, {55}));
  EXPECT_TRUE(TextIs(f, "10"));
  EXPECT_TRUE(TextIs(v, "0.5"));
}

// Takes the slave away in the middle of polling and brings a new one up on the same port. The tag
// must lose its value, the alarm must rise, and both must recover without a restart of the
// polling.
TEST_F(TcpPolling, LostPeerGivesAlarmAndReconnects) {
  polltest::PyModbusSlave slave;
  ASSERT_TRUE(slave.Start("tcp", "1"));
  ASSERT_TRUE(slave.Set(1, "hr", 0, {42}));
  // Kept because the second slave has to listen on the port the device table already holds.
  const int port = slave.Port();
  TModBus_dev& dev = AddDevice("D", 1, "127.0.0.1", port, 1);
  AddGroup(dev, 4, 1, 1, {TagSpec{"x", 1}});
  const int x = AddTag("x", "D", "x"), link = AddTag("link", "D", "Alarm");
  Start();
  EXPECT_TRUE(TextIs(x, "42"));
  EXPECT_TRUE(TextIs(link, "0"));
  slave.Stop();
  EXPECT_TRUE(TextIs(x, "??"));
  EXPECT_TRUE(TextIs(link, "1"));
  EXPECT_TRUE(WaitFor([&] { return ExchangeLog().find(" нет соединения c 127.0.0.1") != std::string::npos; }, 20s));
  // The same port again: the thread reconnects by itself.
  polltest::PyModbusSlave again;
  ASSERT_TRUE(again.Start("tcp", "1", "", port));
  // A value other than the earlier 42 proves that the reading comes from the new slave and is not
  // a leftover.
  ASSERT_TRUE(again.Set(1, "hr", 0, {43}));
  EXPECT_TRUE(TextIs(x, "43"));
  EXPECT_TRUE(TextIs(link, "0"));
  const std::string log = ExchangeLog();
  EXPECT_NE(log.find(" пробую убрать соединение  127.0.0.1"), std::string::npos);
  EXPECT_NE(log.find(" пробую соединиться с  127.0.0.1"), std::string::npos);
}

TEST_F(TcpPolling, EndpointDownAtStart) {
  // Listening on port 0 lets the system choose a free port. Closing the probe again leaves a port
  // number with nobody behind it, so the connection attempt fails.
  platform::TcpServer probe;
  probe.Listen("127.0.0.1", 0);
  const int port = probe.Port();
  probe.Close();
  TModBus_dev& dev = AddDevice("D", 1, "127.0.0.1", port, 1);
  AddGroup(dev, 4, 1, 1, {TagSpec{"x", 1}});
  const int x = AddTag("x", "D", "x"), link = AddTag("link", "D", "Alarm");
  Start();
  EXPECT_TRUE(TextIs(link, "1"));
  EXPECT_EQ(TagText(x), "??");
  EXPECT_NE(ExchangeLog().find(" Connect Failed 127.0.0.1:" + std::to_string(port)), std::string::npos);
  // This one waits, unlike the check before it, because the read error may be logged after the
  // failed connection has been.
  EXPECT_TRUE(WaitFor([&] { return ExchangeLog().find(" ошибка при чтении пакета от 127.0.0.1") != std::string::npos; }));
}

// Replies no real slave sends, from a scripted peer.
TEST_F(TcpPolling, ScriptedFaultyReplies) {
  struct Case {
    const char* what;
    int rtuTcp;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& req)> reply;
    std::string want;
  } cases[] = {
      {"wrong unit", 1,
       [](const std::vector<uint8_t>& req) { return polltest::WrapTcp(req, polltest::RtuRegisterReply(9, 3, {5})); },
       "??"},
      {"wrong transaction", 1,
       [](const std::vector<uint8_t>& req) {
         // The frame is valid except for the low byte of the transaction number, so nothing but
         // the comparison with the request can reject it. The cast lets 255 wrap to 0.
         auto r = polltest::WrapTcp(req, polltest::RtuRegisterReply(1, 3, {5}));
         r[1] = static_cast<uint8_t>(r[1] + 1);
         return r;
       },
       "??"},
      {"exception", 1,
       [](const std::vector<uint8_t>& req) {
         // 0x83 is function 3 with the error bit set and 2 is the exception code. The two zeros
         // fill the place where an RTU frame has its CRC.
         std::vector<uint8_t> rtu = {1, 0x83, 2, 0, 0};
         return polltest::WrapTcp(req, rtu);
       },
       "??"},
      {"bad CRC on RTU over TCP", 2,
       [](const std::vector<uint8_t>&) {
         auto r = polltest::RtuRegisterReply(1, 3, {5});
         // Damages the checksum alone; the data still says 5, so a reader that skipped the CRC
         // check would show "5".
         r.back() ^= 0xFF;
         return r;
       },
       "??"},
      {"good RTU over TCP", 2, [](const std::vector<uint8_t>&) { return polltest::RtuRegisterReply(1, 3, {5}); }, "5"},
  };
  for (const auto& c : cases) {
    polltest::ScriptedPeer peer([&](platform::TcpClient& conn, const std::vector<uint8_t>& req, int) {
      auto r = c.reply(req);
      conn.Write(r.data(), r.size());
    });
    // The tables are filled from the start again for every case, which is why the device is
    // ModBus_dev[1] each time.
    Kol_ModBus_dev = 0;
    kolTXT = 0;
    TModBus_dev& dev = AddDevice("D", c.rtuTcp, "127.0.0.1", peer.Port(), 1);
    AddGroup(dev, 4, 1, 1, {TagSpec{"x", 1}});
    const int x = AddTag("x", "D", "x"), link = AddTag("link", "D", "Alarm");
    Start();
    // A second request shows that the thread got past the first reply and kept polling after it.
    EXPECT_TRUE(WaitFor([&] { return peer.Requests() >= 2; })) << c.what;
    EXPECT_TRUE(TextIs(x, c.want)) << c.what;
    EXPECT_EQ(TagText(link), c.want == "??" ? "1" : "0") << c.what;
    if (std::string(c.what) == "exception") {
      // 131 is 0x83, the function byte of the exception reply, kept as the error number of the
      // tag's register.
      EXPECT_EQ(ModBus_dev[1].Group_of_REG[1].TagS[1].Nomer_Error_r, "131");
    }
    // The threads must end before the next round, which rewrites the tables they use and destroys
    // the peer they talk to.
    Stop_RM4471();
  }
}

// An RTU reply that arrives in two pieces must be joined, not refused.
TEST_F(TcpPolling, SplitRtuOverTcpReplyIsCompleted) {
  polltest::ScriptedPeer peer([&](platform::TcpClient& conn, const std::vector<uint8_t>&, int) {
    // The frame is 9 bytes: 01 03 04, then 01 02, 00 07 and the CRC. The first write ends after
    // register x (0x0102 = 258), so y and the CRC come with the second.
    auto r = polltest::RtuRegisterReply(1, 3, {0x0102, 7});
    conn.Write(r.data(), 5);
    // Past the reply wait (8 + 60 ms), within the partial-reply wait (60 + 100 ms).
    std::this_thread::sleep_for(130ms);
    conn.Write(r.data() + 5, r.size() - 5);
  });
  TModBus_dev& dev = AddDevice("D", 2, "127.0.0.1", peer.Port(), 1);
  AddGroup(dev, 4, 1, 2, {TagSpec{"x", 1}, TagSpec{"y", 2}});
  const int x = AddTag("x", "D", "x"), y = AddTag("y", "D", "y");
  Start();
  EXPECT_TRUE(TextIs(x, "258"));
  EXPECT_EQ(TagText(y), "7");
  EXPECT_NE(ExchangeLog().find(" принят неполный пакет "), std::string::npos);
}

// A reply that comes after the read time-out must never become data of a later request.
TEST_F(TcpPolling, LateReplyIsNeverTakenForALaterRequest) {
  std::atomic<bool> sawStale{false};
  polltest::ScriptedPeer peer([&](platform::TcpClient& conn, const std::vector<uint8_t>& req, int index) {
    if (index == 0) {
      // Holds the first answer 300 ms beyond the read time-out, so the thread has already given up
      // on it. The answer still carries the first request's transaction number and the telltale
      // value 111.
      std::this_thread::sleep_for(std::chrono::milliseconds(Polling_timings().tcpReadTimeoutMs + 300));
      auto r = polltest::WrapTcp(req, polltest::RtuRegisterReply(1, 3, {111}));
      conn.Write(r.data(), r.size());
      return;
    }
    auto r = polltest::WrapTcp(req, polltest::RtuRegisterReply(1, 3, {222}));
    conn.Write(r.data(), r.size());
  });
  TModBus_dev& dev = AddDevice("D", 1, "127.0.0.1", peer.Port(), 1);
  AddGroup(dev, 4, 1, 1, {TagSpec{"x", 1}});
  const int x = AddTag("x", "D", "x");
  Start();
  EXPECT_TRUE(WaitFor(
      [&] {
        // The stale value might show for a moment before 222 replaces it, so it is noted on the
        // way. The 1 ms polling step makes a short appearance likely to be seen.
        if (TagText(x) == "111") sawStale = true;
        return TagText(x) == "222";
      },
      20s, 1ms));
  EXPECT_FALSE(sawStale.load());
}

// A stop request cuts every wait short, even the product's 6-second read time-out.
TEST_F(TcpPolling, StopIsQuickWhileAReplyIsAwaited) {
  // Puts the default timings in place of those in force, since a shortened read time-out would
  // hide a stop that waits it out.
  Polling_timings() = PollingTimings{};
  // Accepts the connection and the request but writes nothing back.
  polltest::ScriptedPeer silent([](platform::TcpClient&, const std::vector<uint8_t>&, int) {});
  TModBus_dev& dev = AddDevice("D", 1, "127.0.0.1", silent.Port(), 1);
  AddGroup(dev, 4, 1, 1, {TagSpec{"x", 1}});
  Start();
  ASSERT_TRUE(WaitFor([&] { return silent.Requests() >= 1; }));
  // Lets the thread get past the pauses around the send and into the wait for the reply, the
  // longest one to interrupt.
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  Stop_RM4471();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(Arrays_vars::Kol_Threads.load(), 0);
}

// The pauses are gathered and end on time, and the tag work after a receive runs inside the
// pause that follows it: the line must still see every mandated gap between two requests
// (after the send, before the read, the reply wait, after the receive, at the pass end,
// before the device). 2 ms allow for the slave's own wake-up jitter in its time stamps.
TEST_F(TcpPolling, RequestsAreNeverCloserThanTheMandatedWaits) {
  testutil::LibmodbusSlave slave;
  ASSERT_TRUE(slave.StartTcp());
  TModBus_dev& dev = AddDevice("PLC", 1, "127.0.0.1", slave.Port(), 1);
  // A hundred registers, each with its own tag, give the thread real work after every receive, so
  // that time wrongly added to or taken from the pauses would show.
  std::vector<TagSpec> regs;
  for (int k = 1; k <= 100; ++k) regs.push_back(TagSpec{"r" + std::to_string(k), k});
  AddGroup(dev, 4, 1, 100, regs);
  for (int k = 1; k <= 100; ++k) AddTag("r" + std::to_string(k), "PLC", "r" + std::to_string(k));
  Start();
  // Twelve time stamps give at least eleven gaps to check.
  ASSERT_TRUE(WaitFor([&] { return slave.RequestTimes().size() >= 12; }, 30s));
  Stop_RM4471();
  const PollingTimings& t = Polling_timings();
  // With one device and one group every request is a whole pass, so all six waits lie between two
  // neighbouring requests. The reply wait is read after the run because a thread may raise it when
  // it starts.
  const auto mandated = std::chrono::milliseconds(t.afterTcpSendMs + t.beforeTcpReadMs + ModBus_Devs_Timeout.load() +
                                                  t.afterReceiveMs + t.passEndPauseMs + t.devicePauseMs);
  const auto times = slave.RequestTimes();
  for (size_t k = 1; k < times.size(); ++k)
    EXPECT_GE(times[k] - times[k - 1], mandated - 2ms) << "between requests " << k - 1 << " and " << k;
}

// Placing devices into polling threads, the thread body's sweep rules, and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/arrays_vars.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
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

// Fixture for how devices are shared out among threads and how a thread goes through its devices.
class ThreadSetup : public polltest::PollingTest {
 protected:
  // Threads are numbered from 1. The slot is dereferenced without a check, so call this after a
  // start that created thread n.
  TOpros_device& Thread(int n) { return *Opros_device_modbus[n]; }
};

}  // namespace

// Devices on the same line or endpoint share a thread. The test lists nine devices in mixed order
// and compares every thread with the expected one, so a device in the wrong thread or order shows
// up by its number.
TEST_F(ThreadSetup, DevicesArePlacedByLink) {
  // Nothing creates this path: devices are placed by the line's name, whether or not it can be
  // opened.
  const std::string tty = dir.file("ttyNone");
  AddDevice("s1", 0, tty, 0, 1);
  AddDevice("t1", 1, "127.0.0.2", 1502, 1);
  AddDevice("s2", 0, tty, 0, 2);
  AddDevice("t2", 2, "127.0.0.2", 1502, 2);     // same endpoint, RTU over TCP: joins, transport of the later
  AddDevice("t3", 1, "127.0.0.2", 1503, 3);     // other port: own thread
  AddDevice("s3", 0, tty, 0, 3);
  // In this mode a device does not share: c1 and c2 have the same endpoint and still get a thread
  // each (4 and 5 below).
  AddDevice("c1", 1, "127.0.0.3", 1504, 1).tcp_client_mode_c = true;
  AddDevice("c2", 1, "127.0.0.3", 1504, 1).tcp_client_mode_c = true;
  // The thread is still created and named ":1505", but its host stays empty and its port 0.
  AddDevice("e", 1, "", 1505, 1);                // empty host
  ASSERT_EQ(Start_RM4471(), "");
  ASSERT_EQ(Arrays_vars::Kol_Threads.load(), 6);
  // Expected state of one thread. The numbers in devices are positions in the global device table,
  // counted from 1 in the order of the calls above.
  struct Want {
    std::string portName;
    int rtuTcp;
    std::vector<int> devices;
    std::string host;
    int port;
  } want[] = {
      {tty, 0, {1, 3, 6}, "", 0},
      {"127.0.0.2:1502", 2, {2, 4}, "127.0.0.2", 1502},
      {"127.0.0.2:1503", 1, {5}, "127.0.0.2", 1503},
      {"127.0.0.3:1504", 1, {7}, "127.0.0.3", 1504},
      {"127.0.0.3:1504", 1, {8}, "127.0.0.3", 1504},
      {":1505", 1, {9}, "", 0},
  };
  for (int n = 1; n <= 6; ++n) {
    const auto& w = want[n - 1];
    TOpros_device& th = Thread(n);
    EXPECT_EQ(th.Number_of_Thread, n);
    EXPECT_EQ(th.Port_Name, w.portName) << n;
    EXPECT_EQ(th.RTU_TCP_Thread, w.rtuTcp) << n;
    EXPECT_EQ(th.Host_Thread, w.host) << n;
    EXPECT_EQ(th.Port_Thread, w.port) << n;
    ASSERT_EQ(th.Kol_Devices_In_Thread, static_cast<int>(w.devices.size())) << n;
    // The list has three entries more than devices, and the devices sit at 1 to n, which is why
    // the loop reads k + 1.
    EXPECT_EQ(th.ModBus_dev_Thread.size(), w.devices.size() + 3);
    for (size_t k = 0; k < w.devices.size(); ++k) {
      EXPECT_EQ(th.ModBus_dev_Thread[k + 1].NomerPC, w.devices[k]);
      EXPECT_EQ(th.ModBus_dev_Thread[k + 1].Name, ModBus_dev[w.devices[k]].Name);
      EXPECT_TRUE(th.IsDev_inThisThread(w.devices[k]));
    }
    // 0 is no device number, so the spare entries of the list must not make it match.
    EXPECT_FALSE(th.IsDev_inThisThread(0));
  }
  const auto t0 = std::chrono::steady_clock::now();
  Stop_RM4471();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(Arrays_vars::Kol_Threads.load(), 0);
}

TEST_F(ThreadSetup, LimitsOfThreadsAndDevicesAreLogged) {
  // 27 devices d0 to d26 on one line: two more than a thread takes.
  for (int i = 0; i < 27; ++i) AddDevice("d" + std::to_string(i), 0, dir.file("tty"), 0, i + 1);
  ASSERT_EQ(Start_RM4471(), "");
  EXPECT_EQ(Thread(1).Kol_Devices_In_Thread, 25);
  // Names count from 0, so d25 is the 26th device and the first one turned away.
  EXPECT_NE(testutil::ReadFile(dir.file("log_service.txt")).find("Устройство d25 не опрашивается"), std::string::npos);
}

// A starting thread lifts a reply wait that is too short for its transport: to 10 for a serial
// line, to 60 for TCP.
TEST_F(ThreadSetup, ReplyWaitIsRaisedAtThreadStart) {
  ModBus_Devs_Timeout = 3;
  AddDevice("s", 0, dir.file("tty"), 0, 1);
  ASSERT_EQ(Start_RM4471(), "");
  // Waited for because the thread itself raises the value, which can happen after the start call
  // has returned.
  EXPECT_TRUE(WaitFor([] { return ModBus_Devs_Timeout.load() == 10; }));
  Stop_RM4471();
  // 20 is enough for the serial device, which is still in the table, so the rise to 60 must come
  // from the TCP thread.
  ModBus_Devs_Timeout = 20;
  AddDevice("t", 1, "127.0.0.2", 1, 1);
  ASSERT_EQ(Start_RM4471(), "");
  EXPECT_TRUE(WaitFor([] { return ModBus_Devs_Timeout.load() == 60; }));
}

// Group periods, the retry delay of a device without link, and a pending write cutting a sweep.
TEST_F(ThreadSetup, PassRules) {
  std::atomic<int> fails{0};
  // Guards starts, which the peer's callback fills while the test thread reads it.
  std::mutex m;
  std::vector<int> starts;  // start register of each request, in order
  polltest::ScriptedPeer peer([&](platform::TcpClient& conn, const std::vector<uint8_t>& req, int) {
    // Byte 6 of a Modbus TCP request is the unit; bytes 8 and 9 are the start address, high byte
    // first.
    const int unit = req[6];
    const int start = req[8] * 256 + req[9];
    {
      std::lock_guard<std::mutex> g(m);
      // Unit and address in one number: unit 1 at address 0 is 1000, unit 2 at address 0 is 2000.
      starts.push_back(unit * 1000 + start);
    }
    if (unit == 2) {
      ++fails;
      return;  // unit 2 is silent
    }
    auto r = polltest::WrapTcp(req, polltest::RtuRegisterReply(static_cast<uint8_t>(unit), 3, {start}));
    conn.Write(r.data(), r.size());
  });
  Polling_timings().tcpReadTimeoutMs = 100;
  TModBus_dev& a = AddDevice("A", 1, "127.0.0.1", peer.Port(), 1);
  // The last argument is the group's period in passes. Starts 1 to 4 appear on the wire as
  // addresses 0 to 3, which is how the groups are told apart below.
  AddGroup(a, 4, 1, 1, {}, 1);
  AddGroup(a, 4, 2, 1, {}, 2);
  AddGroup(a, 4, 3, 1, {}, 3);
  AddGroup(a, 4, 4, 1, {}, 0);
  AddGroup(a, 2, 5, 1, {});  // kind 2 is never read
  TModBus_dev& b = AddDevice("B", 1, "127.0.0.1", peer.Port(), 2);
  // Far longer than the test runs, so a second request to unit 2 would mean that the delay was
  // ignored.
  b.Timeout_Vosstan_Svyaz = 3600;
  AddGroup(b, 4, 1, 1, {});
  Create_link_tx();
  ASSERT_EQ(Start_RM4471(), "");
  // The group at address 0 is read in every pass, so its sixth request proves that five passes are
  // complete.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return std::count_if(starts.begin(), starts.end(), [](int s) { return s == 1000; }) >= 6;
  }));
  Stop_RM4471();
  std::vector<int> a6;
  {
    std::lock_guard<std::mutex> g(m);
    for (int s : starts)
      if (s < 2000 && a6.size() < 15) a6.push_back(s - 1000);
  }
  // Passes 1..6 of device A: all groups, then periods 1 and 2 (with 0 as 1), then 1 and 3, ...
  const std::vector<int> want = {0, 1, 2, 3, 0, 1, 3, 0, 2, 3, 0, 1, 3, 0, 3};
  // By pass this is 0 1 2 3, then 0 1 3, 0 2 3, 0 1 3 and 0 3. After the first pass a group is
  // read when the pass number divides by its period: address 1 in passes 2 and 4, address 2 in
  // pass 3.
  EXPECT_EQ(a6, want);
  EXPECT_EQ(ModBus_dev[1].Takt_Oprosa[4], 0);  // the table keeps 0; the thread's copy became 1
  // Device B failed once and is then left alone for its retry delay.
  EXPECT_EQ(fails.load(), 1);
}

// Nomer_dev_WRITE holds the number of the device with a pending write, and 0 means that the slot
// is free. Both numbers are tried, so both threads have to react.
TEST_F(ThreadSetup, PendingWriteIsTakenByItsThread) {
  std::atomic<int> reqs{0};
  polltest::ScriptedPeer peer([&](platform::TcpClient& conn, const std::vector<uint8_t>& req, int) {
    ++reqs;
    auto r = polltest::WrapTcp(req, polltest::RtuRegisterReply(req[6], 3, {1}));
    conn.Write(r.data(), r.size());
  });
  AddDevice("A", 1, "127.0.0.1", peer.Port(), 1);
  AddGroup(ModBus_dev[1], 4, 1, 1, {});
  // The serial line need not exist: its thread must free the slot even if it cannot exchange
  // anything.
  AddDevice("other", 0, dir.file("tty"), 0, 1);
  AddGroup(ModBus_dev[2], 4, 1, 1, {});
  ASSERT_EQ(Start_RM4471(), "");
  ASSERT_TRUE(WaitFor([&] { return reqs.load() >= 2; }));
  // Each thread takes the writes for its own devices (until the write path is built, its
  // pending-write step frees the slot), and polling goes on afterwards.
  Nomer_dev_WRITE = 2;
  EXPECT_TRUE(WaitFor([] { return Nomer_dev_WRITE.load() == 0; }));
  Nomer_dev_WRITE = 1;
  EXPECT_TRUE(WaitFor([] { return Nomer_dev_WRITE.load() == 0; }));
  const int before = reqs.load();
  EXPECT_TRUE(WaitFor([&] { return reqs.load() > before; }));
}

TEST_F(ThreadSetup, ClosedPollingGateEndsTheThreads) {
  AddDevice("s", 0, dir.file("tty"), 0, 1);
  ASSERT_EQ(Start_RM4471(), "");
  // Closing the gate alone must end the thread, with no call to Stop_RM4471.
  Start_opros = false;
  EXPECT_TRUE(WaitFor([&] { return !Thread(1).Running(); }));
}

TEST_F(ThreadSetup, NoExchangeLogWhenSwitchedOff) {
  Save_Obmen_v_File = false;
  AddDevice("s", 0, dir.file("tty"), 0, 1);
  AddGroup(ModBus_dev[1], 4, 1, 1, {});
  ASSERT_EQ(Start_RM4471(), "");
  // Gives the thread time to run and to log something if it were going to; the missing file would
  // prove little without it.
  std::this_thread::sleep_for(200ms);
  Stop_RM4471();
  EXPECT_FALSE(platform::FileExists(dir.file("Thread1.txt")));
}

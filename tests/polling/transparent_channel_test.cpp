// Transparent channels: outside clients talk through a channel to a unit on a pty line and to
// a Modbus TCP unit while polling goes on; one client at a time; buffer limits; stop with a
// client that never stops sending.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/service_log.h"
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


// Takes the frame by value and returns it with its CRC appended, low byte first as Modbus RTU
// sends it.
Bytes WithCrc(Bytes f) {
  const uint16_t crc = Oprocdevice::Crc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// Reads until `n` bytes have come (or a read times out).
Bytes ReadN(platform::TcpClient& c, size_t n) {
  // A time-out or a closed connection is not reported; the caller gets the bytes read so far, and
  // a comparison with the expected frame then fails on the length.
  Bytes out;
  try {
    while (out.size() < n) out.push_back(c.ReadByte());
  } catch (const platform::TcpError&) {
  }
  return out;
}

// Returns a connected client. The 10-second read time-out covers the wait until the polling thread
// gives the line to the channel; tests that expect silence shorten it.
std::unique_ptr<platform::TcpClient> Client(int port) {
  auto c = std::make_unique<platform::TcpClient>();
  c->Host = "127.0.0.1";
  c->Port = port;
  c->ReadTimeout = 10000;
  c->Connect();
  return c;
}

// Fixture for the channels that let an outside client reach a polled line. The channel's name ties
// it to a line: a serial path or "host:port", the same text as the name of the polling thread.
class Channels : public polltest::PollingTest {
 protected:
  // Fills the next slot, counted from 1, and returns the port to connect to. Pass a port to force
  // a clash; 0 picks a free one. It must come before the start.
  int AddChannel(const std::string& name, int timeoutMs, int port = 0) {
    const int k = ++Kol_List_Of_Sootv;
    List_Of_Sootv[k].Name = name;
    List_Of_Sootv[k].TimeOut = timeoutMs;
    List_Of_Sootv[k].TCPPort_OUT = port ? port : testutil::FreeTcpPort();
    return List_Of_Sootv[k].TCPPort_OUT;
  }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
  // Searches the whole log, so an equal message from earlier in the same test satisfies it too.
  bool Logged(const std::string& s) {
    return WaitFor([&] { return ServiceLog().find(s) != std::string::npos; });
  }
};

}  // namespace

TEST_F(Channels, ClientsTalkToAPtyUnitAndAModbusTcpUnitWhilePollingGoesOn) {
  polltest::SocatPair pty(dir.path());
  ASSERT_TRUE(pty.Start());
  testutil::LibmodbusSlave rtu, tcp;
  ASSERT_TRUE(rtu.StartRtu(pty.B(), 1));
  ASSERT_TRUE(tcp.StartTcp());
  rtu.SetHolding(0, 11);
  tcp.SetHolding(0, 22);
  AddGroup(AddDevice("S", 0, pty.A(), 0, 1), 4, 1, 1, {TagSpec{"s", 1}});
  AddGroup(AddDevice("T", 1, "127.0.0.1", tcp.Port(), 2), 4, 1, 1, {TagSpec{"t", 1}});
  const int s = AddTag("s", "S", "s"), t = AddTag("t", "T", "t");
  const int p1 = AddChannel(pty.A(), 300);
  const int p2 = AddChannel("127.0.0.1:" + std::to_string(tcp.Port()), 300);
  Create_link_tx();
  ASSERT_EQ(Start_RM4471(), "");
  // Both lines must be polling before a client appears, so that the channels have to share lines
  // already in use.
  ASSERT_TRUE(WaitFor([&] { return TagText(s) == "11" && TagText(t) == "22"; }));

  auto c1 = Client(p1);
  // Unit 1, function 3, two registers from address 0. The answer is 9 bytes: 4 data bytes hold
  // 0x000B (11) and the untouched second register, 0.
  const Bytes req = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
  c1->Write(req.data(), req.size());
  EXPECT_EQ(ReadN(*c1, 9), WithCrc({0x01, 0x03, 0x04, 0x00, 0x0B, 0x00, 0x00}));

  auto c2 = Client(p2);
  const Bytes mbap = {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x02, 0x03, 0x00, 0x00, 0x00, 0x01};
  c2->Write(mbap.data(), mbap.size());
  // The client's own transaction number 0x1234 must come back. Length 5 counts unit, function,
  // byte count and two data bytes, and 0x0016 is 22.
  EXPECT_EQ(ReadN(*c2, 11), (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x05, 0x02, 0x03, 0x02, 0x00, 0x16}));

  // Polling goes on once the channels have been quiet for their time-out.
  rtu.SetHolding(0, 33);
  tcp.SetHolding(0, 44);
  EXPECT_TRUE(WaitFor([&] { return TagText(s) == "33" && TagText(t) == "44"; }));
  // A second request on the same connection is answered as well.
  c1->Write(req.data(), req.size());
  // 0x21 is 33, the value set after the first request, so this is a fresh answer from the unit.
  EXPECT_EQ(ReadN(*c1, 9), WithCrc({0x01, 0x03, 0x04, 0x00, 0x21, 0x00, 0x00}));

  const std::string where = "порт " + std::to_string(p1) + " (" + pty.A() + "): ";
  EXPECT_TRUE(Logged(where + "подключен клиент 127.0.0.1:"));
  c1->Disconnect();
  EXPECT_TRUE(Logged(where + "клиент 127.0.0.1:"));
  EXPECT_TRUE(Logged(" отключен"));
  EXPECT_NE(testutil::ReadFile(dir.file("Thread1.txt")).find(" прозр. канал -> 01 03 00 00 00 02 "), std::string::npos);
}

TEST_F(Channels, OneClientAtATime) {
  // No polling thread has this name. The channel still listens and accepts clients, which is all
  // this test needs.
  const int port = AddChannel("nobody", 5000);
  ASSERT_EQ(Start_RM4471(), "");
  auto c1 = Client(port);
  // The first client must be registered before the second connects, or it would be open which of
  // them gets the channel.
  ASSERT_TRUE(Logged("подключен клиент"));
  auto c2 = Client(port);
  c2->ReadTimeout = 5000;
  EXPECT_THROW(c2->ReadByte(), platform::TcpError);
  // The read would also throw on a time-out; the lost connection shows that the channel closed it.
  EXPECT_FALSE(c2->Connected()) << "the second client is closed at once";
  EXPECT_TRUE(Logged("второй клиент 127.0.0.1:"));
  c1->Disconnect();
  ASSERT_TRUE(Logged("отключен"));
  auto c3 = Client(port);
  // Two entries are expected, for c1 and c3. The refused c2 is logged with other words, and a
  // count is needed because c1's entry would satisfy a plain search.
  EXPECT_TRUE(WaitFor([&] {
    const std::string log = ServiceLog();
    size_t n = 0;
    for (size_t p = log.find("подключен клиент"); p != std::string::npos; p = log.find("подключен клиент", p + 1)) ++n;
    return n == 2;
  }));
}

TEST_F(Channels, BufferLimits) {
  const int serial = AddChannel("serial-nobody", 5000);
  const int modbusTcp = AddChannel("tcp-nobody", 5000);
  // This flag selects the keep-the-newest rule tested at the end; the first channel keeps adding
  // up.
  List_Of_Sootv[2].RTU_TCP = 1;  // as joined to a Modbus TCP thread
  ASSERT_EQ(Start_RM4471(), "");
  TList_Of_Sootv& a = List_Of_Sootv[1];
  TList_Of_Sootv& b = List_Of_Sootv[2];

  // A 300-byte burst passes on its first 249 bytes; bursts add up to 500 on a serial channel.
  auto c = Client(serial);
  Bytes burst(300);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i);
  c->Write(burst.data(), burst.size());
  ASSERT_TRUE(WaitFor([&] { return a.kol_bytes_to_dev.load() == 249; }));
  // The buffer is filled from index 1, so entry 249 holds the burst's byte number 248, whose value
  // is 248.
  EXPECT_EQ(a.bytes_to_dev[249], 248);
  c->Write(burst.data(), 3);
  // 249 + 3 = 252: the short burst is added behind the first one.
  ASSERT_TRUE(WaitFor([&] { return a.kol_bytes_to_dev.load() == 252; }));

  // Device bytes go to the client in one write; 300 pending bytes are dropped.
  {
    // Plays the part of the polling thread. The byte and its count change under the channel's
    // lock, so the channel cannot send a count whose byte is not there yet.
    std::lock_guard<std::mutex> g(a.crit_sect_FROM_dev);
    a.bytes_FROM_dev[1] = 0x42;
    a.Kol_bytes_FROM_dev = 1;
  }
  EXPECT_EQ(ReadN(*c, 1), Bytes{0x42});
  {
    std::lock_guard<std::mutex> g(a.crit_sect_FROM_dev);
    // More than the channel passes on. The count must drop to 0 and, as the short read below
    // checks, the client must get nothing.
    a.Kol_bytes_FROM_dev = 300;
  }
  EXPECT_TRUE(WaitFor([&] { return a.Kol_bytes_FROM_dev.load() == 0; }));
  c->ReadTimeout = 200;
  EXPECT_TRUE(ReadN(*c, 1).empty());

  // Modbus TCP keeps only the newest request.
  auto d = Client(modbusTcp);
  d->Write(burst.data(), 12);
  ASSERT_TRUE(WaitFor([&] { return b.kol_bytes_to_dev.load() == 12; }));
  d->Write(burst.data() + 100, 7);
  // 7 and not 19: the second request replaces the first, and entry 1 holds 100, the first byte
  // sent from offset 100.
  ASSERT_TRUE(WaitFor([&] { return b.kol_bytes_to_dev.load() == 7; }));
  EXPECT_EQ(b.bytes_to_dev[1], 100);
}

TEST_F(Channels, BurstsAreForwardedUnchangedUpTo249Bytes) {
  polltest::SocatPair pty(dir.path());
  ASSERT_TRUE(pty.Start());
  // Non-blocking, so that a read returns at once when no more bytes are there; O_NOCTTY keeps the
  // pty from becoming the controlling terminal.
  const int far = ::open(pty.B().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(far, 0);
  // Raw mode matters because the burst runs through all byte values, and a terminal in its normal
  // mode would act on some of them or change them.
  termios t{};
  ::tcgetattr(far, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(far, TCSANOW, &t);
  // The line is read 300 ms after each send, so the answer written below is there in time.
  ModBus_Devs_Timeout = 300;
  AddGroup(AddDevice("S", 0, pty.A(), 0, 1), 4, 1, 1, {});
  const int port = AddChannel(pty.A(), 300);
  ASSERT_EQ(Start_RM4471(), "");
  auto c = Client(port);
  Bytes burst(300);
  // Counts down from 255, so the pattern does not look like a polling request, and byte 249 has
  // the value 6.
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(255 - i);
  Bytes got;
  auto readLine = [&] {
    uint8_t b[512];
    ssize_t n;
    while ((n = ::read(far, b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
  };
  c->Write(burst.data(), burst.size());
  size_t at = 0;
  ASSERT_TRUE(WaitFor([&] {
    // Polling requests to unit 1 share the line with the burst, so the 249 bytes are searched for
    // in everything received. An unsuccessful search leaves at equal to got.size().
    readLine();
    at = static_cast<size_t>(std::search(got.begin(), got.end(), burst.begin(), burst.begin() + 249) - got.begin());
    return at < got.size();
  }, 10s, 5ms)) << "the first 249 bytes pass on unchanged";
  // Either nothing follows yet or the next byte is not the burst's byte 249; the tail of the burst
  // must not reach the line.
  EXPECT_TRUE(at + 249 == got.size() || got[at + 249] != burst[249]) << "and no more of them";
  // The line's answer goes back to the client.
  const Bytes answer = {0x01, 0x83, 0x02, 0xC0, 0xF1};
  // Written straight after the burst is seen, because the thread reads the line once its reply
  // wait of 300 ms is over.
  ASSERT_EQ(::write(far, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  c->ReadTimeout = 3000;
  EXPECT_EQ(ReadN(*c, answer.size()), answer);
  ::close(far);
}

// A client that keeps sending holds the line for its channel. A tag write made meanwhile must be
// dropped and logged, and a stop must still get through.
TEST_F(Channels, StopWithAChattyClientAndWritesDroppedWhileForwarding) {
  polltest::SocatPair pty(dir.path());
  ASSERT_TRUE(pty.Start());
  testutil::LibmodbusSlave rtu;
  ASSERT_TRUE(rtu.StartRtu(pty.B(), 1));
  AddGroup(AddDevice("S", 0, pty.A(), 0, 1), 4, 1, 1, {TagSpec{"s", 1}});
  const int s = AddTag("s", "S", "s");
  // The 5-second time-out is far longer than the client's pauses of about 1 ms, so the channel
  // keeps the line.
  const int port = AddChannel(pty.A(), 5000);
  Create_link_tx();
  ASSERT_EQ(Start_RM4471(), "");
  ASSERT_TRUE(WaitFor([&] { return TagText(s) == "0"; }));
  auto c = Client(port);
  std::atomic<bool> done{false};
  // Once the stop closes the connection, the writes throw. The catch lets the thread end normally,
  // since an exception leaving a thread function would terminate the process.
  std::thread chatty([&] {
    const Bytes req = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    try {
      while (!done) {
        c->Write(req.data(), req.size());
        c->DiscardInput();
        std::this_thread::sleep_for(1ms);
      }
    } catch (const platform::TcpError&) {
    }
  });
  // More than 20 requests show that the client's traffic is flowing through the line before the
  // write is tried.
  ASSERT_TRUE(WaitFor([&] { return rtu.Requests().size() > 20; }));
  SetNewValueToPerem("s", "5");
  EXPECT_TRUE(Logged("(тэг s, устройство S, регистр 1): линию занял прозрачный канал"));
  // The dropped write must also free the slot, or later writes would find it taken.
  EXPECT_EQ(Nomer_dev_WRITE.load(), 0);

  const auto t0 = std::chrono::steady_clock::now();
  Stop_RM4471();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Set before the join: without it the loop could run on and the join would not return.
  done = true;
  chatty.join();
  // Byte 1 of an RTU request is the function; 0x10 writes several registers.
  for (const auto& r : rtu.Requests()) EXPECT_NE(r[1], 0x10) << "the dropped write never went out";
}

TEST_F(Channels, StartReportsAChannelThatCannotListen) {
  // Both channels get the same port. The first one takes it, so the start result must name the
  // port, and the first must still serve a client.
  const int port = AddChannel("a", 5000);
  AddChannel("b", 5000, port);
  const std::string result = Start_RM4471();
  EXPECT_NE(result.find(" port = " + std::to_string(port)), std::string::npos) << result;
  auto c = Client(port);
  EXPECT_TRUE(Logged("порт " + std::to_string(port) + " (a): подключен клиент"));
}

// Every channel whose port cannot be listened on is reported on a line of its own (the last one
// by the service start, from the result), and the channels after it still start.
TEST_F(Channels, EveryChannelThatCannotListenIsReported) {
  // busy has one entry per channel; true means that the port is already taken when the channels
  // start.
  struct Case {
    const char* what;
    std::vector<bool> busy;
  } cases[] = {
      {"the last one busy", {false, true}},
      {"two busy around a free one", {true, false, true}},
      {"all busy", {true, true}},
  };
  for (const Case& c : cases) {
    // Each case fills the channel slots from 1 again.
    Kol_List_Of_Sootv = 0;
    // Keeps the blocking servers open to the end of the round; if one were closed earlier, its
    // port would be free for the channel.
    std::vector<std::unique_ptr<platform::TcpServer>> holders;
    std::vector<int> ports;
    for (bool busy : c.busy) {
      // ports.size() is read before the push, so the name ends in the channel's index, which the
      // log check below builds again from k.
      const int port = AddChannel(std::string(c.what) + " " + std::to_string(ports.size()), 5000);
      ports.push_back(port);
      if (!busy) continue;
      holders.push_back(std::make_unique<platform::TcpServer>());
      holders.back()->Listen("0.0.0.0", port);
    }
    const std::string result = Start_RM4471();
    if (!result.empty()) LogService(kChannelStartError + result);  // as the service start does
    const std::string log = ServiceLog();
    for (size_t k = 0; k < ports.size(); ++k) {
      // The line break is part of the search text, so a port number cannot match the beginning of
      // a longer one.
      const std::string line = " port = " + std::to_string(ports[k]) + "\n";
      const size_t at = log.find(line);
      if (c.busy[k]) {
        ASSERT_NE(at, std::string::npos) << c.what << ": channel " << k;
        // Start of the log line that holds the port. On the very first line rfind gives npos, and
        // npos + 1 wraps to 0, which is still right.
        const size_t start = log.rfind('\n', at) + 1;
        EXPECT_NE(log.substr(start, at - start).find(kChannelStartError), std::string::npos) << c.what;
      } else {
        EXPECT_EQ(at, std::string::npos) << c.what << ": channel " << k;
        // A channel with a free port must accept a client even when the one before it failed.
        auto client = Client(ports[k]);
        EXPECT_TRUE(Logged("порт " + std::to_string(ports[k]) + " (" + c.what + " " + std::to_string(k) +
                           "): подключен клиент"))
            << c.what;
      }
    }
    Stop_RM4471();
  }
}

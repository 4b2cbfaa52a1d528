// Group reads of the poller over a scripted line: the request frames, the reply check and the
// unpacking of bit and register images, each fault a table row; the Modbus TCP wrapping.
#include <gtest/gtest.h>

#include <vector>

#include "core/arrays_vars.h"
#include "polling/frame_utils.h"
#include "polling/polling_thread.h"
#include "polling/tcp_link.h"
#include "tests/polling/fake_link.h"
#include "tests/polling/polling_fixture.h"
#include "tests/support/test_util.h"

using polltest::Bytes;
using polltest::FakeLink;
using Fault = polltest::FakeLink::Fault;

namespace {

// A polling thread, not started, with one device of one group, reading over a scripted line.
class GroupReads : public ::testing::Test {
 protected:
  void SetUp() override {
    th.Kol_Devices_In_Thread = 1;
    th.SizeDeviceTables(1);
    TModBus_dev& dev = th.ModBus_dev_Thread[1];
    dev.AdressOfUstr = 0x11;
    polltest::AddGroup(dev, 4, 1, 2, {});
    th.poller.Tekush_Nomer = 1;
    th.poller.Tekush_Nomer_REGISTRA_MB = 1;
  }
  FakeLink& Line(bool mbap = false) {
    auto link = std::make_unique<FakeLink>(th.pacer, mbap);
    FakeLink& f = *link;
    th.SetLink(std::move(link));
    return f;
  }
  void Group(int type, int start, int len) {
    TREG_MB& g = th.ModBus_dev_Thread[1].Group_of_REG[1];
    g.Type_OF_REG = type;
    g.NachReg_Xxxx = start;
    g.DlinaZaprosa_Xxxx = len;
  }
  // The request the poller sends for the group (without its CRC).
  Bytes Request(int type, int start, int len) const {
    const uint8_t fn = type == 0 ? 1 : type == 1 ? 2 : type == 3 ? 4 : 3;
    const int a = start - 1;
    return {0x11, fn, static_cast<uint8_t>(a / 256), static_cast<uint8_t>(a & 0xFF), 0,
            static_cast<uint8_t>(len & 0xFF)};
  }
  // One group read as the pass makes it.
  void Read(int type) {
    th.poller.Tekush_TypeXXXX = type;
    if (type == 0)
      th.poller.Poling0();
    else if (type == 1)
      th.poller.Poling1();
    else
      th.poller.Poling4();
  }
  TOpros_device th;
};

}  // namespace

TEST_F(GroupReads, RequestFrames) {
  struct Case {
    int type, start, len;
    Bytes frame;
  } cases[] = {
      {4, 1, 10, {0x11, 0x03, 0x00, 0x00, 0x00, 0x0A}},
      {3, 1, 10, {0x11, 0x04, 0x00, 0x00, 0x00, 0x0A}},
      {5, 1, 10, {0x11, 0x03, 0x00, 0x00, 0x00, 0x0A}},
      {0, 1, 10, {0x11, 0x01, 0x00, 0x00, 0x00, 0x0A}},
      {1, 1, 10, {0x11, 0x02, 0x00, 0x00, 0x00, 0x0A}},
      {4, 40001, 1, {0x11, 0x03, 0x9C, 0x40, 0x00, 0x01}},
      {4, 1, 300, {0x11, 0x03, 0x00, 0x00, 0x00, 0x2C}},  // the count's low byte only
  };
  FakeLink& line = Line();
  for (const Case& c : cases) {
    Group(c.type, c.start, c.len);
    Read(c.type);
    ASSERT_FALSE(line.requests.empty());
    EXPECT_EQ(line.requests.back(), polltest::WithCrc(c.frame)) << c.type << " " << c.start << " " << c.len;
    EXPECT_TRUE(th.master.Alarm) << "no reply";
    EXPECT_TRUE(th.master.General_Alarm);
  }
  EXPECT_EQ(line.requests.front(), (Bytes{0x11, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC7, 0x5D}));
  // A line that is not ready: nothing is sent, the read fails.
  line.ready = false;
  const size_t sent = line.requests.size();
  Read(4);
  EXPECT_TRUE(th.master.Alarm);
  EXPECT_EQ(line.requests.size(), sent);
}

TEST_F(GroupReads, GoodRepliesFillTheImages) {
  FakeLink& line = Line();
  Group(4, 1, 2);
  line.Answer(Request(4, 1, 2), {0x11, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFE});
  Read(4);
  EXPECT_FALSE(th.master.Alarm);
  EXPECT_EQ(th.poller.REG4[1], 258);
  EXPECT_EQ(th.poller.REG4[2], 65534);
  EXPECT_EQ(th.master.Nomer_Error, "");

  Group(0, 1, 10);
  line.Answer(Request(0, 1, 10), {0x11, 0x01, 0x02, 0x05, 0x02});
  Read(0);
  ASSERT_FALSE(th.master.Alarm);
  EXPECT_EQ(std::vector<int>(th.poller.REG0.begin() + 1, th.poller.REG0.begin() + 11),
            (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));

  Group(1, 1, 200);
  Bytes r = {0x11, 0x02, 25};
  for (int i = 0; i < 25; ++i) r.push_back(i == 24 ? 0x80 : 0x00);
  line.Answer(Request(1, 1, 200), r);
  Read(1);
  ASSERT_FALSE(th.master.Alarm);
  EXPECT_EQ(th.poller.REG1[200], 1);
  EXPECT_EQ(th.poller.REG1[199], 0);
}

// Replies that fail: none of them changes the image.
TEST_F(GroupReads, FailedReplies) {
  struct Case {
    const char* what;
    int type, len;
    Bytes reply;
    Fault fault;
    bool mbap;
    bool general;
    std::string error;
  } cases[] = {
      {"time-out", 4, 2, {0x11, 0x03, 0x04, 1, 2, 3, 4}, Fault::kTimeout, false, true, ""},
      {"one byte", 4, 2, {0x11}, Fault::kAsGiven, false, false, ""},
      {"two bytes", 4, 2, {0x11, 0x03}, Fault::kAsGiven, false, false, ""},
      {"short reply", 4, 2, {0x11, 0x03, 0x04, 1, 2, 3, 4}, Fault::kShort, false, false, ""},
      {"long reply", 4, 2, {0x11, 0x03, 0x04, 1, 2, 3, 4}, Fault::kLong, false, false, ""},
      {"exception", 4, 2, {0x11, 0x83, 0x02}, Fault::kNone, false, false, "131"},
      {"exception to coils", 0, 2, {0x11, 0x81, 0x02}, Fault::kNone, false, false, "129"},
      {"bad CRC", 4, 2, {0x11, 0x03, 0x04, 1, 2, 3, 4}, Fault::kBadCrc, false, false, ""},
      {"other unit", 4, 2, {0x11, 0x03, 0x04, 1, 2, 3, 4}, Fault::kWrongUnit, false, false, ""},
      {"other function", 4, 2, {0x11, 0x04, 0x04, 1, 2, 3, 4}, Fault::kNone, false, false, ""},
      {"exception from another unit", 4, 2, {0x11, 0x83, 0x02}, Fault::kWrongUnit, false, false, ""},
      {"short of registers", 4, 2, {0x11, 0x03, 0x02, 0x01, 0x02}, Fault::kNone, false, false, ""},
      // 21 bytes with a correct CRC to a request for 10 registers: the CRC is not data.
      {"CRC taken as data", 4, 10, {0x11, 0x03, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       Fault::kNone, false, false, ""},
      {"byte count lies", 4, 2, {0x11, 0x03, 0x06, 0x01, 0x02, 0xFF, 0xFE}, Fault::kNone, false, false, ""},
      {"coil byte count", 0, 10, {0x11, 0x01, 0x01, 0x05}, Fault::kNone, false, false, ""},
      // Over Modbus TCP a reply with another transaction number is no reply at all.
      {"wrong transaction", 4, 2, {0x11, 0x03, 0x04, 1, 2, 3, 4}, Fault::kWrongMbapId, true, true, ""},
      {"other unit over Modbus TCP", 4, 2, {0x11, 0x03, 0x04, 1, 2, 3, 4}, Fault::kWrongUnit, true, false, ""},
  };
  for (const auto& c : cases) {
    FakeLink& line = Line(c.mbap);
    Group(c.type, 1, c.len);
    line.Answer(Request(c.type, 1, c.len), c.reply, c.fault);
    th.poller.REG4.fill(-7);
    th.poller.REG0.fill(-7);
    Read(c.type);
    EXPECT_TRUE(th.master.Alarm) << c.what;
    EXPECT_EQ(th.master.General_Alarm, c.general) << c.what;
    EXPECT_EQ(th.master.Nomer_Error, c.error) << c.what;
    EXPECT_EQ(th.poller.REG4[1], -7) << c.what;
    EXPECT_EQ(th.poller.REG0[1], -7) << c.what;
  }
  // The same reply in order over Modbus TCP is taken.
  FakeLink& line = Line(true);
  Group(4, 1, 2);
  line.Answer(Request(4, 1, 2), {0x11, 0x03, 0x04, 1, 2, 3, 4});
  Read(4);
  EXPECT_FALSE(th.master.Alarm);
  EXPECT_EQ(th.poller.REG4[2], 0x0304);
}

TEST_F(GroupReads, TerminatedThreadChangesNothing) {
  FakeLink& line = Line();
  Group(4, 1, 2);
  line.Answer(Request(4, 1, 2), {0x11, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFE});
  th.master.Alarm = true;
  th.master.Nomer_Error = "x";
  th.poller.REG4[1] = -1;
  th.Terminate();
  Read(4);
  EXPECT_TRUE(th.master.Alarm);
  EXPECT_EQ(th.master.Nomer_Error, "x");
  EXPECT_EQ(th.poller.REG4[1], -1);
}

TEST(ModbusTcpFrame, WrapAndUnwrap) {
  const Bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  uint8_t out[Oprocdevice::kFrameBufSize];
  const uint8_t t = NextTransaction();
  EXPECT_LE(t, 253);
  ASSERT_EQ(MbapWrap(req.data(), 8, t, out), 12);
  EXPECT_EQ(Bytes(out, out + 12), (Bytes{0, t, 0, 0, 0, 6, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}));

  auto reply = [&](uint8_t trans, uint8_t len6, int size) {
    Bytes r = {0, trans, 0, 0, 0, len6, 0x01, 0x03, 0x14};
    for (int i = 0; i < 20; ++i) r.push_back(static_cast<uint8_t>(i));
    r.resize(static_cast<size_t>(size));
    std::copy(r.begin(), r.end(), out);
    return MbapUnwrap(out, size, t);
  };
  ASSERT_EQ(reply(t, 0x17, 29), 25);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[2], 0x14);
  EXPECT_EQ(out[3 + 19], 19);
  EXPECT_TRUE(Oprocdevice::ControlSumm_ARRAY(out, 25));
  EXPECT_EQ(reply(static_cast<uint8_t>(t + 1), 0x17, 29), 0);
  EXPECT_EQ(reply(t, 0x16, 29), 0);
  EXPECT_EQ(reply(t, 0x00, 6), 0);
  // Empty frame: nothing is made.
  out[0] = 0x55;
  EXPECT_EQ(MbapWrap(req.data(), 0, t, out), 0);
  EXPECT_EQ(out[0], 0x55);
}

// A device's pass over a scripted line: each group read is handed over to its tags, the link
// state is that of the last group, and a device without link waits out its retry delay.
TEST(PollerPass, GroupsAreHandedOverAndADeviceWithoutLinkWaits) {
  testutil::TempDir dir;
  Application_path = dir.path();
  Application_exename = dir.path() + "/app";
  TModBus_dev& dev = polltest::AddDevice("D", 1, "h", 1, 5);
  dev.Timeout_Vosstan_Svyaz = 3600;
  polltest::AddGroup(dev, 4, 1, 2, {polltest::TagSpec{"a", 1}, polltest::TagSpec{"b", 2, 1}});
  polltest::AddGroup(dev, 0, 1, 8, {polltest::TagSpec{"c", 3}});
  const int a = polltest::AddTag("a", "D", "a"), b = polltest::AddTag("b", "D", "b");
  const int c = polltest::AddTag("c", "D", "c"), link = polltest::AddTag("link", "D", "Alarm");
  Create_link_tx();
  Create_Reg_Map();
  TOpros_device th;
  polltest::ServeDevice(th, 1);
  auto owned = std::make_unique<FakeLink>(th.pacer);
  FakeLink& line = *owned;
  th.SetLink(std::move(owned));
  line.Answer({5, 3, 0, 0, 0, 2}, {5, 3, 4, 0x01, 0x02, 0xFF, 0xFE});
  line.Answer({5, 1, 0, 0, 0, 8}, {5, 1, 1, 0x04});
  th.poller.Tekush_Nomer = 1;
  th.poller.Opros_device();
  EXPECT_EQ(polltest::TagText(a), "258");
  EXPECT_EQ(polltest::TagText(b), "-2");
  EXPECT_EQ(polltest::TagText(c), "1");
  EXPECT_EQ(polltest::TagText(link), "0");

  // The coil group falls silent: its tags and the device go into alarm.
  line.rows.back().fault = Fault::kTimeout;
  th.poller.Opros_device();
  EXPECT_EQ(polltest::TagText(a), "258");
  EXPECT_EQ(polltest::TagText(c), "??");
  EXPECT_EQ(polltest::TagText(link), "1");
  // Within its retry delay the device is not asked at all.
  const size_t sent = line.requests.size();
  th.poller.Opros_device();
  EXPECT_EQ(line.requests.size(), sent);
}

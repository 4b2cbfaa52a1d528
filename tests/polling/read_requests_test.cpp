#include <gtest/gtest.h>

#include <vector>

#include "core/arrays_vars.h"
#include "polling/frame_utils.h"
#include "polling/polling_thread.h"
#include "tests/polling/polling_fixture.h"

namespace {

// A thread record (not started) with one device of one group, ready to judge a reply.
class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    th.Kol_Devices_In_Thread = 1;
    th.SizeDeviceTables(1);
    TModBus_dev& dev = th.ModBus_dev_Thread[1];
    dev.AdressOfUstr = 0x11;
    polltest::AddGroup(dev, 4, 1, 2, {});
    th.Tekush_Nomer = 1;
    th.Tekush_Nomer_REGISTRA_MB = 1;
  }
  void Group(int type, int len) {
    TREG_MB& g = th.ModBus_dev_Thread[1].Group_of_REG[1];
    g.Type_OF_REG = type;
    g.DlinaZaprosa_Xxxx = len;
    th.Req_Unit = 0x11;
    th.Req_Function = type == 0 ? 1 : type == 1 ? 2 : type == 3 ? 4 : 3;
  }
  // Puts a reply into READ_BUFF, the CRC appended when `crc`.
  void Reply(std::vector<uint8_t> bytes, bool crc = true) {
    if (crc) {
      uint16_t c = Oprocdevice::Crc16(bytes.data(), bytes.size());
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    std::copy(bytes.begin(), bytes.end(), th.READ_BUFF.begin());
    th.Len_READ_BUFF = static_cast<int32_t>(bytes.size());
  }
  // Reply check and unpacking as a read does them.
  void Judge() {
    th.AlarmCheck_Array();
    if (th.Alarm) return;
    const int type = th.ModBus_dev_Thread[1].Group_of_REG[1].Type_OF_REG;
    if (type == 0)
      th.Unpack0();
    else if (type == 1)
      th.Unpack1();
    else
      th.Unpack4();
  }
  TOpros_device th;
};

}  // namespace

TEST_F(ReplyTest, RegistersAreUnsignedHighByteFirst) {
  Group(4, 2);
  Reply({0x11, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFE});
  Judge();
  EXPECT_FALSE(th.Alarm);
  EXPECT_EQ(th.REG4[1], 258);
  EXPECT_EQ(th.REG4[2], 65534);
  EXPECT_EQ(th.Nomer_Error, "");
}

TEST_F(ReplyTest, CoilsLeastSignificantBitFirst) {
  Group(0, 10);
  Reply({0x11, 0x01, 0x02, 0x05, 0x02});
  Judge();
  ASSERT_FALSE(th.Alarm);
  std::vector<int> got(th.REG0.begin() + 1, th.REG0.begin() + 11);
  EXPECT_EQ(got, (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(ReplyTest, BitGroupsAreUnpackedWhole) {
  Group(1, 200);
  std::vector<uint8_t> r = {0x11, 0x02, 25};
  for (int i = 0; i < 25; ++i) r.push_back(i == 24 ? 0x80 : 0x00);
  Reply(r);
  th.Req_Function = 2;
  Judge();
  ASSERT_FALSE(th.Alarm);
  EXPECT_EQ(th.REG1[200], 1);
  EXPECT_EQ(th.REG1[199], 0);
}

// Replies that fail: none of them changes the image.
TEST_F(ReplyTest, FailedReplies) {
  struct Case {
    const char* what;
    int type, len;
    std::vector<uint8_t> bytes;
    bool crc;
    bool general;
    std::string error;
  } cases[] = {
      {"nothing", 4, 2, {}, false, true, ""},
      {"one byte", 4, 2, {0x11}, false, false, ""},
      {"two bytes", 4, 2, {0x11, 0x03}, false, false, ""},
      {"exception", 4, 2, {0x11, 0x83, 0x02}, true, false, "131"},
      {"exception to coils", 0, 2, {0x11, 0x81, 0x02}, true, false, "129"},
      {"bad CRC", 4, 2, {0x11, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFE, 0x00, 0x00}, false, false, ""},
      {"other unit", 4, 2, {0x12, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFE}, true, false, ""},
      {"other function", 4, 2, {0x11, 0x04, 0x04, 0x01, 0x02, 0xFF, 0xFE}, true, false, ""},
      {"exception from another unit", 4, 2, {0x12, 0x83, 0x02}, true, false, ""},
      {"short of registers", 4, 2, {0x11, 0x03, 0x02, 0x01, 0x02}, true, false, ""},
      // 21 bytes with a correct CRC to a request for 10 registers: the CRC is not data.
      {"CRC taken as data", 4, 10, {0x11, 0x03, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, true,
       false, ""},
      {"byte count lies", 4, 2, {0x11, 0x03, 0x06, 0x01, 0x02, 0xFF, 0xFE}, true, false, ""},
      // 300 registers are asked as 44 (count byte 0x2C); the reply does not fit the group.
      {"group over 255", 4, 300, {0x11, 0x03, 88}, true, false, ""},
      {"coil byte count", 0, 10, {0x11, 0x01, 0x01, 0x05}, true, false, ""},
  };
  for (const auto& c : cases) {
    Group(c.type, c.len);
    th.REG4.fill(-7);
    th.REG0.fill(-7);
    std::vector<uint8_t> b = c.bytes;
    if (std::string(c.what) == "group over 255") b.resize(3 + 88, 0);
    Reply(b, c.crc);
    Judge();
    EXPECT_TRUE(th.Alarm) << c.what;
    EXPECT_EQ(th.General_Alarm, c.general) << c.what;
    EXPECT_EQ(th.Nomer_Error, c.error) << c.what;
    EXPECT_EQ(th.REG4[1], -7) << c.what;
    EXPECT_EQ(th.REG0[1], -7) << c.what;
  }
}

TEST_F(ReplyTest, TerminatedThreadChangesNothing) {
  Group(4, 2);
  Reply({0x11, 0x03, 0x04, 0x01, 0x02, 0xFF, 0xFE});
  th.Alarm = true;
  th.Nomer_Error = "x";
  th.Terminate();
  th.AlarmCheck_Array();
  EXPECT_TRUE(th.Alarm);
  EXPECT_EQ(th.Nomer_Error, "x");
  th.REG4[1] = -1;
  th.Unpack4();
  EXPECT_EQ(th.REG4[1], -1);
}

TEST(ModbusTcpFrame, WrapAndUnwrap) {
  TOpros_device th;
  const std::vector<uint8_t> req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  std::copy(req.begin(), req.end(), th.SEND_BUFF.begin());
  th.Len_SEND_BUFF = 8;
  uint8_t* p = th.Make_Packet_ModBus_TCP_arr(th.P_SEND_BUFF);
  EXPECT_EQ(p, th.P_SEND_BUFF);
  ASSERT_EQ(th.Len_SEND_BUFF, 12);
  const uint8_t t = th.rnd_int;
  EXPECT_LE(t, 253);
  EXPECT_EQ(std::vector<uint8_t>(th.SEND_BUFF.begin(), th.SEND_BUFF.begin() + 12),
            (std::vector<uint8_t>{0, t, 0, 0, 0, 6, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}));

  auto reply = [&](uint8_t trans, uint8_t len6, int size) {
    std::vector<uint8_t> r = {0, trans, 0, 0, 0, len6, 0x01, 0x03, 0x14};
    for (int i = 0; i < 20; ++i) r.push_back(static_cast<uint8_t>(i));
    r.resize(static_cast<size_t>(size));
    std::copy(r.begin(), r.end(), th.READ_BUFF.begin());
    th.Len_READ_BUFF = size;
    th.Raspak_Packet_ModBus_TCP_ARRAY(th.P_READ_BUFF);
  };
  reply(t, 0x17, 29);
  ASSERT_EQ(th.Len_READ_BUFF, 25);
  EXPECT_EQ(th.READ_BUFF[0], 0x01);
  EXPECT_EQ(th.READ_BUFF[2], 0x14);
  EXPECT_EQ(th.READ_BUFF[3 + 19], 19);
  EXPECT_TRUE(Oprocdevice::ControlSumm_ARRAY(th.READ_BUFF.data(), 25));
  reply(static_cast<uint8_t>(t + 1), 0x17, 29);
  EXPECT_EQ(th.Len_READ_BUFF, 0);
  reply(t, 0x16, 29);
  EXPECT_EQ(th.Len_READ_BUFF, 0);
  reply(t, 0x00, 6);
  EXPECT_EQ(th.Len_READ_BUFF, 0);
  // Empty frame: nothing changes.
  th.Len_SEND_BUFF = 0;
  th.SEND_BUFF[0] = 0x55;
  th.Make_Packet_ModBus_TCP_arr(th.P_SEND_BUFF);
  EXPECT_EQ(th.Len_SEND_BUFF, 0);
  EXPECT_EQ(th.SEND_BUFF[0], 0x55);
}

/*
 * Checks the frame helpers on fixed bytes and texts: the CRC and its place in a frame, hex dumps
 * and their decoding, and the splitting of a text at semicolons. The last two tests run the
 * exchange log against a real directory and a missing one. Those two set the global
 * Application_path and Save_Obmen_v_File and do not restore them, so a test that logs has to set
 * both itself.
 */
#include "polling/frame_utils.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/arrays_vars.h"
#include "platform/file_io.h"
#include "polling/device_table.h"
#include "polling/polling_thread.h"
#include "tests/support/test_util.h"

using namespace Oprocdevice;

// 0x4B37 is the published check value of the Modbus CRC over the digits 1 to 9. In a frame the low
// byte goes first, so C5 CD stands for 0xCDC5.
TEST(Crc, CatalogueCheckValueAndExampleFrame) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc16(digits, 9), 0x4B37);

  uint8_t f[kFrameBufSize] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  int32_t n = 6;
  CheckSumm_arr(f, n);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(f[6], 0xC5);
  EXPECT_EQ(f[7], 0xCD);
  EXPECT_TRUE(ControlSumm_ARRAY(f, 8));
  // Two bytes could hold a CRC but no data before it, so they do not count as a frame.
  EXPECT_FALSE(ControlSumm_ARRAY(f, 2));
  // One flipped bit must be noticed in each position, the two CRC bytes included.
  for (int i = 0; i < 8; ++i) {
    uint8_t g[8];
    std::copy(f, f + 8, g);
    g[i] ^= 0x10;
    EXPECT_FALSE(ControlSumm_ARRAY(g, 8)) << "byte " << i;
  }
  uint8_t lo = 0, hi = 0;
  CheckSummCRC2_ARRAY(f, 6, lo, hi);
  EXPECT_EQ(lo, 0xC5);
  EXPECT_EQ(hi, 0xCD);
}

// The CRC needs two free bytes. With one left the call throws and the length stays as it was; with
// exactly two the frame fills the buffer.
TEST(Crc, FrameWithoutRoomForItsCrcIsRefused) {
  uint8_t f[kFrameBufSize] = {};
  int32_t n = kFrameBufSize - 1;
  EXPECT_THROW(CheckSumm_arr(f, n), std::length_error);
  EXPECT_EQ(n, kFrameBufSize - 1);
  n = kFrameBufSize - 2;
  EXPECT_NO_THROW(CheckSumm_arr(f, n));
  EXPECT_EQ(n, kFrameBufSize);
}

TEST(HexText, DumpsAndDecodes) {
  EXPECT_EQ(HexDump(nullptr, 0), "");
  const uint8_t one[] = {0x0A};
  EXPECT_EQ(HexDump(one, 1), "0A ");
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  EXPECT_EQ(HexDump(frame, 8), "01 03 00 00 00 0A C5 CD ");

  uint8_t arr[kFrameBufSize] = {};
  EXPECT_EQ(TextToByte("0500ff00", arr, sizeof arr), 4);
  EXPECT_EQ(std::vector<uint8_t>(arr, arr + 4), (std::vector<uint8_t>{0x05, 0x00, 0xFF, 0x00}));
  // An odd last digit is dropped: "050" gives the single byte 05.
  EXPECT_EQ(TextToByte("050", arr, sizeof arr), 1);
  EXPECT_EQ(arr[0], 0x05);
  EXPECT_EQ(SymbilToByte('z'), 0);
  // A text needing more bytes than the buffer holds is refused whole.
  uint8_t small[2] = {0x11, 0x22};
  EXPECT_EQ(TextToByte("010203", small, sizeof small), -1);
  EXPECT_EQ(small[0], 0x11);
}

// Fields count from 1, and 0 is taken as 1. Leading spaces go, trailing ones stay, hence "34 ". A
// field past the last one reads as "0", while an empty text gives an empty first field.
TEST(HexText, FieldSplitter) {
  struct Case {
    std::string s;
    int n;
    std::string want;
  } cases[] = {
      {"  12;  34 ;56", 2, "34 "}, {"  12;  34 ;56", 1, "12"}, {"  12;  34 ;56", 0, "12"},
      {"  12;  34 ;56", 3, "56"},  {"12", 2, "0"},             {"", 1, ""},
      {"a;b", 3, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetSubStr1(c.s, c.n), c.want) << c.s << " #" << c.n;
}

TEST(ExchangeLog, WrittenOnlyWhenSwitchedOnAndAppended) {
  testutil::TempDir dir;
  Application_path = dir.path();
  TOpros_device th;
  th.Number_of_Thread = 3;
  // With the switch off not even an empty file may appear.
  Save_Obmen_v_File = false;
  th.ExchangeLog(" -> 01 ");
  EXPECT_FALSE(platform::FileExists(dir.file("Thread3.txt")));
  Save_Obmen_v_File = true;
  th.ExchangeLog(" -> 01 ");
  th.ExchangeLog(" <- ");
  const std::string text = testutil::ReadFile(dir.file("Thread3.txt"));
  // time of day, then the event text, LF-ended lines
  EXPECT_NE(text.find(" -> 01 \n"), std::string::npos);
  EXPECT_NE(text.find(" <- \n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find(" -> "), 8u);  // "hh:nn:ss" comes first
}

TEST(ExchangeLog, UnwritableDirectoryLosesLinesSilently) {
  Application_path = "/nonexistent-dir-for-dedirar-tests";
  Save_Obmen_v_File = true;
  TOpros_device th;
  th.Number_of_Thread = 1;
  EXPECT_NO_THROW(th.ExchangeLog(" x"));
}

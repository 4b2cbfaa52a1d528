// The Modbus write slot and queue without a polling thread: what Write_To_MB places, refuses
// and drops, the timer's one move per tick, bit words, and the slot's sequence number.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "core/arrays_vars.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "polling/write_slot.h"
#include "tests/polling/polling_fixture.h"
#include "tests/support/test_util.h"

using polltest::AddDevice;
using polltest::AddGroup;
using polltest::AddTag;
using polltest::TagSpec;

namespace {

// Checks how tag writes pass through one shared slot of globals and a queue numbered from 1.
// Write_To_MB judges a value and puts it into the slot, or behind it when the slot is busy;
// M_Timer_BuferTimer later moves queued writes forward. A device number of 0 in Nomer_dev_WRITE
// means the slot is free, so tests free it by hand where a polling thread would. The tests call
// these functions directly and read the globals and the service log after each step. SetUp must
// build the device table and the tags before Create_link_tx runs.
class WriteSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    Application_path = dir.path();
    Application_exename = dir.path() + "/app";
    Start_opros = true;
    TModBus_dev& dev = AddDevice("PLC", 1, "127.0.0.1", 502, 1);
    // In a TagSpec the name is followed by the register and the data type; the sixth value is the
    // bit number and the seventh the word order. The type 9 of "bad" is there to be refused.
    AddGroup(dev, 4, 1, 20,
             {TagSpec{"u16", 1, 0}, TagSpec{"i16", 2, 1}, TagSpec{"u32", 3, 2}, TagSpec{"i32", 5, 3},
              TagSpec{"o16", 7, 4}, TagSpec{"f32", 8, 5}, TagSpec{"f32hi", 10, 5, 0, 0, 0, 2}, TagSpec{"pwd", 761 - 0, 0},
              TagSpec{"bad", 12, 9}});
    AddGroup(dev, 0, 1, 20, {TagSpec{"coil", 17}});
    AddGroup(dev, 5, 30, 1, {TagSpec{"b1", 30, 0, 0, 0, 1}, TagSpec{"b16", 30, 0, 0, 0, 16}, TagSpec{"b0", 30, 0, 0, 0, 0}});
    AddGroup(dev, 1, 1, 5, {TagSpec{"di", 2}});
    AddDevice("Other", 1, "127.0.0.1", 503, 2);
    for (const char* n : {"u16", "i16", "u32", "i32", "o16", "f32", "f32hi", "pwd", "bad", "coil", "b1", "b16", "b0", "di"})
      tags[n] = AddTag(n, "PLC", n);
    tags["other"] = AddTag("other", "Other", "x");
    // The second device is filled in by hand. Groups and tags are numbered from 1, and each count
    // is set before its element is used.
    ModBus_dev[2].SetGroupCount(1);
    ModBus_dev[2].Group_of_REG[1].Type_OF_REG = 4;
    ModBus_dev[2].Group_of_REG[1].SetTagCount(1);
    ModBus_dev[2].Group_of_REG[1].TagS[1].Name_Tag = "x";
    ModBus_dev[2].Group_of_REG[1].TagS[1].Nomer_Regist = 1;
    Create_link_tx();
    // No thread runs here, so these flags stand for one per device; without them every write would
    // be refused as going to a device that is not polled.
    Dev_polled[1] = true;
    Dev_polled[2] = true;
  }
  // at() throws on an unknown name, where operator[] would quietly add index 0.
  int T(const std::string& n) { return tags.at(n); }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
  // Only the device number is cleared. The register, value and other slot fields keep their last
  // contents, so after a refused write they say nothing about it.
  void FreeSlot() { Nomer_dev_WRITE = 0; }
  testutil::TempDir dir;
  std::map<std::string, int> tags;
};

}  // namespace

TEST_F(WriteSlot, FillsTheSlotThenQueuesAndTheTimerMovesOnePerFreeTick) {
  Write_To_MB(T("u16"), "5");
  EXPECT_EQ(Nomer_dev_WRITE.load(), 1);
  EXPECT_EQ(Type_REG_WRITE, 4);
  EXPECT_EQ(NOMER_REG_WRITE, 1);
  EXPECT_EQ(VALUE_TO_WRITE, 5);
  // Kept to show below that the next write to enter the slot gets a higher number.
  const uint64_t first = Write_slot_seq;
  Write_To_MB(T("i16"), "-7");
  Write_To_MB(T("coil"), "1");
  EXPECT_EQ(Kol_BuferWrite.load(), 2);
  EXPECT_EQ(VALUE_TO_WRITE, 5) << "a busy slot is never changed";

  M_Timer_BuferTimer();
  EXPECT_EQ(Kol_BuferWrite.load(), 2) << "nothing moves while the slot is busy";
  FreeSlot();
  // The slot is free by now, so the polling switch alone holds the queue back.
  Start_opros = false;
  M_Timer_BuferTimer();
  EXPECT_EQ(Kol_BuferWrite.load(), 2) << "queued writes wait while polling is off";
  Start_opros = true;
  M_Timer_BuferTimer();
  EXPECT_EQ(Kol_BuferWrite.load(), 1);
  EXPECT_EQ(NOMER_REG_WRITE, 2);
  EXPECT_EQ(VALUE_TO_WRITE, -7);
  EXPECT_GT(Write_slot_seq, first);
  // The i16 write has just taken the slot, so the coil write has to stay queued.
  M_Timer_BuferTimer();
  EXPECT_EQ(Kol_BuferWrite.load(), 1) << "one write per free slot";
  FreeSlot();
  M_Timer_BuferTimer();
  EXPECT_EQ(Kol_BuferWrite.load(), 0);
  EXPECT_EQ(Type_REG_WRITE, 0);
  EXPECT_EQ(NOMER_REG_WRITE, 17);
}

TEST_F(WriteSlot, QueuedWritesThatWaitedTooLongAreDroppedNotSentLate) {
  Polling_timings().maxQueuedWriteAgeMs = 1000;
  Write_To_MB(T("u16"), "1");  // the slot: a silent device keeps it
  Write_To_MB(T("i16"), "2");
  Write_To_MB(T("coil"), "1");
  ASSERT_EQ(Kol_BuferWrite.load(), 2);
  // 1100 ms passes the 1000 ms limit set above for i16 and coil, while u32 is queued only after
  // the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // they grow older than the limit
  Write_To_MB(T("u32"), "3");  // queued just now: in time
  FreeSlot();
  // A single tick discards both expired entries and still places u32; dropping does not use up the
  // tick's one move.
  M_Timer_BuferTimer();
  EXPECT_EQ(Kol_BuferWrite.load(), 0);
  EXPECT_EQ(NOMER_REG_WRITE, 3) << "the two old writes are dropped, the fresh one goes";
  EXPECT_EQ(VALUE_TO_WRITE, 3);
  const std::string log = ServiceLog();
  // One line covers the whole drop: it names the first write, i16, and counts the coil write as
  // one more.
  EXPECT_NE(log.find("Запись Modbus отброшена (тэг i16, устройство PLC, регистр 2): ждала в очереди дольше 1 с (и ещё 1)"),
            std::string::npos)
      << log;
}

TEST_F(WriteSlot, ValueTextsAndRanges) {
  struct Case {
    const char* tag;
    const char* text;
    bool placed;
    // Compared only when the write is placed, since a refusal leaves the slot's old value behind.
    double value;
  } cases[] = {
      {"u16", "??", false, 0},          {"u16", "???", false, 0},       {"coil", "True", true, 1},
      {"coil", "False", true, 0},       {"u16", "abc", false, 0},       {"u16", "", false, 0},
      {"u16", " 5", false, 0},          {"u16", "1e3", true, 1000},     {"u16", "65535", true, 65535},
      {"u16", "65536", false, 0},       {"u16", "70000", false, 0},     {"u16", "-1", false, 0},
      {"u16", "2.5", true, 2.5},        {"u16", "65535.5", false, 0},   {"i16", "-32768", true, -32768},
      {"i16", "32768", false, 0},       {"u32", "-5", false, 0},        {"u32", "4294967295", true, 4294967295.0},
      {"u32", "4294967296", false, 0},  {"i32", "2147483648", false, 0}, {"i32", "-2147483648", true, -2147483648.0},
      {"o16", "-32768", true, -32768},  {"o16", "32768", false, 0},     {"f32", "3e38", true, 3e38},
      {"f32", "1e39", false, 0},        {"coil", "-1", true, -1},       {"bad", "1", false, 0},
      {"di", "1", false, 0},            {"b0", "1", false, 0},
  };
  for (const Case& c : cases) {
    // With the slot emptied first, an accepted write lands there and not in the queue, so a
    // non-zero device number can only come from this case.
    FreeSlot();
    Write_To_MB(T(c.tag), c.text);
    EXPECT_EQ(Nomer_dev_WRITE.load() != 0, c.placed) << c.tag << " " << c.text;
    if (c.placed) {
      EXPECT_EQ(VALUE_TO_WRITE, c.value) << c.tag << " " << c.text;
    }
  }
  const std::string log = ServiceLog();
  // "abc" comes before the empty text and " 5" in the table, so it is the u16 refusal of this kind
  // that gets the log line.
  EXPECT_NE(log.find("Запись Modbus отброшена (тэг u16, устройство PLC, регистр 1): значение \"abc\" не число"),
            std::string::npos)
      << log;
  // A tag's refusals of one kind are logged once a minute: a client repeating them cannot flood the log.
  EXPECT_NE(log.find("значение \"65536\" вне диапазона UINT16"), std::string::npos);
  // 65536 was refused earlier for the same tag and the same reason, so 70000 leaves no line of its
  // own.
  EXPECT_EQ(log.find("значение \"70000\""), std::string::npos);
  EXPECT_NE(log.find("значение \"-5\" вне диапазона UINT32"), std::string::npos);
  EXPECT_NE(log.find("тип данных 9 не записывается"), std::string::npos);
  EXPECT_NE(log.find("номер бита 0 вне 1..16"), std::string::npos);
  EXPECT_EQ(log.find("\"??\""), std::string::npos) << "missing values are ignored quietly";

  // The password register's values never reach the log.
  Write_To_MB(T("pwd"), "12x4");
  EXPECT_EQ(ServiceLog().find("12x4"), std::string::npos);
  // The masked line proves that the refusal was logged, so the missing text above is not just an
  // empty log.
  EXPECT_NE(ServiceLog().find("регистр 761): значение *** не число"), std::string::npos);
}

TEST_F(WriteSlot, BitWritesBuildTheWordAndRefreshEveryTagOfTheRegister) {
  Tx[T("b1")].Val_uint16 = 0;
  Tx[T("b16")].Val_uint16 = 0;
  Write_To_MB(T("b1"), "1");
  EXPECT_EQ(Type_REG_WRITE, 4);
  EXPECT_EQ(Type_REG_4XXXX_WRITE, 0);
  EXPECT_EQ(NOMER_REG_WRITE, 30);
  // Bits count from the top: bit n is 1 shifted left by 16 - n, so bit 1 gives 0x8000 and bit 16
  // gives 0x0001.
  EXPECT_EQ(VALUE_TO_WRITE, 0x8000);
  EXPECT_EQ(Tx[T("b16")].Val_uint16.load(), 0x8000) << "the other bit of the register sees the new word";
  // The second bit write (queued behind the first) keeps the first bit.
  Write_To_MB(T("b16"), "1");
  ASSERT_EQ(Kol_BuferWrite.load(), 1);
  // The cached word was already updated when the first bit was written, so 0x8000 with 0x0001
  // added makes 0x8001, though nothing has reached the device yet.
  EXPECT_EQ(BuferWrite[1].VALUE_TO_WRITE, 0x8001);
  Write_To_MB(T("b1"), "0");
  // Clearing bit 1 takes 0x8000 out of 0x8001 and leaves bit 16 set.
  EXPECT_EQ(BuferWrite[2].VALUE_TO_WRITE, 0x0001);
  Write_To_MB(T("b1"), "0");
  EXPECT_EQ(BuferWrite[3].VALUE_TO_WRITE, 0x0001) << "clearing a clear bit leaves the word";

  // Frames: with both, the value picks the frame; with only the other one, the word is written.
  Tx[T("b1")].Data_for_On = "050010FF00";
  Tx[T("b1")].Data_for_Off = "0500100000";
  FreeSlot();
  // Discards the three queued bit writes, so the framed write starts with slot and queue both
  // empty.
  Kol_BuferWrite = 0;
  Write_To_MB(T("b1"), "1");
  // With both frames present the slot holds the bit's own value, 1, and not the register word.
  EXPECT_EQ(VALUE_TO_WRITE, 1);
  EXPECT_EQ(Data_for_On_WRITE, "050010FF00");
  Tx[T("b1")].Data_for_Off.clear();
  FreeSlot();
  Write_To_MB(T("b1"), "0");
  // Bit 16 is still set in the cached word, so clearing bit 1 gives 0x0001.
  EXPECT_EQ(VALUE_TO_WRITE, 0x0001);
  // The slot held the On frame a moment ago; a plain word must not go out with that leftover
  // frame.
  EXPECT_TRUE(Data_for_On_WRITE.empty()) << "no frame matches 0: the plain word is written";
}

TEST_F(WriteSlot, FullQueueDropsAndLogs) {
  Write_To_MB(T("u16"), "1");
  // The write before the loop holds the slot, so all of these go to the queue and fill it exactly.
  for (int k = 0; k < kMaxBuferWrite; ++k) Write_To_MB(T("u16"), std::to_string(k));
  EXPECT_EQ(Kol_BuferWrite.load(), kMaxBuferWrite);
  Tx[T("b1")].Val_uint16 = 0;
  Write_To_MB(T("b1"), "1");
  EXPECT_EQ(Kol_BuferWrite.load(), kMaxBuferWrite);
  EXPECT_EQ(Tx[T("b1")].Val_uint16.load(), 0) << "a dropped bit write leaves the cached word";
  EXPECT_NE(ServiceLog().find("(тэг b1, устройство PLC, регистр 30): очередь записи заполнена (999)"), std::string::npos);
  // Entry k + 1 holds the value k, so the last one, 999, holds 998; the refused bit write has not
  // overwritten it.
  EXPECT_EQ(BuferWrite[kMaxBuferWrite].VALUE_TO_WRITE, kMaxBuferWrite - 1);
}

TEST_F(WriteSlot, WritesForDevicesWithoutPollingThreadAreDropped) {
  Dev_polled[2] = false;
  Write_To_MB(T("other"), "1");
  EXPECT_EQ(Nomer_dev_WRITE.load(), 0);
  EXPECT_NE(ServiceLog().find("(тэг other, устройство Other, регистр 1): устройство не опрашивается"), std::string::npos);

  // A write that waits in the slot when its thread ends is dropped by the next tick, and queued
  // writes for a device that lost its thread are dropped on their way into the slot.
  Dev_polled[2] = true;
  Write_To_MB(T("other"), "1");
  Write_To_MB(T("other"), "2");
  Write_To_MB(T("u16"), "3");
  Dev_polled[2] = false;
  // One tick clears the abandoned write from the slot, drops the queued one for the same device
  // and places the u16 write behind it.
  M_Timer_BuferTimer();
  EXPECT_EQ(Nomer_dev_WRITE.load(), 1);
  EXPECT_EQ(VALUE_TO_WRITE, 3);
  EXPECT_EQ(Kol_BuferWrite.load(), 0);
  EXPECT_NE(ServiceLog().find("устройство Other, регистр 1): поток опроса устройства завершён"), std::string::npos);
}

TEST_F(WriteSlot, FreeingTakesOnlyTheWriteThatWasTaken) {
  Write_To_MB(T("u16"), "1");
  TPendingWrite w;
  ASSERT_TRUE(TakeWriteSlot(w));
  EXPECT_EQ(w.value, 1);
  // Someone else frees the slot (a channel) and a new write enters meanwhile.
  ASSERT_TRUE(FreeWriteSlot(w.seq));
  Write_To_MB(T("i16"), "2");
  // The i16 write has a newer sequence number, so the old one no longer matches and the slot stays
  // taken.
  EXPECT_FALSE(FreeWriteSlot(w.seq));
  EXPECT_EQ(Nomer_dev_WRITE.load(), 1);
  EXPECT_EQ(VALUE_TO_WRITE, 2);
  // Dropping by a stale copy must neither free the newer write nor log a loss that did not happen.
  DropWriteSlot(w, "test");
  EXPECT_EQ(Nomer_dev_WRITE.load(), 1);
  EXPECT_EQ(ServiceLog().find("test"), std::string::npos);
}

TEST_F(WriteSlot, ThirtyTwoBitWritesKeepTheTagsWordOrder) {
  Write_To_MB(T("f32hi"), "1");
  EXPECT_EQ(Rasp_WORD_To_WRITE, 2);
  EXPECT_EQ(int_tempM, 0);
  // 1.0 as a 32-bit float is 0x3F800000. Order 2 puts the low word, 0, into int_tempM and the high
  // word, 0x3F80, into int_tempM2.
  EXPECT_EQ(int_tempM2, 0x3F80);
  Write_To_MB(T("f32"), "1");
  // The order travels with the queue entry, so moving f32 into the slot replaces the 2 left there
  // by f32hi.
  EXPECT_EQ(BuferWrite[1].Rasp_Word_r, 0);
  FreeSlot();
  M_Timer_BuferTimer();
  EXPECT_EQ(Rasp_WORD_To_WRITE, 0);
}

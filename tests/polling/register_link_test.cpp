#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/arrays_vars.h"
#include "core/hand_offs.h"
#include "core/history_reader.h"
#include "core/project_records.h"
#include "platform/date_time.h"
#include "platform/number_text.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "polling/register_link.h"
#include "tests/polling/polling_fixture.h"
#include "tests/support/test_util.h"

using polltest::AddDevice;
using polltest::AddGroup;
using polltest::AddTag;
using polltest::TagSpec;
using polltest::TagText;

namespace {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application_path = dir.path();
    Application_exename = dir.path() + "/app";
  }
  // Puts register values at positions 1.. of the hand-over buffer and converts group g of device d.
  void Convert(int d, int g, const std::vector<int>& regs, bool alarm = false) {
    for (size_t i = 0; i < regs.size(); ++i) REG_TO_OPC_m[i + 1] = regs[i];
    std::lock_guard<std::mutex> lk(scrit_sect_modbus);
    Reg_TO_Tags2(d, g, alarm);
  }
  testutil::TempDir dir;
};

}  // namespace

// The conversion rules, one row per case: group kind, the tag's data type, word order, bit,
// inversion, scale, offset, the tag's register and the next one, and the text shown.
struct ConversionCase {
  int kind, type4, words, bit, invers;
  double mult, offset;
  int raw, raw2;
  std::string want;
};
const std::vector<ConversionCase>& ConversionCases() {
  static const std::vector<ConversionCase> cases = {
      {4, 0, 1, 0, 0, 0, 0, 0xFFFF, 0, "65535"},
      {4, 1, 1, 0, 0, 0, 0, 0xFFFF, 0, "-1"},
      {3, 1, 1, 0, 0, 0, 0, 0x8000, 0, "-32768"},
      {4, 4, 1, 0, 0, 0, 0, 0, 0, "-32768"},
      {4, 4, 1, 0, 0, 0, 0, 0x8000, 0, "0"},
      {4, 2, 1, 0, 0, 0, 0, 0xFFFF, 0xFFFF, "4294967295"},
      {4, 3, 1, 0, 0, 0, 0, 0xFFFF, 0xFFFF, "-1"},
      {4, 2, 1, 0, 0, 0, 0, 0x0001, 0x0002, "131073"},    // low word first
      {4, 2, 2, 0, 0, 0, 0, 0x0001, 0x0002, "65538"},     // high word first
      {4, 2, 0, 0, 0, 0, 0, 0x0001, 0x0002, "131073"},    // 0 acts as 1
      {4, 5, 2, 0, 0, 0, 0, 0x3F80, 0x0000, "1"},
      {4, 5, 1, 0, 0, 0, 0, 0x0000, 0x3F80, "1"},
      {4, 5, 2, 0, 0, 0, 0, 0x7FC0, 0x0000, "NAN"},
      {4, 5, 2, 0, 0, 0, 0, 0x7F80, 0x0000, "INF"},
      {4, 5, 2, 0, 0, 0, 0, 0xFF80, 0x0000, "-INF"},
      {4, 0, 1, 0, 0, 0, 0, 1201, 0, "1201"},
      {4, 0, 1, 0, 0, 0.1, -5, 1201, 0, "115.1"},
      {3, 0, 1, 0, 0, 0.1, 0, 1201, 0, "120.1"},
      {0, 0, 1, 0, 0, 0, 0, 1, 0, "1"},
      {0, 0, 1, 0, 2, 0, 0, 1, 0, "0"},
      {1, 0, 1, 0, 2, 0, 0, 0, 0, "1"},
      {1, 0, 1, 0, 0, 5, 7, 1, 0, "1"},                   // bits are not scaled
      {5, 0, 1, 16, 0, 0, 0, 0x0001, 0, "1"},
      {5, 0, 1, 1, 0, 0, 0, 0x0001, 0, "0"},
      {5, 0, 1, 0, 0, 0, 0, 0x8000, 0, "1"},
      {5, 0, 1, 1, 0, 0, 0, 0x8000, 0, "1"},
      {5, 0, 1, 2, 0, 0, 0, 0x4000, 0, "1"},
      {5, 0, 1, 17, 0, 0, 0, 0x0002, 0, "1"},
      {5, 0, 1, 17, 0, 0, 0, 0, 0, "0"},
      {5, 0, 1, 16, 2, 0, 0, 0x0001, 0, "1"},             // no inversion for bits of registers
    };
  return cases;
}

// A device of its own for case n, its one tag bound; gives the tag.
int AddCaseDevice(const ConversionCase& c, int n) {
  const std::string name = "D" + std::to_string(n);
  TModBus_dev& dev = AddDevice(name, 1, "127.0.0.1", 502, 1);
  AddGroup(dev, c.kind, 1, 2, {TagSpec{"t", 1, c.type4, c.mult, c.offset, c.bit, c.words, c.invers}});
  const int tag = AddTag("tag" + std::to_string(n), name, "t");
  Create_link_tx();
  return tag;
}

TEST_F(LinkTest, ConversionTable) {
  int n = 0;
  for (const auto& c : ConversionCases()) {
    const int tag = AddCaseDevice(c, ++n);
    Convert(Kol_ModBus_dev, 1, {c.raw, c.raw2});
    EXPECT_EQ(TagText(tag), c.want) << "case " << n;
  }
}

// Texts a polling thread formats before the hand-over: used for the value they were made
// for, never for another (made from other registers, or kept from an earlier read).
TEST_F(LinkTest, PreparedTextsServeOnlyTheValueTheyWereMadeFor) {
  int n = 0;
  for (const auto& c : ConversionCases()) {
    const int tag = AddCaseDevice(c, ++n);
    const TModBus_dev own = ModBus_dev[Kol_ModBus_dev];  // the polling thread's copy
    std::array<int32_t, kImageSize + 1> regs{};
    auto handOver = [&](int raw, int raw2, int preparedRaw, int preparedRaw2, TPreparedTexts& prepared) {
      regs[1] = preparedRaw, regs[2] = preparedRaw2;
      prepared.Prepare(1, 1, own.Group_of_REG[1], regs.data());
      regs[1] = raw, regs[2] = raw2;
      std::lock_guard<std::mutex> lk(scrit_sect_modbus);
      Out_To_OPC_m(Kol_ModBus_dev, 1, false, "", regs.data(), &prepared);
    };
    TPreparedTexts prepared;
    handOver(c.raw, c.raw2, c.raw, c.raw2, prepared);
    EXPECT_EQ(TagText(tag), c.want) << "case " << n;
    // Made for other registers: the hand-over formats its own value (a bit or word away).
    TPreparedTexts other;
    handOver(c.raw ^ 1, c.raw2, c.raw, c.raw2, other);
    handOver(c.raw, c.raw2, c.raw ^ 1, c.raw2 ^ 0x10, other);
    EXPECT_EQ(TagText(tag), c.want) << "case " << n;
    // Unchanged registers are not prepared again; what was prepared once is taken once.
    handOver(c.raw ^ 1, c.raw2, c.raw ^ 1, c.raw2, prepared);
    handOver(c.raw, c.raw2, c.raw, c.raw2, prepared);
    handOver(c.raw, c.raw2, c.raw, c.raw2, prepared);
    EXPECT_EQ(TagText(tag), c.want) << "case " << n;
  }
}

TEST_F(LinkTest, OnlyRegistersTheGroupReadAreConverted) {
  TModBus_dev& dev = AddDevice("D", 1, "h", 1, 1);
  AddGroup(dev, 4, 100, 10, {TagSpec{"first", 100}, TagSpec{"last", 109}, TagSpec{"after", 110},
                             TagSpec{"before", 99}, TagSpec{"wide", 109, 2}});
  const int first = AddTag("first", "D", "first");
  const int last = AddTag("last", "D", "last");
  const int after = AddTag("after", "D", "after");
  const int before = AddTag("before", "D", "before");
  const int wide = AddTag("wide", "D", "wide");
  Create_link_tx();
  Convert(1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(TagText(first), "1");
  EXPECT_EQ(TagText(last), "10");
  EXPECT_EQ(TagText(after), "");
  EXPECT_EQ(TagText(before), "");
  // A 32-bit value whose second register lies past the group was not read: left alone.
  EXPECT_EQ(TagText(wide), "");
}

TEST_F(LinkTest, ScaleZeroBecomesOneAndValuesAreStored) {
  TModBus_dev& dev = AddDevice("D", 1, "h", 1, 1);
  AddGroup(dev, 4, 1, 1, {TagSpec{"a", 1, 0, 0, 2}});
  AddTag("a", "D", "a");
  Create_link_tx();
  Create_Reg_Map();
  Convert(1, 1, {40});
  const TTAG_REG& t = ModBus_dev[1].Group_of_REG[1].TagS[1];
  EXPECT_EQ(t.Mnogitel, 1);
  EXPECT_EQ(t.Value, 40);
  EXPECT_EQ(Values[t.Nomer_IN_Values], 42);
  EXPECT_EQ(Idents[t.Nomer_IN_Values].Quality, 0);
  Convert(1, 1, {40}, true);
  EXPECT_EQ(Idents[t.Nomer_IN_Values].Quality, 1);
}

TEST_F(LinkTest, BindingFieldsAndLinkStatusTag) {
  TModBus_dev& dev = AddDevice("D", 1, "h", 1, 1);
  AddGroup(dev, 5, 10, 2, {TagSpec{"bit", 11, 0, 0, 0, 3}});
  dev.Group_of_REG[1].TagS[1].Data_for_On = "0500FF00";
  dev.Group_of_REG[1].TagS[1].Data_for_Off = "05000000";
  AddTag("other", "E", "bit");
  const int a = AddTag("a", "D", "bit", 1);  // any source kind is bound
  const int b = AddTag("b", "D", "bit");
  const int alarm = AddTag("link", "D", "Alarm");
  Create_link_tx();
  // The register tag feeds the last of the tags that name it; each carries the binding.
  EXPECT_EQ(dev.Group_of_REG[1].TagS[1].Nomer_IN_Tx, b);
  for (int t : {a, b}) {
    EXPECT_EQ(Tx[t].ModBus_dev_Nomer, 1);
    EXPECT_EQ(Tx[t].ModBus_REG_Type_0134, 5);
    EXPECT_EQ(Tx[t].ModBus_Nomer_REG, 11);
    EXPECT_EQ(Tx[t].ModBus_Nomer_group_of_REG, 1);
    EXPECT_EQ(Tx[t].Nomer_bit_in_5xxx, 3);
    EXPECT_EQ(Tx[t].Data_for_On, "0500FF00");
    EXPECT_EQ(Tx[t].Data_for_Off, "05000000");
  }
  EXPECT_EQ(Tx[1].ModBus_dev_Nomer, 0);
  EXPECT_EQ(dev.Poz_Alarm_tx, alarm);

  // Through the hand-over: good read, then a failed one.
  TOpros_device th;
  polltest::ServeDevice(th, 1);
  th.poller.Tekush_Nomer = 1;
  th.poller.Tekush_Nomer_REGISTRA_MB = 1;
  th.poller.REG_TO_OPC[2] = 0x2000;
  th.poller.Tekush_Alarm = false;
  th.poller.Out_To_OPC();
  EXPECT_EQ(TagText(b), "1");
  EXPECT_EQ(TagText(alarm), "0");
  EXPECT_EQ(Tx[b].Val_uint16.load(), 0x2000);
  th.poller.Tekush_Alarm = true;
  th.poller.Nomer_Error = "131";
  th.poller.REG_TO_OPC[2] = 0x0001;
  th.poller.Out_To_OPC();
  EXPECT_EQ(TagText(b), "??");
  EXPECT_EQ(TagText(alarm), "1");
  EXPECT_EQ(Tx[b].Val_uint16.load(), 0x2000);  // the last word read with a good link stays
  EXPECT_EQ(dev.Group_of_REG[1].TagS[1].Nomer_Error_r, "131");
}

TEST_F(LinkTest, NoLinkStatusTagWithoutRegisterTags) {
  TModBus_dev& dev = AddDevice("D", 1, "h", 1, 1);
  AddGroup(dev, 4, 1, 1, {});
  AddTag("link", "D", "Alarm");
  Create_link_tx();
  EXPECT_EQ(dev.Poz_Alarm_tx, 0);
}

TEST_F(LinkTest, UnknownKindsAndTypesChangeNothing) {
  TModBus_dev& dev = AddDevice("D", 1, "h", 1, 1);
  AddGroup(dev, 2, 1, 1, {TagSpec{"a", 1}});
  AddGroup(dev, 4, 1, 1, {TagSpec{"b", 1, 9}});
  const int a = AddTag("a", "D", "a");
  const int b = AddTag("b", "D", "b");
  Create_link_tx();
  Convert(1, 1, {5});
  EXPECT_EQ(TagText(a), "");
  dev.Group_of_REG[2].TagS[1].Value = 7;
  Convert(1, 2, {5});
  EXPECT_EQ(TagText(b), "7");  // Value kept, scaled by 1
}

// A steady register skips the update while the tag's texts stay as it left them; any text
// replaced from elsewhere in between is put right by the next poll, as an update would.
TEST_F(LinkTest, SteadyValuesStillPutRightWhatOthersChanged) {
  TModBus_dev& dev = AddDevice("D", 1, "h", 1, 1);
  AddGroup(dev, 4, 1, 3, {TagSpec{"a", 1}, TagSpec{"f", 2, 5, 0, 0, 0, 2}});
  const int a = AddTag("a", "D", "a");
  const int f = AddTag("f", "D", "f");
  Create_link_tx();
  const std::vector<int> nan = {0x7FC0, 0x0000};  // a float NaN, high word first
  for (int round = 0; round < 3; ++round) Convert(1, 1, {5, nan[0], nan[1]});
  EXPECT_EQ(TagText(a), "5");
  EXPECT_EQ(TagText(f), "NAN");
  EXPECT_EQ(txmd[a].get(), "5");

  Tx[a].Text = "9";  // a write from elsewhere
  Tx[f].Text = "1";
  Convert(1, 1, {5, nan[0], nan[1]});
  EXPECT_EQ(TagText(a), "5");
  EXPECT_EQ(TagText(f), "NAN");

  txmd[a] = "7";  // the passed text moved: the change pipeline must run again
  Convert(1, 1, {5, nan[0], nan[1]});
  EXPECT_EQ(txmd[a].get(), "5");

  // The same value from a failed read is "??", and the next good read brings it back.
  Convert(1, 1, {5, nan[0], nan[1]}, true);
  EXPECT_EQ(TagText(a), "??");
  Convert(1, 1, {5, nan[0], nan[1]});
  EXPECT_EQ(TagText(a), "5");
  Convert(1, 1, {6, nan[0], nan[1]});
  EXPECT_EQ(TagText(a), "6");
}

namespace {

struct Pushed {
  int32_t i = 0, iv = 0;
  double dv = 0;
  bool bad = false;
};
std::vector<Pushed> g_pushed;
int32_t Record_value(int32_t, int32_t i, int32_t iv, double dv, uint32_t, int64_t, int64_t) {
  g_pushed.push_back({i, iv, dv, false});
  return 0;
}
int32_t Record_quality(int32_t i, uint32_t, int64_t, int64_t) {
  g_pushed.push_back({i, 0, 0, true});
  return 0;
}

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

// The OPC UA push and the change archive take the number the conversion gives with its text:
// what the text reads as (its 15 digits), to the bit, as when they read the text back; the
// integer reading only for a whole-number text; a text that is no number pushes the bad
// quality and archives 0, not valid.
TEST_F(LinkTest, PushAndArchiveTakeTheNumberOfTheText) {
  platform::SetNowForTests([] { return platform::EncodeDateTime(2024, 5, 6, 7, 8, 9, 10); });
  OpenF_GPR = dir.path() + "/main.gpr";
  OPC_UA_use = true;
  Ua_server_push = {&Record_value, &Record_quality};
  struct Case {
    int type4;
    double mult;
    int raw, raw2;
    std::string text;
    int32_t iv;
  } cases[] = {
      {0, 0.1, 123, 0, "12.3", 0},                          // 123 * 0.1 is 12.300000000000001
      {5, 0, 0x3DCC, 0xCCCD, "0.100000001490116", 0},      // the float 0.1 carries more digits
      {0, 0, 65535, 0, "65535", 65535},
      {1, 1e10, 0xFFFF, 0, "-10000000000", 0},             // whole, beyond 32 bits
      {0, 3e15, 1, 0, "3E15", 0},
      {0, 1e-5, 1, 0, "0", 0},                              // 1E-5 is stored as "0"
      {5, 0, 0x7FC0, 0, "NAN", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string name = "N" + std::to_string(n);
    TModBus_dev& dev = AddDevice(name, 1, "127.0.0.1", 502, 1);
    AddGroup(dev, 4, 1, 2, {TagSpec{"t", 1, c.type4, c.mult, 0, 0, 2}});
    const int tag = AddTag("tag" + std::to_string(n), name, "t");
    Tx[tag].Arch_Izmen = true;
    Create_link_tx();
    g_pushed.clear();
    Convert(Kol_ModBus_dev, 1, {c.raw, c.raw2});
    ASSERT_EQ(TagText(tag), c.text) << "case " << n;
    double want = 0;
    const bool number = platform::TryTextToFloat(c.text, want);
    ASSERT_EQ(g_pushed.size(), 1u) << "case " << n;
    EXPECT_EQ(g_pushed[0].i, tag);
    EXPECT_EQ(g_pushed[0].bad, !number) << "case " << n;
    if (number) {
      EXPECT_EQ(Bits(g_pushed[0].dv), Bits(want)) << "case " << n;
      EXPECT_EQ(g_pushed[0].iv, c.iv) << "case " << n;
    }
    const std::vector<TDtxRecord> recs = Read_dtx_file(Day_file(platform::Now(), Tx[tag].perem + ".dtx"));
    ASSERT_EQ(recs.size(), 1u) << "case " << n;
    EXPECT_EQ(Bits(recs[0].value), Bits(number ? want : 0.0)) << "case " << n;
    EXPECT_EQ(recs[0].valid, number) << "case " << n;
  }
  Ua_server_push = {};
  OPC_UA_use = false;
  platform::SetNowForTests(nullptr);
}

// The register-to-tag link: binds tags to register tags at start and turns each group read
// into tag texts through the core's source update.
#include "polling/register_link.h"

#include <cstring>
#include <limits>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/history_file_cache.h"

void Create_link_tx() {
  for (int d = 1; d <= Kol_ModBus_dev && d <= kMaxModBusDev; ++d) {
    TModBus_dev& dev = ModBus_dev[d];
    for (int t = 1; t <= kolTXT; ++t) {
      Tx2& tag = Tx[t];
      if (tag.AppName != dev.Name) continue;
      for (int g = 1; g <= dev.Kol_Groups_REG_MB; ++g) {
        TREG_MB& grp = dev.Group_of_REG[g];
        for (int k = 1; k <= grp.Kol_TagS; ++k) {
          TTAG_REG& reg = grp.TagS[k];
          if (reg.Name_Tag == tag.TopicName) {
            reg.Nomer_IN_Tx = t;
            tag.ModBus_dev_Nomer = d;
            tag.ModBus_REG_Type_0134 = grp.Type_OF_REG;
            tag.ModBus_Nomer_REG = reg.Nomer_Regist;
            tag.ModBus_Nomer_group_of_REG = g;
            tag.ModBus_Type_Reg4XXXX = reg.Type_4xxx;
            tag.Nomer_bit_in_5xxx = reg.Nomer_bita;
            tag.Data_for_On = reg.Data_for_On;
            tag.Data_for_Off = reg.Data_for_Off;
            break;
          }
          if (tag.TopicName == "Alarm") dev.Poz_Alarm_tx = t;
        }
      }
    }
  }
}

namespace {

double WordsValue(int32_t type, uint32_t lo, uint32_t hi, bool& ok) {
  ok = true;
  const uint32_t both = (hi << 16) | lo;
  switch (type) {
    case 2:
      return static_cast<double>(both);
    case 3:
      return static_cast<double>(static_cast<int32_t>(both));
    case 5: {
      float f;
      std::memcpy(&f, &both, sizeof f);
      return static_cast<double>(f);
    }
    default:
      ok = false;
      return 0;
  }
}

bool IsTwoRegisterType(int32_t type) { return type == 2 || type == 3 || type == 5; }

// Bit for bit, so that a NaN matches itself.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

namespace {

bool IsBitGroup(int32_t groupType) { return groupType == 0 || groupType == 1 || groupType == 5; }

// The tag's register value before scaling (what tag.Value holds); `kept` for a type that
// reads none.
double RegisterValue(const TTAG_REG& tag, int32_t groupType, int32_t raw, int32_t raw2, double kept) {
  if (IsBitGroup(groupType)) {
    double value = raw;
    if (groupType == 5) {
      const int n = tag.Nomer_bita;
      if (n <= 1)
        value = raw & 0x8000;
      else if (n <= 16)
        value = raw & (1 << (16 - n));
      if (value > 0) value = 1;
    } else {
      if (value > 0) value = 1;
      if (tag.Invers == 2) value = value == 1 ? 0 : 1;
    }
    return value;
  }
  const uint32_t w = static_cast<uint32_t>(raw) & 0xFFFF;
  const uint32_t w2 = static_cast<uint32_t>(raw2) & 0xFFFF;
  switch (tag.Type_4xxx) {
    case 0:
      return w;
    case 1:
      return static_cast<int16_t>(w);
    case 4:
      return static_cast<double>(w) - 32768.0;
    default: {
      bool ok = false;
      const double v = tag.Rasp_WORDS_r == 2 ? WordsValue(tag.Type_4xxx, w2, w, ok) : WordsValue(tag.Type_4xxx, w, w2, ok);
      return ok ? v : kept;
    }
  }
}

// The value the tag shows: the register value itself for bit groups, else scaled (a scale of
// 0 taken as 1).
double ShownValue(const TTAG_REG& tag, int32_t groupType, double value) {
  if (IsBitGroup(groupType)) return value;
  return tag.Smeshenie + value * (tag.Mnogitel == 0 ? 1 : tag.Mnogitel);
}

// Where tag's register lies in a group read of `len` registers (0 when it was not read).
int32_t RegisterPosition(const TREG_MB& grp, const TTAG_REG& tag, int32_t type, int32_t len) {
  const int32_t p = tag.Nomer_Regist - grp.NachReg_Xxxx + 1;
  if (p < 1 || p > len) return 0;
  // A 32-bit value whose second register lies outside the group was not read.
  if ((type == 3 || type == 4) && IsTwoRegisterType(tag.Type_4xxx) && p + 1 > len) return 0;
  return p;
}

bool IsConvertedGroup(int32_t type) { return type == 0 || type == 1 || type == 3 || type == 4 || type == 5; }

int32_t ReadLength(const TREG_MB& grp) {
  return grp.DlinaZaprosa_Xxxx < kImageSize - 1 ? grp.DlinaZaprosa_Xxxx : kImageSize - 1;
}

}  // namespace

double ConvertRegisterTag(TTAG_REG& tag, int32_t groupType, int32_t raw, int32_t raw2) {
  tag.Value = RegisterValue(tag, groupType, raw, raw2, tag.Value);
  if (!IsBitGroup(groupType) && tag.Mnogitel == 0) tag.Mnogitel = 1;
  return ShownValue(tag, groupType, tag.Value);
}

void TPreparedTexts::Prepare(int32_t k, int32_t g, const TREG_MB& grp, const int32_t* regs) {
  const int32_t type = grp.Type_OF_REG;
  const int32_t n = grp.Kol_TagS;
  entries_.resize(static_cast<size_t>(n) + 1);
  for (Entry& e : entries_) e.ready = false;
  if (!IsConvertedGroup(type)) return;
  std::vector<double>& last = last_[{k, g}];
  if (last.size() != entries_.size()) last.assign(entries_.size(), std::numeric_limits<double>::quiet_NaN());
  const int32_t len = ReadLength(grp);
  for (int32_t t = 1; t <= n; ++t) {
    const TTAG_REG& tag = grp.TagS[t];
    if (tag.Nomer_IN_Tx < 1) continue;  // bound to no tag: the hand-over shows it nowhere
    const int32_t p = RegisterPosition(grp, tag, type, len);
    if (p == 0) continue;
    // The copy's own tag.Value stands in for a type that reads none: the hand-over then finds
    // another value and formats its own.
    const double v = ShownValue(tag, type, RegisterValue(tag, type, regs[p], regs[p + 1], tag.Value));
    // A value that has not moved is most likely steady in the tag table: nothing to format.
    if (SameBits(last[t], v)) continue;
    last[t] = v;
    Entry& e = entries_[t];
    e.value = v;
    e.number = Value_text_of_number(v, e.text);
    e.ready = true;
  }
}

bool TPreparedTexts::Take(int32_t tag, double v, std::string& text, TValueNumber& number) {
  if (tag < 1 || static_cast<size_t>(tag) >= entries_.size()) return false;
  Entry& e = entries_[tag];
  if (!e.ready || !SameBits(e.value, v)) return false;
  e.ready = false;
  text.swap(e.text);
  number = e.number;
  return true;
}

namespace {

void Reg_TO_Tags2_impl(int32_t d, int32_t g, bool a, const std::string& nomerError, TPreparedTexts* prepared) {
  if (d < 1 || d > Kol_ModBus_dev || d > kMaxModBusDev) return;
  TModBus_dev& dev = ModBus_dev[d];
  if (g < 1 || g > dev.Kol_Groups_REG_MB) return;
  TREG_MB& grp = dev.Group_of_REG[g];
  const int32_t type = grp.Type_OF_REG;
  if (!IsConvertedGroup(type)) return;
  const int32_t len = ReadLength(grp);
  // The tags of a group lie apart in the table and are rarely in the cache: each one's lines
  // are asked for two tags ahead of its turn.
  constexpr int kAhead = 2;
  for (int k = 1; k <= grp.Kol_TagS && k <= kAhead; ++k)
    if (const int32_t t = grp.TagS[k].Nomer_IN_Tx; t >= 1 && t <= kolTXT) Prefetch_tag(t);
  for (int k = 1; k <= grp.Kol_TagS; ++k) {
    if (k + kAhead <= grp.Kol_TagS)
      if (const int32_t t = grp.TagS[k + kAhead].Nomer_IN_Tx; t >= 1 && t <= kolTXT) Prefetch_tag(t);
    TTAG_REG& tag = grp.TagS[k];
    const int32_t p = RegisterPosition(grp, tag, type, len);
    if (p == 0) continue;
    const int32_t raw = REG_TO_OPC_m[p];
    const int32_t raw2 = REG_TO_OPC_m[p + 1];
    const double v = ConvertRegisterTag(tag, type, raw, raw2);
    const int32_t pos = tag.Nomer_IN_Values;
    if (pos >= 1 && pos <= kMaxRegPosition) {
      Values[pos] = v;
      Idents[pos].Quality = a ? 1 : 0;
    }
    if (tag.Nomer_Error_r != nomerError) tag.Nomer_Error_r = nomerError;
    const int32_t t = tag.Nomer_IN_Tx;
    const bool bound = t >= 1 && t <= kolTXT;
    if (!a && bound && (type == 0 || type == 1 || type == 5)) Tx[t].Val_uint16 = raw;
    if (!bound) continue;
    // A steady value (the common case on a plant) costs no text and no tag lock: the update
    // would find both texts equal to it and end there.
    if (tag.SteadyAlarm == a && SameBits(tag.SteadyValue, v) && Source_still_steady(t, tag.Steady)) continue;
    // The text and the number it reads as travel together: the pipeline never reads it back.
    std::string text;
    TValueNumber number;
    if (a)
      text = "??";
    else if (!prepared || !prepared->Take(k, v, text, number))
      number = Value_text_of_number(v, text);
    Set_New_Value_to_perem(Tx[t].perem, t, text, number, tag.Steady);
    tag.SteadyValue = v;
    tag.SteadyAlarm = a;
  }
}

}  // namespace

void Reg_TO_Tags2(int32_t d, int32_t g, bool a) { Reg_TO_Tags2_impl(d, g, a, std::string(), nullptr); }

std::atomic<void (*)(bool end)> Hand_over_probe{nullptr};

namespace {

struct HandOverProbe {
  void (*fn)(bool) = Hand_over_probe.load(std::memory_order_relaxed);
  HandOverProbe() {
    if (fn) fn(false);
  }
  ~HandOverProbe() {
    if (fn) fn(true);
  }
  HandOverProbe(const HandOverProbe&) = delete;
  HandOverProbe& operator=(const HandOverProbe&) = delete;
};

}  // namespace

void Out_To_OPC_m(int32_t d, int32_t g, bool a, const std::string& nomerError, const int32_t* regs,
                  TPreparedTexts* prepared) {
  const HandOverProbe probe;
  // The group's change records and journal lines look at the kept files once, not per record.
  const THistoryWriteBatch batch;
  std::copy(regs + 1, regs + kImageSize, REG_TO_OPC_m.begin() + 1);
  Reg_TO_Tags2_impl(d, g, a, nomerError, prepared);
  if (d < 1 || d > Kol_ModBus_dev || d > kMaxModBusDev) return;
  const int32_t pos = ModBus_dev[d].Poz_Alarm_tx;
  if (pos >= 1 && pos <= kolTXT) {
    const char* s = a ? "1" : "0";
    if (!(Tx[pos].Text == s)) Set_New_Value_to_perem(Tx[pos].perem, pos, s);
  }
}

// The Modbus write slot and its queue: the Modbus sink of the write request fills the slot or
// queues the write, the timer moves one queued write per tick into the free slot, and the
// polling thread of the slot's device takes and frees it.
#include "polling/write_slot.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "platform/log_text.h"
#include "platform/number_text.h"
#include "polling/device_table.h"
#include "polling/polling_line.h"
#include "polling/polling_service.h"

namespace {

bool DeviceServed(int32_t dev) { return dev >= 1 && dev <= kMaxModBusDev && Dev_polled[dev].load(); }

// Word order of the register tag that tag i is bound to (its order for reading).
int32_t TagWordOrder(int32_t i) {
  const Tx2& t = Tx[i];
  const int32_t d = t.ModBus_dev_Nomer;
  if (d < 1 || d > Kol_ModBus_dev || d > kMaxModBusDev) return 0;
  const TModBus_dev& dev = ModBus_dev[d];
  const int32_t g = t.ModBus_Nomer_group_of_REG;
  if (g < 1 || g > dev.Kol_Groups_REG_MB || g >= static_cast<int32_t>(dev.Group_of_REG.size())) return 0;
  const TREG_MB& grp = dev.Group_of_REG[g];
  for (int k = 1; k <= grp.Kol_TagS && k < static_cast<int>(grp.TagS.size()); ++k)
    if (grp.TagS[k].Nomer_IN_Tx == i) return grp.TagS[k].Rasp_WORDS_r;
  return 0;
}

// Publishes entry e in the slot (under Write_slot_lock): every field first, the device last.
void FillSlot(const TBuferWrite& e) {
  Type_REG_WRITE = e.Type_REG_WRITE;
  NOMER_REG_WRITE = e.NOMER_REG_WRITE;
  Type_REG_4XXXX_WRITE = e.Type_REG_4XXXX_WRITE;
  VALUE_TO_WRITE = e.VALUE_TO_WRITE;
  Rasp_WORD_To_WRITE = e.Rasp_Word_r;
  Data_for_On_WRITE = e.Data_for_On_WRITE_buff;
  Data_for_Off_WRITE = e.Data_for_Off_WRITE_buff;
  const float f = static_cast<float>(e.VALUE_TO_WRITE);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  int_tempM = static_cast<int32_t>(bits & 0xFFFF);
  int_tempM2 = static_cast<int32_t>(bits >> 16);
  Nomer_tx_WRITE = e.Nomer_tx_WRITE;
  ++Write_slot_seq;
  Nomer_dev_WRITE.store(e.Nomer_dev_WRITE);
}

std::string ValueForLog(int32_t reg, const std::string& value) {
  return reg == kPasswordRegister ? std::string("***") : "\"" + platform::ForLog(value) + "\"";
}

// A refused value: at most one line a minute for each tag and kind of refusal, however often
// a client repeats it.
void LogRefused(int32_t tag, int32_t dev, int32_t reg, const char* kind, const std::string& why) {
  static TKeyedLogLimiter log;
  log.Log(std::to_string(tag) + kind, "Запись Modbus отброшена (" + DescribeWrite(tag, dev, reg) + "): " + why);
}

// At most one line a period for each device and reason, counting the writes it stands for.
class TWriteLog {
 public:
  void Log(int32_t dev, const char* kind, const std::string& why, const std::string& line, long count) {
    const std::string key = std::to_string(dev) + kind + why;
    long more = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = keys_.find(key);
      Entry& e = it != keys_.end() ? it->second : keys_.size() < kMaxKeys ? keys_[key] : rest_;
      const auto now = std::chrono::steady_clock::now();
      const auto period = std::chrono::milliseconds(Polling_timings().writeLogPeriodMs);
      if (e.any && now - e.last < period) {
        e.held += count;
        return;
      }
      more = e.held + count - 1;
      e.any = true;
      e.last = now;
      e.held = 0;
    }
    LogService(line + (more > 0 ? " (и ещё " + std::to_string(more) + ")" : std::string()));
  }

 private:
  struct Entry {
    bool any = false;
    std::chrono::steady_clock::time_point last;
    long held = 0;
  };
  static constexpr size_t kMaxKeys = 1024;
  std::mutex m_;
  std::map<std::string, Entry> keys_;
  Entry rest_;
};

TWriteLog& WriteLog() {
  static TWriteLog log;
  return log;
}

void LogDropped(int32_t tag, int32_t dev, int32_t reg, const std::string& why) { LogWriteDropped(tag, dev, reg, why); }

}  // namespace

std::string DescribeWrite(int32_t tag, int32_t dev, int32_t reg) {
  std::string s = "тэг ";
  s += (tag >= 1 && tag <= kolTXT) ? Tx[tag].perem : std::to_string(tag);
  s += ", устройство ";
  s += (dev >= 1 && dev <= Kol_ModBus_dev && dev <= kMaxModBusDev) ? ModBus_dev[dev].Name : std::to_string(dev);
  s += ", регистр " + std::to_string(reg);
  return s;
}

void LogWriteFailed(int32_t tag, int32_t dev, int32_t reg, const std::string& why) {
  WriteLog().Log(dev, "\nF\n", why, "Запись Modbus не выполнена (" + DescribeWrite(tag, dev, reg) + "): " + why, 1);
}

void LogWriteDropped(int32_t tag, int32_t dev, int32_t reg, const std::string& why, long count) {
  WriteLog().Log(dev, "\nD\n", why, "Запись Modbus отброшена (" + DescribeWrite(tag, dev, reg) + "): " + why, count);
}

const char* DataTypeLabel(int32_t type4) {
  static const char* const kLabels[] = {"UINT16", "INT16", "UINT32", "INT32", "16O", "FLOAT32"};
  return type4 >= 0 && type4 <= 5 ? kLabels[type4] : "?";
}

double RoundHalfEven(double v) {
  // nearbyint rounds in the default mode, to nearest with halves to the even neighbour.
  return std::nearbyint(v);
}

bool ValueFitsType(int32_t type4, double value) {
  if (!std::isfinite(value)) return false;
  if (type4 == 5) return std::fabs(value) <= 3.4028234663852886e38;
  const double n = RoundHalfEven(value);
  switch (type4) {
    case 0: return n >= 0 && n <= 65535;
    case 1: return n >= -32768 && n <= 32767;
    case 2: return n >= 0 && n <= 4294967295.0;
    case 3: return n >= -2147483648.0 && n <= 2147483647.0;
    case 4: return n >= -32768 && n <= 32767;
    default: return false;
  }
}

int Write_To_MB(int nomer_tx, const std::string& value) {
  const int32_t i = nomer_tx;
  if (i < 1 || i > kolTXT) return 0;
  if (value == "??" || value == "???") return 0;
  const std::string text = value == "True" ? "1" : value == "False" ? "0" : value;
  const Tx2& t = Tx[i];
  const int32_t dev = t.ModBus_dev_Nomer;
  const int32_t kind = t.ModBus_REG_Type_0134;
  const int32_t reg = t.ModBus_Nomer_REG;
  if (dev <= 0) {
    LogDropped(i, dev, reg, "тэг не привязан к регистру");
    return 0;
  }
  double v = 0;
  if (!platform::TryTextToFloat(text, v) || !std::isfinite(v)) {
    LogRefused(i, dev, reg, "nan", "значение " + ValueForLog(reg, text) + " не число");
    return 0;
  }
  if (dev > Kol_ModBus_dev || !DeviceServed(dev)) {
    LogDropped(i, dev, reg, "устройство не опрашивается ни одним потоком");
    return 0;
  }
  // A prepared frame replaces the plain write when the one matching the value exists.
  const bool frame = (!t.Data_for_On.empty() && v != 0) || (!t.Data_for_Off.empty() && v == 0);
  const int32_t bit = t.Nomer_bit_in_5xxx;
  if (!frame) {
    if (kind == 5) {
      if (bit < 1 || bit > 16) {
        LogDropped(i, dev, reg, "номер бита " + std::to_string(bit) + " вне 1..16");
        return 0;
      }
    } else if (kind == 3 || kind == 4) {
      if (t.ModBus_Type_Reg4XXXX < 0 || t.ModBus_Type_Reg4XXXX > 5) {
        LogDropped(i, dev, reg, "тип данных " + std::to_string(t.ModBus_Type_Reg4XXXX) + " не записывается");
        return 0;
      }
      if (!ValueFitsType(t.ModBus_Type_Reg4XXXX, v)) {
        LogRefused(i, dev, reg, "range",
                   "значение " + ValueForLog(reg, text) + " вне диапазона " + DataTypeLabel(t.ModBus_Type_Reg4XXXX));
        return 0;
      }
    } else if (kind != 0) {
      LogDropped(i, dev, reg, "регистр этого вида не записывается");
      return 0;
    }
  }

  TBuferWrite e;
  e.Nomer_dev_WRITE = dev;
  e.Nomer_tx_WRITE = i;
  e.Type_REG_WRITE = kind;
  e.NOMER_REG_WRITE = reg;
  e.nomer_Group_of_REG = t.ModBus_Nomer_group_of_REG;
  e.Type_REG_4XXXX_WRITE = t.ModBus_Type_Reg4XXXX;
  e.VALUE_TO_WRITE = v;
  e.Rasp_Word_r = TagWordOrder(i);
  if (frame) {
    e.Data_for_On_WRITE_buff = t.Data_for_On;
    e.Data_for_Off_WRITE_buff = t.Data_for_Off;
  }
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(Write_slot_lock);
    const bool slotFree = Nomer_dev_WRITE.load() == 0;
    if (!slotFree && Kol_BuferWrite.load() >= kMaxBuferWrite) {
      queued = true;  // dropped below, outside the lock
    } else {
      if (kind == 5 && bit >= 1 && bit <= 16) {
        // The whole register goes as one 16-bit word built on the cached word; every tag bound
        // to a bit of the same register sees the new word, so the next bit write keeps it.
        const int32_t mask = 1 << (16 - bit);
        const int32_t old = t.Val_uint16.load();
        const int32_t word = v != 0 ? ((old | mask) & 0xFFFF) : (old & ~mask & 0xFFFF);
        for (int k = 1; k <= kolTXT; ++k) {
          Tx2& o = Tx[k];
          if (o.ModBus_dev_Nomer == dev && o.ModBus_REG_Type_0134 == 5 && o.ModBus_Nomer_REG == reg)
            o.Val_uint16.store(word);
        }
        Tx[i].Val_uint16.store(word);
        e.Type_REG_WRITE = 4;
        e.Type_REG_4XXXX_WRITE = 0;
        e.Rasp_Word_r = 0;
        if (!frame) e.VALUE_TO_WRITE = word;
      }
      if (slotFree) {
        FillSlot(e);
      } else {
        const int32_t n = Kol_BuferWrite.load() + 1;
        e.queued_at = std::chrono::steady_clock::now();
        BuferWrite[n] = std::move(e);
        Kol_BuferWrite.store(n);
      }
      return 0;
    }
  }
  if (queued) LogDropped(i, dev, reg, "очередь записи заполнена (" + std::to_string(kMaxBuferWrite) + ")");
  return 0;
}

void M_Timer_BuferTimer() {
  struct Drop {
    int32_t tag, dev, reg;
    std::string why;
  };
  std::vector<Drop> drops;
  const auto maxAge = std::chrono::milliseconds(Polling_timings().maxQueuedWriteAgeMs);
  int stale = 0;
  std::optional<Drop> staleFirst;
  {
    std::lock_guard<std::mutex> g(Write_slot_lock);
    const int32_t cur = Nomer_dev_WRITE.load();
    if (cur != 0 && !DeviceServed(cur)) {
      // Its polling thread has ended: the write would block every other write.
      drops.push_back({Nomer_tx_WRITE, cur, NOMER_REG_WRITE, "поток опроса устройства завершён"});
      Data_for_On_WRITE.clear();
      Data_for_Off_WRITE.clear();
      Nomer_dev_WRITE.store(0);
    }
    if (Start_opros.load() && Nomer_dev_WRITE.load() == 0) {
      while (Kol_BuferWrite.load() > 0) {
        const int32_t n = Kol_BuferWrite.load();
        TBuferWrite e = std::move(BuferWrite[1]);
        for (int32_t k = 1; k < n; ++k) BuferWrite[k] = std::move(BuferWrite[k + 1]);
        BuferWrite[n] = TBuferWrite{};
        Kol_BuferWrite.store(n - 1);
        if (!DeviceServed(e.Nomer_dev_WRITE)) {
          drops.push_back({e.Nomer_tx_WRITE, e.Nomer_dev_WRITE, e.NOMER_REG_WRITE,
                           "устройство не опрашивается ни одним потоком"});
          continue;
        }
        // A command that waited this long (a silent device) would reach it out of date.
        if (std::chrono::steady_clock::now() - e.queued_at > maxAge) {
          ++stale;
          if (!staleFirst) staleFirst = Drop{e.Nomer_tx_WRITE, e.Nomer_dev_WRITE, e.NOMER_REG_WRITE, ""};
          continue;
        }
        FillSlot(e);
        break;
      }
    }
  }
  for (const Drop& d : drops) LogDropped(d.tag, d.dev, d.reg, d.why);
  // One line a minute however many commands a silent device left behind.
  if (stale > 0)
    LogWriteDropped(staleFirst->tag, staleFirst->dev, staleFirst->reg,
                    "ждала в очереди дольше " + std::to_string(maxAge.count() / 1000) + " с", stale);
}

bool TakeWriteSlot(TPendingWrite& w) {
  std::lock_guard<std::mutex> g(Write_slot_lock);
  const int32_t dev = Nomer_dev_WRITE.load();
  if (dev == 0) return false;
  w.seq = Write_slot_seq;
  w.dev = dev;
  w.tag = Nomer_tx_WRITE;
  w.type = Type_REG_WRITE;
  w.reg = NOMER_REG_WRITE;
  w.type4 = Type_REG_4XXXX_WRITE;
  w.value = VALUE_TO_WRITE;
  w.wordOrder = Rasp_WORD_To_WRITE;
  w.on = Data_for_On_WRITE;
  w.off = Data_for_Off_WRITE;
  return true;
}

bool FreeWriteSlot(uint64_t seq) {
  std::lock_guard<std::mutex> g(Write_slot_lock);
  if (Write_slot_seq != seq || Nomer_dev_WRITE.load() == 0) return false;
  Data_for_On_WRITE.clear();
  Data_for_Off_WRITE.clear();
  Nomer_dev_WRITE.store(0);
  return true;
}

void DropWriteSlot(const TPendingWrite& w, const std::string& why) {
  if (FreeWriteSlot(w.seq)) LogDropped(w.tag, w.dev, w.reg, why);
}

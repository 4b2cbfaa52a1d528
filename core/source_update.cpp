// The source update (values from sources into the tag table) and the write request (values
// from consumers back to the sources), with the settings-file sink of kind-20 tags.
#include "core/engine.h"

#include <optional>
#include <stdexcept>

#include "core/arrays_vars.h"
#include "core/engine_internal.h"
#include "core/hand_offs.h"
#include "core/service_log.h"
#include "core/tag_lookup.h"
#include "platform/file_io.h"
#include "platform/ini_file.h"
#include "platform/number_text.h"

std::mutex ini_file_lock;

namespace {

thread_local int t_nesting = 0;     // source updates and write requests running on this thread
thread_local int32_t t_heldTag = 0;  // the tag whose lock this thread holds, 0 for none

struct NestingGuard {
  NestingGuard() { ++t_nesting; }
  ~NestingGuard() { --t_nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// Holds tag i's lock for kinds 1, 23 and 124 and keeps the thread's bookkeeping.
class TagLock {
 public:
  explicit TagLock(int32_t i) : m_(&Tx[i].section_tx) {
    m_->lock();
    prev_ = t_heldTag;
    t_heldTag = i;
  }
  ~TagLock() { Release(); }
  void Release() {
    if (!m_) return;
    t_heldTag = prev_;
    m_->unlock();
    m_ = nullptr;
  }
  TagLock(const TagLock&) = delete;
  TagLock& operator=(const TagLock&) = delete;

 private:
  std::recursive_mutex* m_;
  int32_t prev_ = 0;
};

TServiceLogLimiter g_nestingLog;
TServiceLogLimiter g_twoLocksLog;

bool Takes_tag_lock(uint8_t kind) { return kind == 1 || kind == 23 || kind == 124; }

// The text a source's value is stored as when it is not the value itself: "True" and "False"
// as "1" and "0", a text with "E-" after its first character (a number in exponent form with
// a negative exponent) as "0". Null when the value is stored as it is.
const char* Source_text_replacement(const std::string& v) {
  if (v.size() == 4 && v == "True") return "1";
  if (v.size() == 5 && v == "False") return "0";
  // Most texts hold no 'E' at all.
  const size_t e = v.find('E', 1);
  if (e != std::string::npos && v.find("E-", e) != std::string::npos) return "0";
  return nullptr;
}

std::string Normalised_source_text(const std::string& v) {
  const char* r = Source_text_replacement(v);
  return r ? std::string(r) : v;
}

}  // namespace

int Tag_locks_held_by_this_thread() { return t_heldTag != 0 ? 1 : 0; }

namespace {

// The source update; `number`, when given, is what `New_Value` reads as.
void Source_update(const std::string& nameper, int32_t Noperem, const std::string& New_Value,
                   const TValueNumber* number, TSourceSteady& steady) {
  steady.valid = false;
  const int32_t i = Noperem;
  if (i < 1 || i > kolTXT || i > kMaxTags) return;
  Tx2& t = Tx[i];
  if (!Is_tag_name(t, nameper)) return;
  NestingGuard nesting;

  const bool lockIt = Takes_tag_lock(t.slot);
  if (lockIt && t_heldTag != 0 && t_heldTag != i) {
    // Taking a second tag lock could deadlock against a thread doing the reverse: the text is
    // stored and the pipeline is left to the next delivery.
    t.Text = Normalised_source_text(New_Value);
    g_twoLocksLog.Log("Обновление тэга " + nameper + " под блокировкой другого тэга отложено");
    return;
  }

  const char* replacement = Source_text_replacement(New_Value);
  const std::string stored = replacement ? std::string(replacement) : New_Value;
  // A replaced text is "1" or "0": its number is no longer the one the source brought.
  TValueNumber replaced;
  if (replacement && number) {
    replaced = {replacement[0] == '1' ? 1.0 : 0.0, true, true};
    number = &replaced;
  }
  // An unchanged text whose change has passed (a steady polled value, the common case) needs
  // neither the tag's lock nor a store: the locked path would end at its first test. A tag
  // without a lock of its own stores its text in the same step as the test.
  uint64_t textStamp = 0, passedStamp = 0;
  const bool textSame = lockIt ? t.Text.equals(stored, textStamp) : !t.Text.assign(stored, &textStamp);
  if (textSame && txmd[i].equals(stored, passedStamp)) {
    steady = {textStamp, passedStamp, true};
    return;
  }
  TIzmenLate late;
  {
    std::optional<TagLock> lock;
    if (lockIt) {
      lock.emplace(i);
      t.Text.assign(stored);
    }
    const std::string passed = txmd[i].get();
    if (passed == stored) return;
    Izmen_perem_locked(nameper, i, stored, number, passed, t.Script, late);
    // What the change test saw is what passed (a run that ended there saw txmd[i] itself).
    if (late.due) txmd[i] = std::move(late.shown);
  }
  if (t_nesting > kMaxNestedSourceUpdates) {
    // A script that keeps feeding tags whose scripts feed it back stops here: the value has
    // passed the pipeline, but the tag's script does not run again.
    g_nestingLog.Log("Превышена глубина вложенных обновлений тэгов: " + nameper);
    return;
  }
  Izmen_perem_late(late);
}

}  // namespace

void Set_New_Value_to_perem(const std::string& nameper, int32_t Noperem, const std::string& New_Value) {
  TSourceSteady unused;
  Source_update(nameper, Noperem, New_Value, nullptr, unused);
}

bool Source_still_steady(int32_t i, const TSourceSteady& steady) {
  if (!steady.valid || i < 1 || i > kolTXT || i > kMaxTags) return false;
  return Tx[i].Text.stamp() == steady.text && txmd[i].stamp() == steady.passed;
}

void Set_New_Value_to_perem(const std::string& nameper, int32_t Noperem, const std::string& New_Value,
                            const TValueNumber& number, TSourceSteady& steady) {
  Source_update(nameper, Noperem, New_Value, &number, steady);
}

void SetNewValueToPerem(const std::string& nameper, const std::string& NewVal) {
  try {
    const int32_t i = Find_nomer_Perem(nameper);
    if (i < 1 || i > kolTXT) return;
    NestingGuard nesting;
    Tx2& t = Tx[i];
    const uint8_t kind = t.slot;
    if (kind != 14 && kind != 123 && kind != 124) t.Text = NewVal;
    switch (kind) {
      case 1: {
        TIzmenLate late;
        // An operator's or a client's text: read once, where it enters.
        Izmen_perem_locked(t.perem, i, t.Text.get(), nullptr, txmd[i].get(), t.Script, late);
        if (t_nesting <= kMaxNestedSourceUpdates) Izmen_perem_late(late);
        break;
      }
      case 20: Set_New_Value_to_INI_FILE(t.perem, t.Text.get()); break;
      case 123:
        if (Engine_sinks.write_mb) Engine_sinks.write_mb(i, NewVal);
        break;
      case 124:
        if (Engine_sinks.write_ua_cli) Engine_sinks.write_ua_cli(i, NewVal);
        break;
      default: break;
    }
  } catch (const std::exception& e) {
    LogService(std::string("Ошибка SetNewValueToPerem ") + e.what());
  } catch (...) {
    LogService("Ошибка SetNewValueToPerem ");
  }
}

void Set_New_Value_to_INI_FILE(const std::string& nameper, const std::string& New_Value) {
  if (nameper.empty()) return;
  for (int32_t k = 1; k <= kolTXT; ++k) {
    const Tx2& t = Tx[k];
    if (t.slot != 20 || t.perem.empty() || t.perem != nameper) continue;
    double v;
    if (platform::TryTextToFloat(New_Value, v) && v != -12345.0) {
    } else if (New_Value == "True") {
      v = 1;
    } else if (New_Value == "False") {
      v = 0;
    } else {
      continue;
    }
    // The settings file must stay inside the application directory.
    if (!platform::IsSafeRelativePath(t.AppName)) throw std::runtime_error("Недопустимый путь файла: " + t.AppName);
    const std::string path = Application_path + "/" + t.AppName;
    // One writer at a time, and each write replaces the file whole (temporary + rename).
    std::lock_guard<std::mutex> g(ini_file_lock);
    platform::IniFile ini;
    ini.LoadFromFile(path);
    ini.WriteString(t.TopicName, t.ItemName, platform::FloatToText(v));
    ini.SaveToFile(path);
  }
}

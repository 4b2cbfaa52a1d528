// Tag lookup by name: the special names, then the first tag of that name through an index
// built once after loading.
#include "core/tag_lookup.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/arrays_vars.h"
#include "platform/number_text.h"

namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Name -> index of its first tag, for the table as it stood with `count` tags.
struct TagIndex {
  int32_t count = 0;
  std::unordered_map<std::string, int32_t, NameHash, std::equal_to<>> first;
};

// Readers take the current index without a lock. Indexes are never freed while the process
// runs: a reader may still hold an older one (the loader builds one; tests a few).
std::atomic<const TagIndex*> g_index{nullptr};
std::mutex g_rebuildMutex;
std::vector<std::unique_ptr<TagIndex>> g_allIndexes;

int32_t ScanForName(std::string_view name, int32_t n) {
  for (int32_t i = 1; i <= n; ++i)
    if (Tx[i].perem == name) return i;
  return 0;
}

enum class Special { None, Always, New, Old };

Special SpecialName(std::string_view n) {
  if (n == "Всегда" || n == "всегда") return Special::Always;
  if (n == "Value" || n == "value" || n == "Текущая_переменная" || n == "текущая_переменная")
    return Special::New;
  if (n == "Value_Old" || n == "value_old" || n == "Тек_пер_стар_зн-е" || n == "тек_пер_стар_зн-е")
    return Special::Old;
  return Special::None;
}

}  // namespace

void Rebuild_tag_index() {
  auto ix = std::make_unique<TagIndex>();
  int32_t n = kolTXT;
  if (n > kMaxTags) n = kMaxTags;
  ix->count = n;
  ix->first.reserve(static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; ++i) ix->first.emplace(Tx[i].perem, i);  // keeps the first
  std::lock_guard<std::mutex> g(g_rebuildMutex);
  g_index.store(ix.get(), std::memory_order_release);
  g_allIndexes.push_back(std::move(ix));
}

int32_t Find_nomer_Perem(std::string_view name) {
  int32_t n = kolTXT;
  if (n > kMaxTags) n = kMaxTags;
  const TagIndex* ix = g_index.load(std::memory_order_acquire);
  if (ix && ix->count == n) {
    auto it = ix->first.find(name);
    if (it == ix->first.end()) return 0;
    if (Tx[it->second].perem == name) return it->second;
    // Names changed since the index was built: the table decides.
  }
  return ScanForName(name, n);
}

TFind_Val Find_value(std::string_view name) {
  double number;
  bool numeric;
  return Find_value(name, number, numeric);
}

TFind_Val Find_value(std::string_view name, double& number, bool& numeric) {
  TFind_Val r;
  numeric = false;
  switch (SpecialName(name)) {
    case Special::Always:
      r.value = "1";
      return r;
    case Special::New: {
      std::lock_guard<std::mutex> g(Izmen_Val_lock);
      r.value = Izmen_Val_New;
      return r;
    }
    case Special::Old: {
      std::lock_guard<std::mutex> g(Izmen_Val_lock);
      r.value = Izmen_Val_Old;
      return r;
    }
    case Special::None:
      break;
  }
  int32_t i = Find_nomer_Perem(name);
  if (i == 0) {
    r.flag = 1;
    return r;
  }
  // A copy of the text, mapped for formulas and scripts; the stored text stays as it is.
  std::string t = Tx[i].Text.get();
  if (t == "True")
    t = "1";
  else if (t == "False")
    t = "0";
  else if (t.empty() || t == "??" || t == "???")
    t = "NULL";
  numeric = platform::TryTextToFloat(t, number);
  r.flag = (!numeric || number == -12345.0) ? 1 : 0;
  r.value = std::move(t);
  r.Nomer_Perem = i;
  return r;
}

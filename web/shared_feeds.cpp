#include "web/shared_feeds.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/arrays_vars.h"
#include "core/history.h"
#include "core/project_records.h"
#include "platform/json_text.h"
#include "platform/number_text.h"
#include "platform/string_list.h"
#include "web/alarm_feed.h"
#include "web/http_text.h"
#include "web/mimic_feeds.h"
#include "web/schemes.h"

TSharedFeedTiming Shared_feed_timing;

namespace {

using Clock = std::chrono::steady_clock;
using Body = std::shared_ptr<const TSharedBody>;

Body Share(std::string text) { return std::make_shared<const TSharedBody>(std::move(text)); }

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kValHead = "{\n    \"val\":{\n";

// Pieces kept back to back in one buffer, piece i (1-based) at [end[i-1], end[i]).
struct TPieces {
  std::string bytes;
  std::vector<uint32_t> end{0};
  std::string_view operator[](size_t i) const { return {bytes.data() + end[i - 1], end[i] - end[i - 1]}; }
  void Close() { end.push_back(static_cast<uint32_t>(bytes.size())); }
};

// The names of one tag table, escaped once: `        "name": "` per tag.
struct TNames {
  int32_t count = 0;
  std::vector<std::string> raw;  // perem of tags 1..count (entry 0 unused)
  TPieces prefix;
  // Tags by name, in table order; made on the first "getval" of this table.
  mutable std::once_flag byNameOnce;
  mutable std::unordered_map<std::string_view, std::vector<int32_t>> byName;
};

// One reading of every value text: the feed values escaped, back to back.
struct TSnapshot {
  std::shared_ptr<const TNames> names;
  std::vector<uint64_t> stamps;  // stamp of each text as read
  TPieces values;
  std::vector<uint8_t> number;   // the feed value is a JSON number
  // When the reading began (steady clock, ns); moved on when a later reading found no change.
  std::atomic<int64_t> taken{0};
  uint64_t seq = 0;              // bodies name the reading they were built from by this
};

std::atomic<uint64_t> g_seq{0};

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::mutex g_currentLock;  // leaf: guards g_current
std::shared_ptr<TSnapshot> g_current;
std::mutex g_buildLock;    // one reader of the tag table at a time; taken before g_currentLock

bool NamesCurrent(const TNames& n, int32_t count) {
  if (n.count != count) return false;
  for (int32_t i = 1; i <= count; ++i)
    if (n.raw[static_cast<size_t>(i)] != Tx[static_cast<size_t>(i)].perem) return false;
  return true;
}

std::shared_ptr<const TNames> ReadNames(int32_t count) {
  auto n = std::make_shared<TNames>();
  n->count = count;
  n->raw.resize(static_cast<size_t>(count) + 1);
  n->prefix.bytes.reserve(static_cast<size_t>(count) * 32);
  n->prefix.end.reserve(static_cast<size_t>(count) + 1);
  for (int32_t i = 1; i <= count; ++i) {
    const std::string& name = Tx[static_cast<size_t>(i)].perem;
    n->raw[static_cast<size_t>(i)] = name;
    n->prefix.bytes += "        \"";
    platform::AppendJsonEscaped(n->prefix.bytes, name);
    n->prefix.bytes += "\": \"";
    n->prefix.Close();
  }
  return n;
}

// A new reading from the previous one: only the texts whose stamp moved are read again (under
// their own lock); null when nothing differs from `old`.
std::shared_ptr<TSnapshot> ReadValues(const std::shared_ptr<TSnapshot>& old, Clock::time_point now) {
  const int32_t count = std::max(kolTXT, 0);
  std::shared_ptr<const TNames> names = old ? old->names : nullptr;
  if (!names || !NamesCurrent(*names, count)) names = ReadNames(count);
  const size_t kept = old ? std::min<size_t>(old->stamps.size(), static_cast<size_t>(count) + 1) : 1;
  bool same = old && names == old->names;
  if (same) {
    for (size_t i = 1; i < kept && same; ++i) same = Tx[i].Text.stamp() == old->stamps[i];
  }
  if (same) return nullptr;
  auto s = std::make_shared<TSnapshot>();
  s->names = std::move(names);
  s->taken.store(Ns(now), std::memory_order_relaxed);
  s->seq = ++g_seq;
  s->stamps.assign(static_cast<size_t>(count) + 1, 0);
  s->number.assign(static_cast<size_t>(count) + 1, 0);
  s->values.bytes.reserve(old ? old->values.bytes.size() + 64 : static_cast<size_t>(count) * 8);
  s->values.end.reserve(static_cast<size_t>(count) + 1);
  for (size_t i = 1; i <= static_cast<size_t>(count); ++i) {
    const uint64_t stamp = Tx[i].Text.stamp();
    if (i < kept && stamp == old->stamps[i]) {
      s->stamps[i] = stamp;
      s->number[i] = old->number[i];
      s->values.bytes.append(old->values[i]);
    } else {
      const std::string text = Tx[i].Text.get(s->stamps[i]);
      const size_t from = s->values.bytes.size();
      AppendFeedValueEscaped(s->values.bytes, text);
      s->number[i] = platform::IsJsonNumber(std::string_view(s->values.bytes).substr(from));
    }
    s->values.Close();
  }
  return s;
}

// How long ago the reading began; "forever" for none or one of another table.
Clock::duration Age(const std::shared_ptr<TSnapshot>& s, Clock::time_point now) {
  if (!s || s->names->count != std::max(kolTXT, 0)) return Clock::duration::max();
  return now - Clock::time_point(std::chrono::nanoseconds(s->taken.load(std::memory_order_acquire)));
}

std::shared_ptr<TSnapshot> Published() {
  std::lock_guard<std::mutex> g(g_currentLock);
  return g_current;
}

// The current reading, never older than the timing allows. Past three quarters of the age one
// request reads the texts again while the others keep the reading they have (still within the
// age); past the age every request waits for the new reading.
std::shared_ptr<const TSnapshot> Current() {
  const Clock::time_point now = Clock::now();
  const Clock::duration maxAge = Shared_feed_timing.MaxAge;
  std::shared_ptr<TSnapshot> old = Published();
  Clock::duration age = Age(old, now);
  if (age < maxAge * 3 / 4) return old;
  std::unique_lock<std::mutex> b(g_buildLock, std::defer_lock);
  if (age < maxAge) {
    if (!b.try_lock()) return old;
  } else {
    b.lock();
  }
  old = Published();
  age = Age(old, now);
  if (age < maxAge * 3 / 4) return old;  // read by another request meanwhile
  const Clock::time_point start = Clock::now();
  std::shared_ptr<TSnapshot> s = ReadValues(old, start);
  if (!s) {
    old->taken.store(Ns(start), std::memory_order_release);  // nothing changed: its bodies stay
    return old;
  }
  std::lock_guard<std::mutex> g(g_currentLock);
  g_current = s;
  return s;
}

// A body built from one reading (and one scheme or alarm list), kept until it is asked for
// from another. While one request builds the new body, the others are given the previous one
// as long as the reading it was built from is within the age. A request that holds an older
// reading than the body's is given the body: it is newer, and building the old one again
// would put it in the newer one's place.
struct TBodySlot {
  std::mutex build;  // one builder at a time; taken before `m`
  std::mutex m;      // leaf: guards the fields below
  uint64_t seq = 0;
  std::shared_ptr<const void> key;
  Body body;
  int64_t taken = 0;  // when the body's reading began (ns)

  // `readAt`: when the source reading began; 0 when the previous body must never stand in.
  template <class Build>
  Body Get(uint64_t source, std::shared_ptr<const void> extra, int64_t readAt, Build&& make) {
    Body previous;
    int64_t previousTaken = 0;
    {
      std::lock_guard<std::mutex> g(m);
      if (body && seq >= source && key == extra) return body;
      if (key == extra) previous = body, previousTaken = taken;
    }
    std::unique_lock<std::mutex> b(build, std::try_to_lock);
    if (!b.owns_lock()) {
      if (previous && readAt != 0 &&
          Ns(Clock::now()) - previousTaken < std::chrono::nanoseconds(Shared_feed_timing.MaxAge).count())
        return previous;
      b.lock();
    }
    {
      std::lock_guard<std::mutex> g(m);
      if (body && seq >= source && key == extra) return body;  // built meanwhile
    }
    previous.reset();
    Body made = make();
    std::lock_guard<std::mutex> g(m);
    body = made;
    seq = source;
    key = std::move(extra);
    taken = readAt;
    return made;
  }
};

int64_t ReadAt(const TSnapshot& s) { return s.taken.load(std::memory_order_acquire); }

// The frame of the scheme feed and the feed of all tags over `n` tags, the j-th (1-based)
// being tag index(j).
template <class Index>
Body ValFrame(const TSnapshot& s, size_t n, Index&& index) {
  const TNames& names = *s.names;
  size_t size = kBom.size() + kValHead.size() + 16;
  for (size_t j = 1; j <= n; ++j) {
    const size_t i = index(j);
    size += names.prefix[i].size() + s.values[i].size() + 3;
  }
  std::string out;
  out.reserve(size);
  out.append(kBom).append(kValHead);
  for (size_t j = 1; j <= n; ++j) {
    const size_t i = index(j);
    if (j != 1) out.append(",\n");
    out.append(names.prefix[i]).append(s.values[i]).push_back('"');
  }
  out.append(n > 0 ? "\n        }\n}\n" : "        }\n}\n");
  return Share(std::move(out));
}

Body AllTags(const std::shared_ptr<const TSnapshot>& s) {
  static TBodySlot slot;
  return slot.Get(s->seq, nullptr, ReadAt(*s), [&] {
    return ValFrame(*s, static_cast<size_t>(s->names->count), [](size_t j) { return j; });
  });
}

// The tags a scheme's feed shows, in its order (entry 0 unused); null when one lies outside a
// table of `count` tags.
std::shared_ptr<const std::vector<int32_t>> SchemeTags(const TPreparedScheme* p, int32_t count) {
  static const std::vector<int32_t> kNone{0};
  const std::vector<int32_t>& tags = p ? p->tx_a : kNone;
  const size_t n = p ? static_cast<size_t>(std::max(p->Kol_tx_a, 0)) : 0;
  if (n >= tags.size()) return nullptr;
  auto shown = std::make_shared<std::vector<int32_t>>(1, 0);
  shown->reserve(n + 1);
  for (size_t j = 1; j <= n; ++j) {
    const int32_t i = tags[j];
    if (i < 1 || i > kMaxTags) continue;
    if (i > count) return nullptr;
    shown->push_back(i);
  }
  return shown;
}

// A scheme's kept body, and its tags as last worked out for a prepared form and a table size.
struct TSchemeSlot {
  TBodySlot body;
  std::mutex m;  // leaf: guards the fields below
  std::shared_ptr<const TPreparedScheme> scheme;
  int32_t count = -1;
  std::shared_ptr<const std::vector<int32_t>> shown;
};

Body Scheme(const std::shared_ptr<const TSnapshot>& s, int32_t k) {
  std::shared_ptr<const TPreparedScheme> p = Prepared_scheme(k);
  static std::mutex slotsLock;  // leaf: guards the map, not the slots
  static std::map<int32_t, TSchemeSlot> slots;
  TSchemeSlot* slot;
  {
    std::lock_guard<std::mutex> g(slotsLock);
    slot = &slots[k];
  }
  std::shared_ptr<const std::vector<int32_t>> shown;
  {
    std::lock_guard<std::mutex> g(slot->m);
    if (slot->count != s->names->count || slot->scheme != p) {
      slot->shown = SchemeTags(p.get(), s->names->count);
      slot->scheme = p;
      slot->count = s->names->count;
    }
    shown = slot->shown;
  }
  if (!shown) return nullptr;  // a scheme of another tag table: built per request
  return slot->body.Get(s->seq, p, ReadAt(*s), [&] {
    const std::vector<int32_t>& tags = *shown;
    return ValFrame(*s, tags.size() - 1, [&](size_t j) { return static_cast<size_t>(tags[j]); });
  });
}

// "getval": the tags the query names, in table order, each as often as it is asked.
Body Values(const std::shared_ptr<const TSnapshot>& s, const std::string& query) {
  const TNames& n = *s->names;
  platform::StringList items;
  Get_array_from_str_arr_PHP("getval", query, "val", items);
  std::call_once(n.byNameOnce, [&] {
    n.byName.reserve(static_cast<size_t>(n.count));
    for (int32_t i = 1; i <= n.count; ++i) n.byName[n.raw[static_cast<size_t>(i)]].push_back(i);
  });
  std::unordered_map<std::string_view, int> asked;
  for (const std::string& item : items) ++asked[item];
  std::vector<std::pair<int32_t, int>> lines;
  for (const auto& [name, times] : asked) {
    auto it = n.byName.find(name);
    if (it == n.byName.end()) continue;
    for (int32_t i : it->second) lines.emplace_back(i, times);
  }
  std::sort(lines.begin(), lines.end());
  std::string body;
  std::string* out = &body;
  out->append(kBom).append(kValHead);
  bool first = true;
  for (const auto& [i, times] : lines) {
    const size_t t = static_cast<size_t>(i);
    std::string_view prefix = n.prefix[t];
    prefix.remove_suffix(1);  // the value's opening quote
    for (int c = 0; c < times; ++c) {
      if (!first) out->append(",\n");
      first = false;
      out->append(prefix);
      if (s->number[t]) {
        out->append(s->values[t]);
      } else {
        out->push_back('"');
        out->append(s->values[t]).push_back('"');
      }
    }
  }
  out->append(first ? "        }\n}\n" : "\n        }\n}\n");
  return Share(std::move(body));
}

Body CachedValues(const std::shared_ptr<const TSnapshot>& s, const std::string& query) {
  // The bodies of the queries last asked; a flood of different queries only refills it.
  constexpr size_t kQueries = 64;
  static std::mutex lock;  // leaf
  static std::map<std::string, std::pair<uint64_t, Body>> bodies;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = bodies.find(query);
    if (it != bodies.end() && it->second.first == s->seq) return it->second.second;
  }
  Body b = Values(s, query);
  std::lock_guard<std::mutex> g(lock);
  if (bodies.size() >= kQueries && !bodies.count(query)) bodies.clear();
  bodies[query] = {s->seq, b};
  return b;
}

Body Archived(const std::shared_ptr<const TSnapshot>& s) {
  static TBodySlot slot;
  return slot.Get(s->seq, nullptr, ReadAt(*s), [&] {
    platform::StringList lines;
    Ask_json_perems("perem", "", lines);
    return Share(web::TextReplyBody(platform::JoinLines(lines)));
  });
}

Body Alarms() {
  std::shared_ptr<const platform::StringList> list = Get_Json_Alarms_Stringlist();
  if (!list) return nullptr;
  static TBodySlot slot;
  return slot.Get(0, list, 0, [&] {
    return Share(web::TextReplyBody(platform::JoinLines(*list)));
  });
}

}  // namespace

std::shared_ptr<const TSharedBody> Shared_feed_body(const std::string& feed, const std::string& query) {
  int32_t k = 0;
  if (!platform::TryTextToInt(feed, k)) k = 0;
  if (k >= 1 && k <= Kol_List_schemes && k < static_cast<int32_t>(List_schemes.size()))
    return Scheme(Current(), k);
  if (feed == "all" || feed == "/" || feed == "\\") return AllTags(Current());
  if (feed == "getval") return CachedValues(Current(), query);
  if (feed == "perem") return Archived(Current());
  if (feed == "alarms") return Alarms();
  return nullptr;
}

/*
 * The feed functions read the shared tag table Tx, counted from 1, and write it as JSON. The feeds
 * of all tags and of one scheme go through ValFrameText straight into the reply string, while the
 * others add lines to a list. Tag values pass through SplitFeedValue, which cuts them to two
 * decimals in these feeds. The alarm feed only copies a list that was built elsewhere.
 */
#include "web/mimic_feeds.h"

#include <unordered_map>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/history.h"
#include "core/project_records.h"
#include "platform/number_text.h"
#include "platform/json_text.h"
#include "web/alarm_feed.h"
#include "web/http_text.h"
#include "web/schemes.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a decimal exponent ("E20", "e-5") that runs to the end of the text, else 0.
size_t ExponentAtEnd(std::string_view t, size_t from) {
  // Both sides of the 'E' must be plain digits, so a text that merely contains an 'e' after its
  // separator is not taken for a number. For "1.2345E-5" with from 2, the 'E' is at 6 and the
  // result is 3, the length of "E-5".
  size_t e = t.find_first_of("Ee", from);
  if (e == std::string_view::npos) return 0;
  size_t i = e + 1;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i >= t.size()) return 0;
  for (size_t k = i; k < t.size(); ++k)
    if (!IsDigit(t[k])) return 0;
  for (size_t k = from; k < e; ++k)
    if (!IsDigit(t[k])) return 0;
  return t.size() - e;
}

// The feed value of a text: the part kept before any exponent, and the exponent kept.
void SplitFeedValue(std::string_view text, int32_t n, std::string_view& head, std::string_view& tail) {
  head = text;
  tail = {};
  size_t p = text.find('.');
  // A ',' counts as the separator only when there is no '.': "1,234.567" is cut after the '.' and
  // gives "1,234.56".
  if (p == std::string_view::npos) p = text.find(',');
  if (p == std::string_view::npos) return;
  // A zero or negative n keeps no decimals, but the separator stays: "3.75" becomes "3.".
  const size_t keep = n > 0 ? static_cast<size_t>(n) : 0;
  // Byte offset after `keep` characters that follow the separator (UTF-8 characters count once).
  size_t cut = p + 1;
  for (size_t c = 0; c < keep && cut < text.size(); ++c) {
    // Steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut does not
    // split a UTF-8 character.
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  if (cut >= text.size()) return;
  // A number in exponent form keeps its exponent: only the mantissa's decimals are cut.
  if (size_t exp = ExponentAtEnd(text, p + 1)) {
    // With two decimals "1.2345E-5" gives head "1.23" and tail "E-5". In "1.2E-5" the cut at 4
    // already lies past the mantissa's end at 3, so the text stays whole.
    if (cut >= text.size() - exp) return;
    head = text.substr(0, cut);
    tail = text.substr(text.size() - exp);
    return;
  }
  head = text.substr(0, cut);
}

std::string FeedValue(size_t i) { return Format_tx_dot(Tx[i].Text.get(), 2); }

// The frame shared by the scheme feed and the feed of all tags, as text (each line ends in LF).
template <class ForEachTag>
void ValFrameText(std::string& out, ForEachTag&& forEach) {
  out += "{\n    \"val\":{\n";
  bool first = true;
  forEach([&](size_t i) {
    // The comma goes before each tag except the first, so a caller may leave tags out without a
    // stray comma appearing.
    out += first ? "        \"" : ",\n        \"";
    first = false;
    platform::AppendJsonEscaped(out, Tx[i].perem);
    out += "\": \"";
    AppendFeedValueEscaped(out, Tx[i].Text.get());
    out += '"';
  });
  // With no tag written the line after "val":{ is still open, so only the closing braces follow
  // and the object stays valid and empty.
  out += first ? "        }\n}\n" : "\n        }\n}\n";
}

}  // namespace

void AppendFeedValueEscaped(std::string& out, std::string_view text) {
  // The two views point into the text and are escaped straight into the reply, without the joined
  // string that Format_tx_dot builds.
  std::string_view head, tail;
  SplitFeedValue(text, 2, head, tail);
  platform::AppendJsonEscaped(out, head);
  platform::AppendJsonEscaped(out, tail);
}

std::string Format_tx_dot(const std::string& text, int32_t n) {
  std::string_view head, tail;
  SplitFeedValue(text, n, head, tail);
  std::string r(head);
  r.append(tail);
  return r;
}

void Ask_json_svg(const std::string& name, std::string& out) {
  if (name != "all" && name != "/" && name != "\\") return;
  const size_t count = static_cast<size_t>(std::max(kolTXT, 0));
  // Room for about 40 bytes a tag; it only saves regrowing the string, and longer replies still
  // fit.
  out.reserve(out.size() + count * 40 + 32);
  ValFrameText(out, [&](auto&& emit) {
    for (size_t i = 1; i <= count; ++i) emit(i);
  });
}

bool Ask_json_svg_optimized(const std::string& name, std::string& out) {
  int32_t k = 0;
  // A name that is not a number becomes 0, which the range check below refuses.
  if (!platform::TryTextToInt(name, k)) k = 0;
  if (k < 1 || k > Kol_List_schemes || k >= static_cast<int32_t>(List_schemes.size())) return false;
  // The shared pointer keeps this prepared scheme alive while its tags are written. When it is
  // null the reply is an empty frame, and the result is still true.
  std::shared_ptr<const TPreparedScheme> p = Prepared_scheme(k);
  const size_t count = p ? static_cast<size_t>(p->Kol_tx_a) : 0;
  ValFrameText(out, [&](auto&& emit) {
    for (size_t j = 1; j <= count; ++j) {
      int32_t i = p->tx_a[j];
      if (i >= 1 && i <= kMaxTags) emit(static_cast<size_t>(i));
    }
  });
  return true;
}

void Get_array_from_str_arr_PHP(const std::string& /*name*/, const std::string& query, const std::string& key,
                                platform::StringList& items) {
  const std::string marker = key + "[]=";
  std::string s = query;
  for (int n = 0; n < 101; ++n) {
    size_t p = s.find(marker);
    if (p == std::string::npos) break;
    s.erase(0, p + marker.size());
    // An item runs to the next marker or, when there is none, to the end of the query. With key
    // "val", "val[]=a&val[]=b" first gives "a&", and the '&' is then removed. Text before the
    // first marker is dropped, and nothing is percent-decoded here.
    std::string item = s.substr(0, s.find(marker));
    std::erase(item, '&');
    items.push_back(std::move(item));
  }
}

void Ask_json_perems_from_user_array(const std::string& name, const std::string& query,
                                     platform::StringList& lines) {
  platform::StringList items;
  Get_array_from_str_arr_PHP(name, query, "val", items);
  // Maps each asked name to how often it was asked. One pass over the tags then finds them all, so
  // the values come in tag order and not in the order of the query; unknown names leave no line.
  std::unordered_map<std::string, int> asked;
  for (const std::string& item : items) ++asked[item];
  lines.push_back("{");
  lines.push_back("    \"val\":{");
  const size_t first = lines.size();
  if (!asked.empty()) {
    for (int32_t i = 1; i <= kolTXT; ++i) {
      auto it = asked.find(Tx[static_cast<size_t>(i)].perem);
      if (it == asked.end()) continue;
      // Numeric texts go bare; every other text as a JSON string, so the body always parses.
      const std::string v = FeedValue(static_cast<size_t>(i));
      std::string l = "        \"";
      platform::AppendJsonEscaped(l, it->first);
      l += "\": ";
      if (platform::IsJsonNumber(v)) {
        l += v;
      } else {
        l += '"';
        platform::AppendJsonEscaped(l, v);
        l += '"';
      }
      // A name asked twice gets its line twice.
      for (int c = 0; c < it->second; ++c) lines.push_back(l);
    }
  }
  // Commas go on every value line but the last. This must run before the closing braces are added,
  // and it starts at first so that the opening lines stay as they are.
  for (size_t j = first; j + 1 < lines.size(); ++j) lines[j] += ',';
  lines.push_back("        }");
  lines.push_back("}");
}

void Ask_json_perems(const std::string& /*name*/, const std::string& /*query*/, platform::StringList& lines) {
  lines.push_back("[");
  bool any = false;
  for (int32_t i = 1; i <= kolTXT; ++i) {
    const Tx2& t = Tx[static_cast<size_t>(i)];
    if (t.diskr_perem || !t.Arch_Interval) continue;
    any = true;
    lines.push_back(" {");
    lines.push_back("  \"name\": \"" + platform::JsonEscape(t.perem) + "\",");
    lines.push_back("  \"rusname\": \"" + platform::JsonEscape(Tag_display_name(i)) + "\"");
    lines.push_back(" },");
  }
  // Each object was closed with a comma; the last one is replaced without it. The flag keeps the
  // "[" line from being overwritten when no tag was listed.
  if (any) lines.back() = " }";
  lines.push_back("]");
}

void Ask_json_alarms(const std::string& /*name*/, const std::string& /*query*/, platform::StringList& lines) {
  // The local shared pointer keeps the list alive until the copy is done; a null one adds nothing.
  std::shared_ptr<const platform::StringList> alarms = Get_Json_Alarms_Stringlist();
  if (alarms) lines.insert(lines.end(), alarms->begin(), alarms->end());
}

bool Is_st_in_perem(const std::string& text, const platform::StringList& list) {
  for (const std::string& s : list)
    if (s == text) return true;
  return false;
}

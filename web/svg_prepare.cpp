/*
 * Turns loaded scheme drawings into prepared ones: lines naming a tag or another scheme gain click
 * handlers, titles and value placeholders, and the tags each scheme uses are collected. A snapshot
 * copies tag and scheme fields first, then the name index is built, then each scheme is edited
 * line by line and published. The index must exist before any scanning, as the scanners
 * dereference it. The work runs either in the caller's thread or in one background thread that can
 * be stopped between schemes.
 */
#include "web/svg_prepare.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/arrays_vars.h"
#include "core/history.h"
#include "platform/owned_thread.h"
#include "web/http_text.h"
#include "web/web_service.h"

namespace web {

namespace {

constexpr std::string_view kSvgHead = "<svg xmlns=\"http:";
constexpr std::string_view kId = "id=\"";
constexpr std::string_view kStyle = "style=\"";
constexpr std::string_view kCursor = " cursor:pointer; ";
constexpr std::string_view kNoPopup = "POPUP_";


// True when at least `n` characters (UTF-16 units, as positions in the drawing are counted)
// stand before byte offset `off`.
bool CharsBefore(const std::string& s, size_t off, int n) {
  int count = 0;
  for (size_t i = 0; i < off && i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Continuation bytes add nothing, and a lead byte from 0xF0 up counts as two units, a
    // surrogate pair. Two Cyrillic letters, 4 bytes, count as 2.
    if ((b & 0xC0) != 0x80) count += b >= 0xF0 ? 2 : 1;
    if (count >= n) return true;
  }
  return count >= n;
}

// Length of the UTF-8 character that starts at `off`.
size_t CharLen(const std::string& s, size_t off) {
  unsigned char b = static_cast<unsigned char>(s[off]);
  // A stray continuation byte has length 1, so the caller still moves forward on malformed text.
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  size_t k = 1;
  while (k < n && off + k < s.size() && (static_cast<unsigned char>(s[off + k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Where a handler goes: the first "/>", else the first ">"; npos when there is none.
size_t InsertionPoint(const std::string& e) {
  size_t p = e.find("/>");
  return p != std::string::npos ? p : e.find('>');
}

// Puts " cursor:pointer; " right after the opening quote of the style attribute when that stands
// far enough in; gives false when it does not.
bool AddCursorToStyle(std::string& e) {
  size_t s = e.find(kStyle);
  // With "rect style=" after the opening bracket, 6 characters stand before the attribute and it
  // is edited; with a one-letter element there are only 3, and it is left alone.
  if (s == std::string::npos || !CharsBefore(e, s, 4)) return false;
  e.insert(s + kStyle.size(), kCursor);
  return true;
}

// Begins with a space and closes its last quote, so it can be inserted between attributes. The
// names are escaped in two ways: for a script string inside an attribute, and for plain attribute
// text.
std::string ControlHandler(const char* fn, const TSvgTag& t) {
  return std::string(" onclick=\"") + fn + "('" + JsStringInAttr(t.perem) + "','" + JsStringInAttr(t.display) +
         "', " + std::to_string(t.Upravlenie) + ")\" title=\"Управление " + HtmlEscape(t.display) + "\"";
}

std::string StateEdit(const std::string& l, const TSvgTag& t, bool off) {
  std::string e = l;
  size_t o = l.find("opacity:");
  if (o != std::string::npos) {
    e = l.substr(0, o + 8);
    e += "{{val." + HtmlEscape(t.perem) + (off ? " | format_off}}" : " | format_on}}");
    std::string r;
    size_t first = o + 8;
    // Drops the first character of the old opacity value, then whatever is left up to the next
    // semicolon and quote. For "opacity:0.5;" before a closing quote, the 0 goes here and ".5" in
    // the erase below. Without that ending only the one character is replaced.
    if (first < l.size()) r = l.substr(first + CharLen(l, first));
    size_t k = r.find(";\"");
    if (k != std::string::npos && k > 0) r.erase(0, k);
    e += r;
  }
  size_t p = InsertionPoint(e);
  if (p != std::string::npos && CharsBefore(e, p, 2)) {
    if (t.Upravlenie == 1 || t.Upravlenie == 2) {
      // The handler goes in before the cursor: the style attribute may stand before p, and
      // inserting there first would shift the position.
      e.insert(p, ControlHandler("tmcontrol", t));
      AddCursorToStyle(e);
    } else {
      e.insert(p, " title=\"" + HtmlEscape(t.display) + "\"");
    }
  }
  return e;
}

std::string ValueEdit(const std::string& l, const TSvgTag& t) {
  std::string e = l;
  size_t p = InsertionPoint(e);
  if (p != std::string::npos && CharsBefore(e, p, 2)) {
    e.insert(p, ControlHandler("tmcontrolti", t));
    // A failed cursor edit leaves the string unchanged, so p is still valid and the new style
    // attribute lands just before the handler.
    if (!AddCursorToStyle(e)) e.insert(p, " style=\"cursor:pointer;\"");
  }
  return e;
}

// Self-closing elements get textA before their end; otherwise a group gets textB right after its
// id. Both texts must end inside an open title attribute, because the title and the closing quote
// are added here.
std::string InsertHandler(const std::string& line, const std::string& textA, const std::string& textB,
                          const std::string& title) {
  std::string e = line;
  size_t p = e.find("/>");
  if (p != std::string::npos && CharsBefore(e, p, 2)) {
    e.insert(p, textA + HtmlEscape(title) + "\"");
    AddCursorToStyle(e);
    return e;
  }
  size_t g = e.find("<g id=\"");
  if (g != std::string::npos) {
    size_t q = e.find('"', g + 7);
    if (q != std::string::npos) e.insert(q + 1, textB + HtmlEscape(title) + "\"");
  }
  if (!AddCursorToStyle(e)) {
    size_t gt = e.find('>');
    if (gt != std::string::npos) e.insert(gt, " style=\"cursor:pointer;\" ");
  }
  return e;
}

}  // namespace

// Finds names written as a whole id, as an id with "_on" or "_off", or right before "}}". In
// id="P1_on" the closing quote is at 9, so the name must end at 6; it starts at 4, and id=" stands
// at 0. A tag itself called P1_on matches as a plain id too. Before "}}" no left boundary is
// checked, so "AP1}}" yields both AP1 and P1.
void Scan_tag_patterns(const std::string& l, const TSvgContext& ctx, std::vector<LineMatch>& out) {
  std::unordered_map<int32_t, uint8_t> byName;
  const TSvgTagIndex& idx = *ctx.index;
  auto idBefore = [&](size_t start) { return start >= 4 && l.compare(start - 4, 4, kId) == 0; };
  for (size_t y = 0; y < l.size(); ++y) {
    if (l[y] == '"') {
      idx.EndingAt(l, y, [&](int32_t id, size_t start) {
        if (idBefore(start)) byName[id] |= kPlain;
      });
      if (y >= 3 && l.compare(y - 3, 3, "_on") == 0)
        idx.EndingAt(l, y - 3, [&](int32_t id, size_t start) {
          if (idBefore(start)) byName[id] |= kOn;
        });
      if (y >= 4 && l.compare(y - 4, 4, "_off") == 0)
        idx.EndingAt(l, y - 4, [&](int32_t id, size_t start) {
          if (idBefore(start)) byName[id] |= kOff;
        });
    } else if (l[y] == '}' && y + 1 < l.size() && l[y + 1] == '}') {
      idx.EndingAt(l, y, [&](int32_t id, size_t) { byName[id] |= kText; });
    }
  }
  out.clear();
  for (const auto& [id, flags] : byName)
    for (int32_t tag : idx.TagsOf(id)) out.push_back({tag, flags});
  // The map's order is arbitrary. Sorting by tag number fixes the order in which tags are listed
  // and which match edits the line last.
  std::sort(out.begin(), out.end(), [](const LineMatch& a, const LineMatch& b) { return a.tag < b.tag; });
}

// Names are looked for at every end position, without word boundaries: "P10" also yields P1 when
// both are tags. Ids are made unique before they are expanded to tags, so each tag comes out once,
// in ascending order.
std::vector<int32_t> Tags_in_text(const std::string& text, const TSvgContext& ctx) {
  std::vector<int32_t> ids;
  const TSvgTagIndex& idx = *ctx.index;
  for (size_t y = 1; y <= text.size(); ++y)
    idx.EndingAt(text, y, [&](int32_t id, size_t start) {
      if (start < y) ids.push_back(id);
    });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<int32_t> tags;
  for (int32_t id : ids)
    for (int32_t tag : idx.TagsOf(id)) tags.push_back(tag);
  std::sort(tags.begin(), tags.end());
  return tags;
}

namespace {

// Fills the scheme's tag list counting from 1, in order of first use and without repeats. Slot 0
// and two slots past the last stay zero: after two tags the size is 5, with entries at 1 and 2.
class TagList {
 public:
  explicit TagList(TPreparedScheme& p) : p_(p) {
    p_.Kol_tx_a = 0;
    p_.tx_a.assign(3, 0);
  }
  void Add(int32_t tag) {
    if (!seen_.insert(tag).second) return;
    ++p_.Kol_tx_a;
    p_.tx_a.resize(static_cast<size_t>(p_.Kol_tx_a) + 3, 0);
    p_.tx_a[static_cast<size_t>(p_.Kol_tx_a)] = tag;
  }

 private:
  TPreparedScheme& p_;
  std::unordered_set<int32_t> seen_;
};

}  // namespace

// Builds a trie in which node 0 is the root and terminal_ holds the id of the name ending at a
// node, or -1. "P1" and "AP1" share the nodes for 1 and P, and the second adds one for A. Tags
// with the same name share one id, and an empty name is kept outside the trie.
TSvgTagIndex::TSvgTagIndex(const std::vector<TSvgTag>& tags) {
  terminal_.push_back(-1);
  std::unordered_map<std::string_view, int32_t> ids;
  for (size_t i = 1; i < tags.size(); ++i) {
    const std::string& name = tags[i].perem;
    auto [it, fresh] = ids.emplace(name, static_cast<int32_t>(tagsOfName_.size()));
    if (fresh) tagsOfName_.emplace_back();
    tagsOfName_[static_cast<size_t>(it->second)].push_back(static_cast<int32_t>(i));
    if (!fresh) continue;
    if (name.empty()) {
      emptyId_ = it->second;
      continue;
    }
    // Names are stored reversed: a walk backwards from a text position finds every name ending there.
    int32_t node = 0;
    for (size_t k = name.size(); k > 0; --k) {
      // Node number and byte packed into one key: node 5 with byte 65 gives 5 * 256 + 65 = 1345.
      // The cast to unsigned keeps bytes above 127 from spilling into the node part.
      uint64_t key = (static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(name[k - 1]);
      auto e = edges_.find(key);
      if (e == edges_.end()) {
        int32_t next = static_cast<int32_t>(terminal_.size());
        terminal_.push_back(-1);
        edges_.emplace(key, next);
        node = next;
      } else {
        node = e->second;
      }
    }
    terminal_[static_cast<size_t>(node)] = it->second;
  }
}

int32_t TSvgTagIndex::Child(int32_t node, unsigned char c) const {
  auto e = edges_.find((static_cast<uint64_t>(node) << 8) | c);
  return e == edges_.end() ? -1 : e->second;
}

std::shared_ptr<TSvgContext> Snapshot_svg_context() {
  auto ctx = std::make_shared<TSvgContext>();
  // Slot 0 stays blank so that an index here equals the tag number; a negative count still gives
  // one slot.
  ctx->tags.resize(static_cast<size_t>(std::max(kolTXT, 0)) + 1);
  for (int32_t i = 1; i <= kolTXT; ++i) {
    TSvgTag& t = ctx->tags[static_cast<size_t>(i)];
    t.perem = Tx[static_cast<size_t>(i)].perem;
    t.display = Tag_display_name(i);
    t.Upravlenie = Tx[static_cast<size_t>(i)].Upravlenie;
  }
  for (int32_t k = 1; k <= Kol_List_schemes && k < static_cast<int32_t>(List_schemes.size()); ++k)
    ctx->schemes.push_back({List_schemes[static_cast<size_t>(k)].Name_sh, List_schemes[static_cast<size_t>(k)].comment});
  for (int32_t k = 1; k <= kol_List_users_schemes && k < static_cast<int32_t>(List_users_schemes.size()); ++k)
    ctx->extras.push_back(
        {List_users_schemes[static_cast<size_t>(k)].Name_sh, List_users_schemes[static_cast<size_t>(k)].comment});
  return ctx;
}

// Each edit of a line starts from l, the text before any tag or link edit, so edits do not add up:
// the last one that applies replaces those before it. Popup links therefore win over scheme links,
// and both over tag handlers.
TPreparedScheme Prepare_scheme(const TList_schemes& scheme, const TSvgContext& ctx) {
  TPreparedScheme p;
  TagList tx(p);
  p.SVG = scheme.SVG;
  bool svgSeen = false;
  std::vector<LineMatch> matches;
  for (std::string& line : p.SVG) {
    if (!svgSeen && line.find(kSvgHead) != std::string::npos) {
      size_t w = line.find("width=\"");
      size_t v = line.find("viewBox=\"");
      if (w != std::string::npos && v != std::string::npos && w < v) {
        // Removes the width and everything up to viewBox: width="800" height="600" becomes
        // width=100%. Only the first line with the SVG head is considered.
        line.erase(w, v - w);
        line.insert(w, " width=100% ");
      }
      svgSeen = true;
    }
    const std::string l = line;
    if (l.find(kId) == std::string::npos && l.find("}}") == std::string::npos) continue;
    Scan_tag_patterns(l, ctx, matches);
    for (const LineMatch& m : matches) {
      tx.Add(m.tag);
      const TSvgTag& t = ctx.tags[static_cast<size_t>(m.tag)];
      // The first tag in number order with an on or off form takes the line and ends the tag loop;
      // off wins when both forms are present.
      if (m.flags & (kOn | kOff)) {
        line = StateEdit(l, t, (m.flags & kOff) != 0);
        break;
      }
      if ((m.flags & kPlain) && (t.Upravlenie == 1 || t.Upravlenie == 2)) line = ValueEdit(l, t);
    }
    // A popup name contains the plain link name as well, so without this test such a line would
    // also match as an ordinary link.
    const bool popup = l.find(kNoPopup) != std::string::npos;
    if (!popup) {
      for (const TSvgLinkTarget& s : ctx.schemes)
        if (Contains(l, s.Name_sh + ".html")) line = Replace_perehod_sheme(s.Name_sh + ".html", s.comment, l);
      for (const TSvgLinkTarget& u : ctx.extras)
        if (Contains(l, u.Name_sh)) line = Replace_perehod_sheme(u.Name_sh, u.comment, l);
    }
    for (const TSvgLinkTarget& s : ctx.schemes)
      if (Contains(l, std::string(kNoPopup) + s.Name_sh + ".html"))
        line = Replace_show_popup(s.Name_sh + ".html", s.comment, l);
    for (const TSvgLinkTarget& u : ctx.extras)
      if (Contains(l, std::string(kNoPopup) + u.Name_sh))
        line = Replace_show_popup(u.Name_sh, u.comment, l);
  }
  for (int32_t b = 1; b <= scheme.Kol_change_gr_prim && b < static_cast<int32_t>(scheme.change_gr_prim.size()); ++b) {
    const Tchange_gr_prim& g = scheme.change_gr_prim[static_cast<size_t>(b)];
    // With dec_hex 2, ID "r1", prop "fill", reshetka "#" and eval_d "x", the css branch gives $(
    // "#r1" ).css("fill", "#"+decimalToHex(x,6));
    const std::string x = g.dec_hex == 2 ? "decimalToHex(" + g.eval_d + ",6)" : g.eval_d;
    if (g.attr_css == "attr") p.jquery_set_attrs.push_back("$( \"#" + g.ID + "\" ).attr({ " + g.prop + ": " + x + "});");
    else if (g.attr_css == "css")
      p.jquery_set_attrs.push_back("$( \"#" + g.ID + "\" ).css(\"" + g.prop + "\", \"" + g.reshetka + "\"+" + x + ");");
    // Tags in the expression join the list whichever attr_css is set, after those found in the
    // drawing.
    for (int32_t tag : Tags_in_text(g.eval_d, ctx)) tx.Add(tag);
  }
  return p;
}

// The stop test is made before each scheme, so one already begun is still finished and published.
// An empty function means no stopping.
void Prepare_all_schemes(const TSvgContext& ctx, const std::function<bool()>& stop) {
  for (int32_t k = 1; k <= Kol_List_schemes && k < static_cast<int32_t>(List_schemes.size()); ++k) {
    if (stop && stop()) return;
    const TList_schemes& s = List_schemes[static_cast<size_t>(k)];
    Publish_prepared_scheme(k, std::make_shared<const TPreparedScheme>(Prepare_scheme(s, ctx)));
  }
}

}  // namespace web

std::string Replace_perehod_sheme(const std::string& name, const std::string& title, const std::string& line) {
  const std::string t = title.empty() ? name : title;
  const std::string a =
      " onclick=\"javascript:window.location='" + web::JsStringInAttr(name) + "'\" title=\"Переход на схему ";
  return web::InsertHandler(line, a, a, t);
}

// The two texts differ only in spacing. An empty title falls back to the name.
std::string Replace_show_popup(const std::string& name, const std::string& title, const std::string& line) {
  const std::string t = title.empty() ? name : title;
  const std::string url = web::JsStringInAttr(name);
  const std::string a = " onclick=\"javascript:w2popup.load({ url: '" + url +
                        "', showMax: true, onClose   : function (event) { console.log('close'); } })\" title=\"Открыть в новом окне  ";
  const std::string b = " onclick=\"javascript:w2popup.load({ url: '" + url +
                        "', showMax: true , onClose   : function (event) { console.log('close'); }})\" title=\"Открыть в новом окне ";
  return web::InsertHandler(line, a, b, t);
}

void Prepare_SVG() {
  auto ctx = web::Snapshot_svg_context();
  ctx->BuildIndex();
  web::Prepare_all_schemes(*ctx);
}

namespace {

std::mutex g_svgThreadLock;
std::unique_ptr<platform::FunctionThread> svg_create_thread;

}  // namespace

void Prepare_SVG_Thread() {
  // The tag fields are copied here, before the start sequence goes on and may change them.
  std::shared_ptr<web::TSvgContext> ctx = web::Snapshot_svg_context();
  // Held while the old thread is stopped and the new one stored, so two callers cannot replace the
  // pointer at once.
  std::lock_guard<std::mutex> g(g_svgThreadLock);
  if (svg_create_thread) svg_create_thread->Stop();
  // Capturing the shared pointer by value keeps the snapshot alive after this function returns.
  // The index is built in the thread, so the caller does not wait for it.
  svg_create_thread = std::make_unique<platform::FunctionThread>([ctx](platform::FunctionThread& self) {
    try {
      ctx->BuildIndex();
      web::Prepare_all_schemes(*ctx, [&self] { return self.Terminated(); });
    } catch (...) {
      // Preparation reports nothing: schemes already published stay prepared, the rest as loaded.
    }
  });
  svg_create_thread->Start();
}

// The pointer is taken out under the lock but stopped outside it, so other callers are not held up
// meanwhile. With no thread, or on a second call, nothing happens.
void Join_SVG_Thread() {
  std::unique_ptr<platform::FunctionThread> t;
  {
    std::lock_guard<std::mutex> g(g_svgThreadLock);
    t = std::move(svg_create_thread);
  }
  if (t) t->Stop();
}

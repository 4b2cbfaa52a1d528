// Mimic preparation: golden tables of prepared lines and tag lists, the tag index against a plain
// scan of every tag, publication of whole schemes.
#include "web/svg_prepare.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/test_util.h"
#include "tests/web/mimic_fixture.h"
#include "web/web_service.h"

using namespace webtest;

namespace {

// Each test here fills the global tag table and scheme list, prepares scheme 1 and compares the
// edited lines, the listed tag numbers and the jQuery statements with literal expectations.
// PrepareFirst takes a new context snapshot and builds its index before preparing, so tags, names
// and lines must be set before it is called; PrepareLine does the same for a single line. The
// publishing test goes through the background thread instead and reads the results by scheme
// number. The last test needs no schemes: it compares the tag index with a plain search over
// random names and lines.
struct Prepared {
  std::vector<std::string> svg;
  std::vector<int32_t> tags;  // tx_a entries 1..Kol_tx_a
  std::vector<std::string> jquery;
};

// Runs the whole preparation on the calling thread, without publishing the result. Tag entries
// start at 1, and the size check pins the layout of tx_a: slot 0, the Kol_tx_a listed tags, then
// two more slots, so one listed tag means four elements.
Prepared PrepareFirst() {
  auto ctx = web::Snapshot_svg_context();
  ctx->BuildIndex();
  TPreparedScheme p = web::Prepare_scheme(List_schemes[1], *ctx);
  Prepared r{p.SVG, {}, p.jquery_set_attrs};
  for (int32_t j = 1; j <= p.Kol_tx_a; ++j) r.tags.push_back(p.tx_a[j]);
  EXPECT_EQ(p.tx_a.size(), static_cast<size_t>(p.Kol_tx_a) + 3);
  return r;
}

// Replaces the lines of scheme 1 but leaves its bindings alone. Every call is a preparation of its
// own, so the widening of the first svg element starts afresh for each line.
std::string PrepareLine(const std::string& line) {
  List_schemes[1].SVG = {line};
  return PrepareFirst().svg[0];
}

class SvgPrepare : public ::testing::Test {
 protected:
  // S2 has no comment on purpose: link titles then fall back to its file name, S2.html, while S1
  // shows "Главная". No tags are added here, so each test numbers its own.
  void SetUp() override {
    AddScheme("S1", "Главная", {});
    AddScheme("S2", "", {});
    AddExtraPage("/alarm.php", "Аварии");
  }
};

TEST_F(SvgPrepare, WorkedExamples) {
  // The last argument decides what a click does. K1 (1) and P1 (2) get a control call carrying
  // that number, tmcontrol for a state element and tmcontrolti for a value element; K0 and M1 (0)
  // are display-only and get no call.
  AddTag("K1", "0", "Выключатель Q1", 1);
  AddTag("P1", "0", "Давление", 2);
  AddTag("K0", "0", "", 0);
  AddTag("M1", "0", "Мотор", 0);
  // For the opacity cases: in "opacity:0.25;stroke:none;" the next ;" comes after none, so the
  // stroke goes together with the old value. In "opacity:0.5" no ;" follows, so only the 0 is
  // dropped and ".5" stays behind the inserted expression.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"~(<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="800" viewBox="0 0 1200 800">)~",
       R"~(<svg xmlns="http://www.w3.org/2000/svg"  width=100% viewBox="0 0 1200 800">)~"},
      {R"~(<svg xmlns="http://x" viewBox="0 0 1 1" width="5">)~", R"~(<svg xmlns="http://x" viewBox="0 0 1 1" width="5">)~"},
      {R"~(<svg xmlns="http://x" width="5">)~", R"~(<svg xmlns="http://x" width="5">)~"},
      {R"~(<svg version="1.1" xmlns="http://x" width="5" viewBox="0 0 1 1">)~",
       R"~(<svg version="1.1" xmlns="http://x" width="5" viewBox="0 0 1 1">)~"},
      {R"~(<rect id="K1_on" style="opacity:1;" x="10" y="20" width="30" height="40"/>)~",
       R"~(<rect id="K1_on" style=" cursor:pointer; opacity:{{val.K1 | format_on}};" x="10" y="20" width="30" height="40" onclick="tmcontrol('K1','Выключатель Q1', 1)" title="Управление Выключатель Q1"/>)~"},
      {R"~(<text id="P1" x="5" y="6">{{val.P1}}</text>)~",
       R"~(<text id="P1" x="5" y="6" style="cursor:pointer;" onclick="tmcontrolti('P1','Давление', 2)" title="Управление Давление">{{val.P1}}</text>)~"},
      // The old opacity value goes up to the next ;" and its first character always goes.
      {R"~(<path id="K1_off" style="opacity:0.5"/>)~",
       R"~(<path id="K1_off" style=" cursor:pointer; opacity:{{val.K1 | format_off}}.5" onclick="tmcontrol('K1','Выключатель Q1', 1)" title="Управление Выключатель Q1"/>)~"},
      {R"~(<path id="K1_on" style="fill:red;opacity:0.25;stroke:none;"/>)~",
       R"~(<path id="K1_on" style=" cursor:pointer; fill:red;opacity:{{val.K1 | format_on}};" onclick="tmcontrol('K1','Выключатель Q1', 1)" title="Управление Выключатель Q1"/>)~"},
      // A state element of a display-only tag gets a title only.
      {R"~(<rect id="M1_on" style="opacity:1;"/>)~",
       R"~(<rect id="M1_on" style="opacity:{{val.M1 | format_on}};" title="Мотор"/>)~"},
      // A display-only value element is left as it is.
      {R"~(<text id="K0">{{val.K0}}</text>)~", R"~(<text id="K0">{{val.K0}}</text>)~"},
      // An insertion point at position 1 or 2 counts as none.
      {R"~(/><rect id="P1">)~", R"~(/><rect id="P1">)~"},
      // A line with a tag binding and a scheme name ends with only the link edit.
      {R"~(<text id="P1" link="S2.html"/>)~",
       R"~(<text id="P1" link="S2.html" onclick="javascript:window.location='S2.html'" title="Переход на схему S2.html"/>)~"},
      {R"~(<g id="S1.html" style="x">)~",
       R"~(<g id="S1.html" onclick="javascript:window.location='S1.html'" title="Переход на схему Главная" style=" cursor:pointer; x">)~"},
      {R"~(<text id="go" style="fill:red">S2.html</text>)~", R"~(<text id="go" style=" cursor:pointer; fill:red">S2.html</text>)~"},
      {R"~(<text id="go">S2.html</text>)~", R"~(<text id="go" style="cursor:pointer;" >S2.html</text>)~"},
      {R"~(<rect id="POPUP_S1.html" x="1"/>)~",
       R"~(<rect id="POPUP_S1.html" x="1" onclick="javascript:w2popup.load({ url: 'S1.html', showMax: true, onClose   : function (event) { console.log('close'); } })" title="Открыть в новом окне  Главная"/>)~"},
      {R"~(<g id="POPUP_/alarm.php">)~",
       R"~(<g id="POPUP_/alarm.php" onclick="javascript:w2popup.load({ url: '/alarm.php', showMax: true , onClose   : function (event) { console.log('close'); }})" title="Открыть в новом окне Аварии" style="cursor:pointer;" >)~"},
      {R"~(<rect id="x" data="/alarm.php" style="a"/>)~",
       R"~(<rect id="x" data="/alarm.php" style=" cursor:pointer; a" onclick="javascript:window.location='/alarm.php'" title="Переход на схему Аварии"/>)~"},
      // Without id=" or }} a line is never scanned or linked.
      {R"~(<a href="S2.html"/>)~", R"~(<a href="S2.html"/>)~"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrepareLine(c.in), c.out) << c.in;
}

TEST_F(SvgPrepare, OnlyTheFirstSvgElementIsWidened) {
  AddTag("K1", "0", "", 1);
  // The XML declaration comes first, so the element to widen is on the second line: what counts is
  // the first svg element, not the first line. The second svg element has the same attributes in
  // the same order, so only its position can explain why it stays unchanged.
  List_schemes[1].SVG = {"<?xml version=\"1.0\"?>", "<svg xmlns=\"http://a\" width=\"1\" viewBox=\"0\">",
                         "<svg xmlns=\"http://b\" width=\"1\" viewBox=\"0\">"};
  Prepared p = PrepareFirst();
  EXPECT_EQ(p.svg[1], "<svg xmlns=\"http://a\"  width=100% viewBox=\"0\">");
  EXPECT_EQ(p.svg[2], "<svg xmlns=\"http://b\" width=\"1\" viewBox=\"0\">");
}

// The numbers in expectTags are table positions counted from 1 in the order of the tags field.
// They are compared in order, so a case also fixes which tag is listed first: the drawing's tags
// come before those found through bindings.
TEST_F(SvgPrepare, TagListsAndTheOrderOfEdits) {
  struct Case {
    std::vector<std::tuple<std::string, int>> tags;  // name, Upravlenie
    std::vector<std::string> lines;
    // The fields are ID, prop, attr_css, reshetka and dec_hex. The expression is not among them;
    // the loop below picks it from the kind.
    std::vector<std::tuple<std::string, std::string, std::string, std::string, int>> bindings;
    std::vector<int32_t> expectTags;
    std::string expectLast;  // the last line as prepared ("" = not checked)
  } cases[] = {
      // A value text adds every tag whose name ends the text before }}.
      {{{"B", 0}, {"AB", 0}, {"C", 0}}, {"<text id=\"t\">{{val.AB}}</text>"}, {}, {1, 2}, ""},
      // Bindings add every tag whose name occurs in the expression, after the drawing's tags.
      {{{"T", 0}, {"T1", 0}, {"T12", 0}, {"X", 0}}, {"<text id=\"X\"/>"}, {{"e", "fill", "css", "#", 0}}, {4, 1, 2, 3},
       ""},
      // Two state elements: only the first tag in table order is edited and listed.
      {{{"X", 1}, {"Y", 1}},
       {"<rect id=\"Y_on\" style=\"opacity:1;\"/><rect id=\"X_on\" style=\"opacity:1;\"/>"},
       {},
       {1},
       "<rect id=\"Y_on\" style=\" cursor:pointer; opacity:{{val.X | format_on}};\" onclick=\"tmcontrol('X','X', "
       "1)\" title=\"Управление X\"/><rect id=\"X_on\" style=\"opacity:1;\"/>"},
      // A and A_on: A matches id="A_on" as a state element, A_on as a value element.
      {{{"A", 1}, {"A_on", 1}}, {"<rect id=\"A_on\" style=\"opacity:1;\"/>"}, {}, {1}, ""},
      {{{"A_on", 1}, {"A", 1}},
       {"<rect id=\"A_on\" style=\"opacity:1;\"/>"},
       {},
       {1, 2},
       "<rect id=\"A_on\" style=\" cursor:pointer; opacity:{{val.A | format_on}};\" onclick=\"tmcontrol('A','A', 1)\" "
       "title=\"Управление A\"/>"},
      // Duplicated names: both tags are listed; a tag used twice is listed once.
      {{{"D", 0}, {"D", 0}}, {"<text id=\"D\">{{val.D}}</text>", "<text id=\"D\"/>"}, {}, {1, 2}, ""},
      // Upper-case Attr/CSS make no statement but still list their tags.
      {{{"V", 0}}, {}, {{"e", "x", "Attr", "", 0}, {"e", "x", "CSS", "", 0}}, {1}, ""},
  };
  for (const Case& c : cases) {
    // Restarting the count makes the first tag of each case number 1 again, which expectTags
    // relies on.
    kolTXT = 0;
    for (const auto& [name, u] : c.tags) AddTag(name, "0", "", u);
    List_schemes[1].SVG = c.lines;
    List_schemes[1].Kol_change_gr_prim = 0;
    // Bindings are counted from 1, so slot 0 holds an empty filler and the first pushed binding
    // lands at index 1.
    List_schemes[1].change_gr_prim.assign(1, {});
    for (const auto& [id, prop, kind, hash, hex] : c.bindings) {
      Tchange_gr_prim g;
      g.ID = id;
      g.prop = prop;
      g.attr_css = kind;
      g.reshetka = hash;
      g.dec_hex = hex;
      // "val.T12" contains T, T1 and T12, so one css binding lists tags 1, 2 and 3, after X (4)
      // from the drawing.
      g.eval_d = "val.T12";
      // The comparison is case-sensitive: "CSS" also gets val.V, the one tag of that case.
      if (kind != "css") g.eval_d = "val.V";
      List_schemes[1].change_gr_prim.push_back(g);
      ++List_schemes[1].Kol_change_gr_prim;
    }
    Prepared p = PrepareFirst();
    EXPECT_EQ(p.tags, c.expectTags) << (c.lines.empty() ? "" : c.lines[0]);
    // A case without lines must leave expectLast empty, because back() needs at least one prepared
    // line.
    if (!c.expectLast.empty()) {
      EXPECT_EQ(p.svg.back(), c.expectLast);
    }
    // Two bindings mark the upper-case Attr/CSS case, the only one of that size. A new case with
    // two bindings would also be held to producing no statements.
    if (c.bindings.size() == 2) {
      EXPECT_TRUE(p.jquery.empty());
    }
  }
}

TEST_F(SvgPrepare, JqueryStatements) {
  AddTag("T", "0");
  // The initialiser order is ID, prop, attr_css, reshetka, eval_d, dec_hex. With "#" and 2 the
  // expression comes out as "#"+decimalToHex(val.T*2,6); with an empty prefix and 1, as in the
  // next binding, it is written bare.
  Tchange_gr_prim a{"lamp", "fill", "css", "#", "val.T*2", 2};
  Tchange_gr_prim b{"bar", "height", "attr", "", "val.T", 1};
  List_schemes[1].change_gr_prim = {{}, a, b};
  List_schemes[1].Kol_change_gr_prim = 2;
  Prepared p = PrepareFirst();
  ASSERT_EQ(p.jquery.size(), 2u);
  EXPECT_EQ(p.jquery[0], "$( \"#lamp\" ).css(\"fill\", \"#\"+decimalToHex(val.T*2,6));");
  EXPECT_EQ(p.jquery[1], "$( \"#bar\" ).attr({ height: val.T});");
  // Both expressions use T, yet it is listed once. The scheme has no lines, so the entry can only
  // come from the bindings.
  EXPECT_EQ(p.tags, std::vector<int32_t>{1});
}

// The id "ba.html" contains both "ba.html" and "a.html", so both schemes match. The link goes to
// the one with the higher number, even when that is the shorter name, as the swapped half shows.
TEST_F(SvgPrepare, LaterSchemeDecidesBetweenOverlappingNames) {
  List_schemes[1].Name_sh = "a";
  List_schemes[2].Name_sh = "ba";
  EXPECT_NE(PrepareLine("<rect id=\"ba.html\"/>").find("window.location='ba.html'"), std::string::npos);
  List_schemes[1].Name_sh = "ba";
  List_schemes[2].Name_sh = "a";
  EXPECT_NE(PrepareLine("<rect id=\"ba.html\"/>").find("window.location='a.html'"), std::string::npos);
}

// A name inside onclick passes two layers: backslash and apostrophe get a backslash for the script
// string, then quotes, ampersands and angle brackets become entities for the attribute. A title
// needs only the second layer, so 'C' stays plain there. The id is matched and kept as written.
TEST_F(SvgPrepare, NamesAreEscapedForTheirPlace) {
  AddTag("Q'1", "0", "Ввод \"A\" & <B> \\ 'C'", 1);
  List_schemes[2].Name_sh = "x'y";
  List_schemes[2].comment = "Схема \"2\"";
  EXPECT_EQ(PrepareLine("<rect id=\"Q'1\"/>"),
            "<rect id=\"Q'1\" style=\"cursor:pointer;\" onclick=\"tmcontrolti('Q\\'1','Ввод &quot;A&quot; &amp; "
            "&lt;B&gt; \\\\ \\'C\\'', 1)\" title=\"Управление Ввод &quot;A&quot; &amp; &lt;B&gt; \\ 'C'\"/>");
  EXPECT_EQ(PrepareLine("<rect id=\"x'y.html\"/>"),
            "<rect id=\"x'y.html\" onclick=\"javascript:window.location='x\\'y.html'\" title=\"Переход на схему "
            "Схема &quot;2&quot;\"/>");
}

TEST_F(SvgPrepare, PublishedWholeByTheThreadAndJoinedAtStop) {
  AddTag("K1", "1", "", 1);
  List_schemes[1].SVG = {"<svg xmlns=\"http://a\">", "<rect id=\"K1_on\" style=\"opacity:1;\"/>"};
  List_schemes[2].SVG = {"<text>{{val.K1}}</text>"};
  EXPECT_EQ(Prepared_scheme(1), nullptr);
  Prepare_SVG_Thread();
  // The schemes appear from another thread, so both are polled for. The assertion ends the test
  // before a null pointer could be dereferenced below.
  ASSERT_TRUE(testutil::WaitFor([] { return Prepared_scheme(1) && Prepared_scheme(2); }));
  Join_SVG_Thread();
  auto p1 = Prepared_scheme(1);
  auto p2 = Prepared_scheme(2);
  EXPECT_EQ(p1->Kol_tx_a, 1);
  EXPECT_NE(p1->SVG[1].find("format_on"), std::string::npos);
  EXPECT_EQ(p2->Kol_tx_a, 1);
  // Edits go into the published copy. If the loaded lines were changed, a later preparation would
  // start from text already edited.
  EXPECT_EQ(List_schemes[1].SVG[1], "<rect id=\"K1_on\" style=\"opacity:1;\"/>");  // the loaded lines stay
  Join_SVG_Thread();  // again: nothing to join
}

// The index finds exactly what testing every tag's four patterns finds.
TEST(SvgTagIndex, SameMatchesAsAScanOfEveryTag) {
  // The fixed seed repeats the same names and lines on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  // Mostly characters of the patterns themselves, so that near misses and overlapping matches are
  // frequent.
  const std::string alphabet = "ab_\"}{=id o";
  auto randomText = [&](size_t maxLen) {
    std::string s;
    // The length runs from 0 to maxLen - 1: names have up to 4 characters, and empty or repeated
    // ones do occur.
    size_t n = rng() % maxLen;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    web::TSvgContext ctx;
    // Slot 0 is a filler; tags are numbered from 1, as in the real table.
    ctx.tags.resize(1);
    int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) ctx.tags.push_back({randomText(5), "", 0});
    ctx.BuildIndex();
    for (int k = 0; k < 200; ++k) {
      std::string line = randomText(40);
      // Purely random text would seldom hold a complete pattern, so about half the lines get one
      // planted. The expectation is computed from the finished line, so a second insertion may
      // split the first without harm.
      if (rng() % 2) line.insert(rng() % (line.size() + 1), "id=\"" + ctx.tags[1 + rng() % n].perem + "_on\"");
      if (rng() % 2) line.insert(rng() % (line.size() + 1), ctx.tags[1 + rng() % n].perem + "}}");
      std::vector<web::LineMatch> expect;
      for (int i = 1; i <= n; ++i) {
        const std::string& p = ctx.tags[i].perem;
        // One entry per tag gathers all its patterns. With tags a and a_on, the text id="a_on"
        // gives kOn for the first and kPlain for the second. An empty name still takes part: its
        // text pattern is just }}.
        uint8_t f = 0;
        if (line.find("id=\"" + p + "_on\"") != std::string::npos) f |= web::kOn;
        if (line.find("id=\"" + p + "_off\"") != std::string::npos) f |= web::kOff;
        if (line.find("id=\"" + p + "\"") != std::string::npos) f |= web::kPlain;
        if (line.find(p + "}}") != std::string::npos) f |= web::kText;
        if (f) expect.push_back({i, f});
      }
      std::vector<web::LineMatch> got;
      web::Scan_tag_patterns(line, ctx, got);
      ASSERT_EQ(got.size(), expect.size()) << line;
      for (size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].tag, expect[j].tag) << line;
        EXPECT_EQ(got[j].flags, expect[j].flags) << line;
      }
      std::vector<int32_t> inText;
      // Empty names are left out here, unlike above, because an empty string is found in every
      // line.
      for (int i = 1; i <= n; ++i)
        if (!ctx.tags[i].perem.empty() && line.find(ctx.tags[i].perem) != std::string::npos) inText.push_back(i);
      EXPECT_EQ(web::Tags_in_text(line, ctx), inText) << line;
    }
  }
}

}  // namespace

// The live feeds: exact frames, JSON validity, value formatting, escaping, the alarm list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine.h"
#include "core/hand_offs.h"
#include "tests/web/mimic_fixture.h"
#include "web/http_text.h"
#include "web/alarm_feed.h"
#include "web/mimic_feeds.h"
#include "web/mimic_router.h"
#include "web/svg_prepare.h"

using namespace webtest;
using nlohmann::json;

namespace {

// Asks Ask_Web_svg directly, with no server or socket in between. The type and cache header are
// checked on each call, so even the feeds that answer with an empty string must still set both.
std::string Feed(const std::string& document, const std::string& query = "") {
  std::string type, cache;
  std::string r = Ask_Web_svg("GET", document, query, 0, type, cache);
  EXPECT_EQ(type, "application/json; charset=utf-8");
  EXPECT_EQ(cache, "no-cache");
  return r;
}

TEST(MimicFeeds, FormatTxDot) {
  const char* cases[][2] = {
      {"12.3456", "12.34"}, {"12.345", "12.34"}, {"12.34", "12.34"}, {"12.3", "12.3"}, {"12,3456", "12,34"},
      {"??", "??"}, {"NULL", "NULL"}, {"1", "1"}, {"", ""}, {"1.2.3.4", "1.2."}, {"-0.125", "-0.12"},
      // The exponent of a number stays; only the mantissa's decimals are cut.
      {"1.5E20", "1.5E20"}, {"1.23456E20", "1.23E20"}, {"-5.123E-5", "-5.12E-5"}, {"1.5e+7", "1.5e+7"},
      // Texts that only look alike are cut as texts.
      {"1.5Ebar", "1.5E"}, {"1.5E", "1.5E"}, {"1.x5E20", "1.x5"},
      // Characters, not bytes, are counted.
      {"1.ЖЖЖ", "1.ЖЖ"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format_tx_dot(c[0], 2), c[1]) << c[0];
}

// Tag A is added twice on purpose: the frame is one line per table entry in table order, so a
// repeated name appears twice instead of being merged.
TEST(MimicFeeds, AllTagsFrameIsExact) {
  AddTag("A", "1.2345");
  AddTag("B\"q", "x\\y\n");
  AddTag("A", "??");
  EXPECT_EQ(Feed("/all.json"), "{\n    \"val\":{\n        \"A\": \"1.23\",\n        \"B\\\"q\": \"x\\\\y\\n\",\n"
                               "        \"A\": \"??\"\n        }\n}\n");
  // A request with no name before .json, with or without a backslash, gets the same frame as
  // /all.json.
  EXPECT_EQ(Feed("/.json"), Feed("/all.json"));
  EXPECT_EQ(Feed("/all.json"), Feed("/\\.json"));
  json j = json::parse(Feed("/all.json"));
  EXPECT_EQ(j["val"]["B\"q"], "x\\y\n");
}

// A scheme's feed follows the order of the references in its SVG, not the tag table: T3 is printed
// before T1, and T2, which no scheme mentions, is left out.
TEST(MimicFeeds, SchemeFeedListsThePreparedTags) {
  AddTag("T1", "1");
  AddTag("T2", "2.5");
  AddTag("T3", "3");
  AddScheme("s1", "", {"<text id=\"a\">{{val.T3}}</text>", "<text id=\"b\">{{val.T1}}</text>"});
  AddScheme("s2", "", {"<svg>"});
  // Before preparation the scheme lists no tags.
  EXPECT_EQ(Feed("/1.json"), "{\n    \"val\":{\n        }\n}\n");
  // Collects the tags from the {{val.…}} marks of both schemes. Scheme 2 has none, so its frame
  // stays empty but well formed.
  Prepare_SVG();
  EXPECT_EQ(Feed("/1.json"), "{\n    \"val\":{\n        \"T3\": \"3\",\n        \"T1\": \"1\"\n        }\n}\n");
  EXPECT_EQ(Feed("/2.json"), "{\n    \"val\":{\n        }\n}\n");
  // Not scheme numbers: the name table answers (nothing here).
  EXPECT_EQ(Feed("/0.json"), "");
  // Schemes count from 1 and only two were added, so 3 is just past the end.
  EXPECT_EQ(Feed("/3.json"), "");
  EXPECT_EQ(Feed("/x.json"), "");
  // The journal and archive feeds answer for their names (a day without files here).
  testutil::TempDir dir;
  // Points the project at an empty directory, so the journal feed reports a missing file while the
  // chart feed gives nothing.
  OpenF_GPR = dir.path() + "/main.gpr";
  EXPECT_NE(Feed("/reg.json").find("\"Нет файла \""), std::string::npos);
  EXPECT_EQ(Feed("/chart.json"), "");
}

TEST(MimicFeeds, GetvalIsValidJsonForEveryValue) {
  AddTag("B", "12.3456");
  AddTag("A", "??");
  AddTag("N", "NULL");
  AddTag("E", "");
  AddTag("X", "1.5E20");
  AddTag("Q\"", "-0");
  AddTag("L", "7");
  // The reply follows the tag table, not the query: B comes first although A was asked first. A is
  // asked twice and printed twice, and nosuch, which matches no tag, is dropped.
  std::string r = Feed("/getval.json", "val[]=A&val[]=B&val[]=A&val[]=nosuch&val[]=N&val[]=E&val[]=X&val[]=Q\"&val[]=L");
  EXPECT_EQ(r, "{\n    \"val\":{\n        \"B\": 12.34,\n        \"A\": \"??\",\n        \"A\": \"??\",\n"
               "        \"N\": \"NULL\",\n        \"E\": \"\",\n        \"X\": 1.5E20,\n        \"Q\\\"\": -0,\n"
               "        \"L\": 7\n        }\n}\n");
  json j = json::parse(r);
  EXPECT_EQ(j["val"]["B"], 12.34);
  EXPECT_EQ(j["val"]["X"], 1.5e20);
  // The last tag of the table asked twice, and a query without items.
  std::string twice = Feed("/getval.json", "val[]=L&val[]=L");
  EXPECT_NO_THROW(json::parse(twice)) << twice;
  EXPECT_EQ(Feed("/getval.json", "x=1"), "{\n    \"val\":{\n        }\n}\n");
}

// Items are split at the val[]= marks and lose their ampersands, so a foreign parameter sticks to
// the item before it: a&x=1 becomes "ax=1". Percent codes are left undecoded.
TEST(MimicFeeds, QueryItems) {
  struct Case {
    std::string query;
    std::vector<std::string> items;
  } cases[] = {
      {"val[]=a&val[]=b", {"a", "b"}},
      {"val[]=&val[]=b", {"", "b"}},
      {"val[]=a&x=1&val[]=b&", {"ax=1", "b"}},
      {"x=1", {}},
      {"val[]=%41", {"%41"}},
  };
  for (const Case& c : cases) {
    platform::StringList items;
    Get_array_from_str_arr_PHP("getval", c.query, "val", items);
    EXPECT_EQ(items, c.items) << c.query;
  }
  // 150 items are sent and 101 kept, which pins the cap on how many tags one query can name.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "val[]=t&";
  platform::StringList items;
  Get_array_from_str_arr_PHP("getval", many, "val", items);
  EXPECT_EQ(items.size(), 101u);
}

// Of three archived tags D1 is left out because diskr_perem is set. P2 has no Rus_name, so its own
// name is given as rusname.
TEST(MimicFeeds, ArchivedAnalogTags) {
  EXPECT_EQ(Feed("/perem.json"), "[\n]\n");
  int a = AddTag("P1", "1", "Давление \"вход\"");
  int b = AddTag("D1", "1");
  int c = AddTag("P2", "1");
  Tx[a].Arch_Interval = true;
  Tx[b].Arch_Interval = true;
  Tx[b].diskr_perem = true;
  Tx[c].Arch_Interval = true;
  std::string r = Feed("/perem.json");
  EXPECT_EQ(r, "[\n {\n  \"name\": \"P1\",\n  \"rusname\": \"Давление \\\"вход\\\"\"\n },\n {\n  \"name\": \"P2\",\n"
               "  \"rusname\": \"P2\"\n }\n]\n");
  EXPECT_EQ(json::parse(r)[0]["rusname"], "Давление \"вход\"");
}

// The limits are written to Tx[1], so T must be the first tag. Its value 5 lies above HiLevel 1
// but below HiHiLevel 10.
TEST(MimicFeeds, AlarmListOnlyAfterTheFirstScan) {
  EXPECT_EQ(Feed("/alarms.json"), "");
  AddTag("T", "5");
  Tx[1].Is_control_Diapazon = true;
  Tx[1].HiLevel = 1;
  Tx[1].HiHiLevel = 10;
  Tx[1].LoLevel = -10;
  Tx[1].LoLoLevel = -20;
  Prepare_Tx_control_Diapazon();
  // Set before Update_Alarms, because the list is expected to exist right after that one scan.
  Timer_steps.alarm_feed = &Build_json_alarms;  // as the daemon wires it
  Update_Alarms();
  std::shared_ptr<const platform::StringList> list = Get_Json_Alarms_Stringlist();
  ASSERT_TRUE(list);
  std::string r = Feed("/alarms.json");
  EXPECT_EQ(r, platform::JoinLines(*list));
  EXPECT_NO_THROW(json::parse(r)) << r;
}

TEST(MimicFeeds, TextReplyBodies) {
  // The literals are split after the byte order mark because a hex escape takes every hex digit
  // that follows, and the "a" would be read as part of \xBF.
  const char* cases[][2] = {
      {"", "\xEF\xBB\xBF"},
      {"a", "\xEF\xBB\xBF" "a\n"},
      {"a\r\nb\rc\n", "\xEF\xBB\xBF" "a\nb\nc\n"},
      {"\n\n", "\xEF\xBB\xBF\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::TextReplyBody(c[0]), c[1]);
  // The explicit length keeps the zero byte inside the string; the body ends there, and the cut
  // line still gets its line feed.
  EXPECT_EQ(web::TextReplyBody(std::string("ab\0cd", 5)), "\xEF\xBB\xBF" "ab\n");
}

}  // namespace

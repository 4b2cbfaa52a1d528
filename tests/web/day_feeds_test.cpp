// The journal and archive feeds of a chosen day, read from day files that the core's own
// writers produced: exact texts, the date rules, JSON validity, and the replies over HTTP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/arrays_vars.h"
#include "platform/string_list.h"
#include "tests/web/mimic_fixture.h"
#include "tests/web/report_fixture.h"
#include "web/day_feeds.h"
#include "web/day_files.h"
#include "web/http_text.h"
#include "web/mimic_router.h"

using namespace webtest;
using nlohmann::json;

namespace {

// Runs one feed and joins its lines into the text the tests compare. A name other than "reg" and
// "analog" goes to the chart. A feed that writes no lines gives "", and an exception from a feed
// passes through to the caller, which DateRules relies on.
std::string Feed(const std::string& name, const std::string& query) {
  platform::StringList lines;
  if (name == "reg") Ask_json_reg(name, query, lines);
  else if (name == "analog") Ask_json_analog(name, query, lines);
  else Ask_json_chart(name, query, lines);
  return platform::JoinLines(lines);
}

// The tests append "&rh[]=..." to this, never the other way round unless they want no datasets:
// the last rh item takes in whatever follows it in the query.
const std::string kDay = "p_year=2023&p_mounth=7&p_day=5";

class DayFeeds : public DayFilesTest {};

// An event is the object name, the tag's display name and the state or command, with a blank after
// each name even when it is empty. So a tag without an object starts with one blank, and a record
// with tag 0 starts with two.
TEST_F(DayFeeds, JournalRecordsAreExactAndValidJson) {
  const int pump = AddArchivedTag("P1", "Насос 1", "0");
  Tx[pump].Obj_Rus_Name = "Котельная";
  const int odd = AddArchivedTag("Q", "Клапан \"А\\Б\"", "0");
  JournalAt(2023, 7, 5, 12, 0, 1, pump, "1", "");
  JournalAt(2023, 7, 5, 12, 0, 2, odd, "", "Команда\tВключить");
  JournalAt(2023, 7, 5, 23, 59, 59, 0, "", "Команда Отключить");
  EXPECT_EQ(Feed("reg", kDay),
            "[\n"
            "  {\n"
            "    \"N\": \"1\",\n"
            "    \"Время\": \"12:00:01\",\n"
            "    \"Событие\": \"Котельная Насос 1 Включение \"\n"
            "  },\n"
            "  {\n"
            "    \"N\": \"2\",\n"
            "    \"Время\": \"12:00:02\",\n"
            "    \"Событие\": \" Клапан \\\"А\\\\Б\\\" Команда\\tВключить\"\n"
            "  },\n"
            "  {\n"
            "    \"N\": \"3\",\n"
            "    \"Время\": \"23:59:59\",\n"
            "    \"Событие\": \"  Команда Отключить\"\n"
            "  }\n"
            "]\n");
  // Parsing undoes the escapes: the quotes, the backslash and the tab must come back as they were
  // written to the journal.
  const json j = json::parse(Feed("reg", kDay));
  EXPECT_EQ(j[1]["Событие"], " Клапан \"А\\Б\" Команда\tВключить");

  // A missing day, an empty file.
  EXPECT_EQ(Feed("reg", "p_year=2023&p_mounth=7&p_day=6"),
            "[\n  {\n    \"N\": \"0\",\n    \"Время\": \"Нет данных\",\n    \"Событие\": \"Нет файла \"\n  }\n]\n");
  // An empty file differs from a missing one: it gives an array without records, while a missing
  // day gives one record numbered 0 that says there is no file.
  testutil::WriteFile(DayFolder(2023, 7, 7) + "reg.txt", "");
  EXPECT_EQ(Feed("reg", "p_year=2023&p_mounth=7&p_day=7"), "[\n]\n");
  // Other line ends, a line without a blank, bytes that are no UTF-8 (repaired, so the feed
  // stays valid JSON).
  testutil::WriteFile(DayFolder(2023, 7, 8) + "reg.txt", "\xEF\xBB\xBF" "10:00:00 a\r\nnoblank\rbad \xFF\n");
  // Three records show that CR LF, a lone CR and LF each end a line and that the byte order mark
  // is not part of the first time. The line without a blank goes whole into the time, and the byte
  // FF becomes U+FFFD (EF BF BD).
  const json k = json::parse(Feed("reg", "p_year=2023&p_mounth=7&p_day=8"));
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0]["Время"], "10:00:00");
  EXPECT_EQ(k[1]["Время"], "noblank");
  EXPECT_EQ(k[1]["Событие"], "");
  EXPECT_EQ(k[2]["Событие"], "\xEF\xBF\xBD");
}

TEST_F(DayFeeds, DateRules) {
  const int t = AddArchivedTag("T", "T", "1");
  // The pinned day supplies the parts of a date that a query leaves out. A leap day is used so
  // that a missing year or month matters to the validity of the rest.
  PinClock(2024, 2, 29);
  JournalAt(2024, 2, 29, 8, 0, 0, t, "1", "today");
  JournalAt(2024, 2, 5, 8, 0, 0, t, "1", "fifth");
  // The year 4464 is 70000 - 65536, so the query p_year=70000 below must find this record.
  JournalAt(4464, 1, 2, 8, 0, 0, t, "1", "far");
  // Pinned again after the journal writes, so that the queries below count from 29 February 2024
  // whatever clock the writes left behind.
  PinClock(2024, 2, 29);
  struct Case {
    const char* query;
    const char* event;  // "" when the day has no file
  } cases[] = {
      {"", "today"},
      {"p_day=29", "today"},
      {"p_day=x", "today"},                        // no integer: today's day
      {"p_day=5", "fifth"},                        // today's year and month
      {"p_day=$5", "fifth"},                       // an integer in hexadecimal form
      {"rh[]=T&p_day=5", "fifth"},                 // found anywhere in the query
      {"p_day=5&p_day=6", "fifth"},                // the first occurrence
      {"p_year=70000&p_mounth=1&p_day=2", "far"},  // held as an unsigned 16-bit number
      {"p_year=2023&p_mounth=7&p_day=5", ""},
  };
  for (const Case& c : cases) {
    const std::string r = Feed("reg", c.query);
    // The closing quote in the search ties the match to the end of the event text, so a name
    // elsewhere in the reply cannot pass for it.
    if (*c.event) EXPECT_NE(r.find(std::string(c.event) + "\""), std::string::npos) << c.query << "\n" << r;
    else EXPECT_NE(r.find("Нет файла "), std::string::npos) << c.query;
  }
  // Missing parts come from the pinned day here too: "p_mounth=2&p_day=30" is 30 February 2024.
  // The year 10000 fits in 16 bits, so it is refused by the date check and not wrapped. All three
  // feeds must throw, not fall back to today.
  for (const char* bad : {"p_mounth=13", "p_mounth=2&p_day=30", "p_year=2023&p_mounth=2&p_day=29", "p_year=0",
                          "p_day=0", "p_day=-1", "p_year=10000"}) {
    for (const char* feed : {"reg", "analog", "chart"}) EXPECT_THROW(Feed(feed, bad), std::exception) << bad << " " << feed;
  }
  // 2000 is a leap year because it divides by 400. The day has no file, which the journal feed
  // answers with its placeholder record, so only the date itself could throw.
  EXPECT_NO_THROW(Feed("reg", "p_year=2000&p_mounth=2&p_day=29"));
}

TEST_F(DayFeeds, AnalogRowsAreExact) {
  AddArchivedTag("P", "Давление", "12.346");
  AddArchivedTag("N1", "1-й насос", "??");
  AddArchivedTag("T3", "a.b!c", "7");
  // Each ArchiveAt call appends a row with the tags' values at that moment, so the texts must be
  // changed between the two calls. The first tag added has index 1.
  ArchiveAt(2023, 7, 5, 10, 0, 0);
  Tx[1].Text = "-1.5";
  Tx[2].Text = "-123456";
  Tx[3].Text = "2.345";
  ArchiveAt(2023, 7, 5, 10, 0, 5);
  EXPECT_EQ(Feed("analog", kDay),
            "[\n"
            "  {\n"
            "  \"Время\": \"10:00:00\",\n"
            "  \"Давление\": \"12.35\",\n"
            "  \"n_й насос\": \"??\",\n"
            "  \"a_b_c\": \"7.00\"\n"
            "  },\n"
            "  {\n"
            "  \"Время\": \"10:00:05\",\n"
            "  \"Давление\": \"-1.50\",\n"
            "  \"n_й насос\": \"-123456\",\n"
            "  \"a_b_c\": \"2.35\"\n"
            "  }\n"
            "]\n");
  EXPECT_NO_THROW(json::parse(Feed("analog", kDay)));

  // Rows with fewer or more cells than names; a header without quotes.
  testutil::WriteFile(DayFolder(2023, 7, 6) + "archiv.csv", "\"Время\";\"A\";\r\n10:00:00;\n10:00:01;1;2;3;tail\n");
  // Cells are paired with header names by position. The first row has a time but no value and gets
  // no "A"; in the second, "1" goes to "A" and the cells beyond the last name are dropped.
  EXPECT_EQ(Feed("analog", "p_year=2023&p_mounth=7&p_day=6"),
            "[\n  {\n  \"Время\": \"10:00:00\"\n  },\n  {\n  \"Время\": \"10:00:01\",\n  \"A\": \"1.00\"\n  }\n]\n");
  testutil::WriteFile(DayFolder(2023, 7, 7) + "archiv.csv", "Время;A;\r\n10:00:00;1;\n");
  // Names are read only from quotes, so this header yields none. The row still makes an object,
  // but an empty one, since none of its cells has a key.
  EXPECT_EQ(Feed("analog", "p_year=2023&p_mounth=7&p_day=7"), "[\n  {\n  }\n]\n");
  // Only a header, or no file: nothing (404).
  testutil::WriteFile(DayFolder(2023, 7, 8) + "archiv.csv", "\"Время\";\"A\";\r\n");
  EXPECT_EQ(Feed("analog", "p_year=2023&p_mounth=7&p_day=8"), "");
  EXPECT_EQ(Feed("analog", "p_year=2023&p_mounth=7&p_day=9"), "");
  EXPECT_EQ(Feed("chart", "p_year=2023&p_mounth=7&p_day=8&rh[]=A"), "");
  EXPECT_EQ(Feed("chart", "p_year=2023&p_mounth=7&p_day=9&rh[]=A"), "");
}

TEST_F(DayFeeds, ObjectKeysAndHeaderScan) {
  // Each row holds the input, the result with the flag false and the result with it true. The flag
  // only decides whether a dot is kept: "a.b" gives "a_b" or "a.b".
  const char* keys[][3] = {
      {"1-й насос", "n_й насос", "n_й насос"},
      {"", "", ""},
      {"a.b", "a_b", "a.b"},
      {"!@#$%^&*()-=+\\|/,<>?:;'\"`x", "_________________________x", "_________________________x"},
      {"9", "n", "n"},
      {"Уровень 2", "Уровень 2", "Уровень 2"},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(Good_str_name_comment(k[0], false), k[1]) << k[0];
    EXPECT_EQ(Good_str_name_comment(k[0], true), k[2]) << k[0];
  }
  using L = platform::StringList;
  // The separators between quoted names are not part of a name, single quotes work like double
  // ones, and a last name without its closing quote is still taken.
  EXPECT_EQ(Archive_header_names("\"Время\";\"T1\";\"T2\";"), (L{"Время", "T1", "T2"}));
  EXPECT_EQ(Archive_header_names("'A';'B';"), (L{"A", "B"}));
  EXPECT_EQ(Archive_header_names("pre\"A\";\"B"), (L{"preA", "B"}));  // text before a quote joins the name
  EXPECT_EQ(Archive_header_names("no quotes;here;"), L{});
  EXPECT_EQ(Archive_header_names(""), L{});
  std::string t, e;
  // The split is at the first blank, which belongs to neither part. Later blanks, including the
  // trailing one, stay in the event.
  Get_time_and_event("12:00:01 Котельная Насос 1 Включение ", t, e);
  EXPECT_EQ(t, "12:00:01");
  EXPECT_EQ(e, "Котельная Насос 1 Включение ");
  L rh;
  Get_array_from_str_rh("rh[]=T1&rh[]=T2&x=1", rh);
  // The last item runs to the end of the query with its "&" removed, so "T2&x=1" becomes "T2x=1".
  // This is why a chart query must put its rh items after the date.
  EXPECT_EQ(rh, (L{"T1", "T2x=1"}));
}

TEST_F(DayFeeds, ChartIsExactWithGapsForLostReadings) {
  AddArchivedTag("T1", "Уровень", "1.5");
  AddArchivedTag("T2", "Давление", "??");
  ArchiveAt(2023, 7, 5, 10, 0, 0);
  Tx[1].Text = "??";
  Tx[2].Text = "3";
  ArchiveAt(2023, 7, 5, 10, 0, 5);
  Tx[1].Text = "2.345";
  ArchiveAt(2023, 7, 5, 10, 0, 10);
  // This part does not depend on the tags asked for; only the date in the title comes from the
  // query, as day, month and year with leading zeros.
  const std::string tail =
      "\t\t ]\n"
      "  },\n"
      "   \"options\":{\n"
      "   \"title\":{\"text\":\"График за 05.07.2023\",\"display\":true},\n"
      "\t\t\"responsive\":true,\n"
      "\t\t\"tooltips\":{\"backgroundColor\":\"rgba(0,0,0,0.8)\",\"mode\":\"index\",\"intersect\":false},\n"
      "\t\t\"hover\":{\"mode\":\"nearest\",\"intersect\":true},\n"
      "\t\t\"scales\":{\n"
      "\t\t  \"xAxes\":[{\"type\":\"category\",\"display\":true,\"scaleLabel\":{\"display\":true,\"labelString\":"
      "\"Время\"}}],\n"
      "\t\t\"yAxes\":[{\"type\":\"linear\",\"display\":true,\"scaleLabel\":{\"display\":true,\"labelString\":"
      "\"Значения\"}}]\n"
      "\t\t\t    }\n"
      "\t}\n"
      "}\n";
  const std::string head =
      "{\n"
      "  \"type\":\"line\",\n"
      "  \"data\":{\"labels\":[\n"
      "  \"10:00:00\",\n"
      "  \"10:00:05\",\n"
      "  \"10:00:10\"\n"
      "   ],\n"
      "    \"datasets\":[\n";
  // T9 has no column: one dataset, without a trailing comma; "??" is a gap.
  EXPECT_EQ(Feed("chart", kDay + "&rh[]=T1&rh[]=T9"),
            head +
                "{\"data\":[1.50,null,2.35],\"label\": \"Уровень\",\"fill\":false,\"backgroundColor\": \"rgb(54, 162, "
                "235)\", \"borderColor\": \"rgb(54, 162, 235)\"}\n" +
                tail);
  // Datasets follow the order of the columns in the file, not of the query: T2 is asked for first
  // but T1 still comes first. The comma stands only between datasets.
  EXPECT_EQ(Feed("chart", kDay + "&rh[]=T2&rh[]=T1"),
            head +
                "{\"data\":[1.50,null,2.35],\"label\": \"Уровень\",\"fill\":false,\"backgroundColor\": \"rgb(54, 162, "
                "235)\", \"borderColor\": \"rgb(54, 162, 235)\"},\n"
                "{\"data\":[null,3.00,3.00],\"label\": \"Давление\",\"fill\":false,\"backgroundColor\": \"rgb(255, 99, "
                "132)\", \"borderColor\": \"rgb(255, 99, 132)\"}\n" +
                tail);
  // Nothing asked, or other parameters after the last item: labels without datasets.
  EXPECT_EQ(Feed("chart", kDay), head + tail);
  // The last item swallows the date parameters and becomes "T1p_year=2023p_mounth=7p_day=5", which
  // names no tag. The date is still found, as it is searched for in the whole query.
  EXPECT_EQ(Feed("chart", "rh[]=T1&" + kDay), head + tail);
  const json j = json::parse(Feed("chart", kDay + "&rh[]=T1&rh[]=T2"));
  EXPECT_TRUE(j["data"]["datasets"][0]["data"][1].is_null());
  EXPECT_EQ(j["data"]["datasets"][1]["data"][2], 3.0);
}

TEST_F(DayFeeds, ChartColoursShortRowsAndSharedNames) {
  std::string wanted = kDay;
  for (int c = 1; c <= 12; ++c) {
    // Tag number c has the value c, so a dataset's first value tells which column it was read
    // from.
    AddArchivedTag("T" + std::to_string(c), "N" + std::to_string(c), std::to_string(c));
    wanted += "&rh[]=T" + std::to_string(c);
  }
  ArchiveAt(2023, 7, 5, 10, 0, 0);
  // A row written after the set of archived tags shrank: the missing cells are gaps.
  const std::string file = DayFolder(2023, 7, 5) + "archiv.csv";
  // The second row has values for T1 and T2 only. The third is a time with no semicolon after it,
  // which gives an empty label and a gap in every dataset, but still counts as a row.
  testutil::WriteFile(file, testutil::ReadFile(file) + "10:00:01;1;2;\n10:00:02\n");
  const json j = json::parse(Feed("chart", wanted));
  const json& sets = j["data"]["datasets"];
  ASSERT_EQ(sets.size(), 12u);
  EXPECT_EQ(sets[0]["borderColor"], "rgb(54, 162, 235)");
  EXPECT_EQ(sets[9]["borderColor"], "rgb(255, 99, 132)");
  // The colours repeat: the eleventh dataset has that of the first.
  EXPECT_EQ(sets[10]["borderColor"], "rgb(54, 162, 235)");
  EXPECT_EQ(sets[2]["data"], json::parse("[3.0, null, null]"));
  EXPECT_EQ(sets[1]["data"], json::parse("[2.0, 2.0, null]"));
  EXPECT_EQ(j["data"]["labels"], json::parse(R"(["10:00:00","10:00:01",""])"));

  // Two archived tags with one display name: both columns belong to the later tag.
  testutil::TempDir other;
  UseAppFolder(other.path());
  // Tags are counted from zero again, so that A and B are the only ones in the new folder's
  // archive.
  kolTXT = 0;
  AddArchivedTag("A", "Same", "1");
  AddArchivedTag("B", "Same", "2");
  ArchiveAt(2023, 7, 5, 10, 0, 0);
  const json b = json::parse(Feed("chart", kDay + "&rh[]=B"));
  ASSERT_EQ(b["data"]["datasets"].size(), 2u);
  EXPECT_EQ(b["data"]["datasets"][0]["label"], "Same");
  EXPECT_EQ(b["data"]["datasets"][1]["label"], "Same");
  // A column is matched to its tag by display name, and "Same" leads to B. Asking for A therefore
  // finds no column, though A's values are in the file.
  EXPECT_EQ(json::parse(Feed("chart", kDay + "&rh[]=A"))["data"]["datasets"].size(), 0u);
}

// However much of a chart's values it may hold at once, the chart is the same: all held, some
// columns at a time from further readings of the file, or a column going out while it is read.
TEST_F(DayFeeds, ChartIsTheSameWhateverItMayHold) {
  std::string file = "\"Время\";";
  std::string wanted = kDay;
  for (int c = 1; c <= 6; ++c) {
    AddArchivedTag("T" + std::to_string(c), "N" + std::to_string(c), "0");
    file += "\"N" + std::to_string(c) + "\";";
    wanted += "&rh[]=T" + std::to_string(c);
  }
  file += "\r\n";
  for (int r = 0; r < 40; ++r) {
    // Rows run from 10:00:10 to 10:00:49, so the seconds always have two digits.
    file += "10:00:" + std::to_string(10 + r) + ";";
    for (int c = 1; c <= (r % 7 == 3 ? 3 : 6); ++c)  // some short rows
      file += (c == 2 && r % 5 == 0 ? std::string("??") : std::to_string(r * c * (c == 4 ? 1000 : 1)) + ".125") + ";";
    file += "\r\n";
  }
  testutil::WriteFile(DayFolder(2023, 7, 5) + "archiv.csv", file);
  // The chart under the default limit is the reference for every smaller one.
  const std::string whole = Feed("chart", wanted);
  ASSERT_EQ(json::parse(whole)["data"]["datasets"].size(), 6u);
  // The limit is shared by the whole program, so it is put back at the end; otherwise later charts
  // would run under the last value of the loop.
  const size_t defaultHeld = Day_feed_limits.ChartHeldBytes;
  for (size_t held : {0, 1, 250, 400, 700}) {
    Day_feed_limits.ChartHeldBytes = held;
    EXPECT_EQ(Feed("chart", wanted), whole) << held;
    // Written twice from one feed (measured, then sent): the same bytes.
    std::unique_ptr<TLineSource> feed = Day_feed("chart", wanted);
    platform::StringList a, b;
    // The second pass starts on a feed that the first has read to its end, so the source must be
    // able to begin again, including any readings of the file it needs for columns it could not
    // hold.
    Write_lines(*feed, a);
    Write_lines(*feed, b);
    EXPECT_EQ(a, b) << held;
  }
  Day_feed_limits.ChartHeldBytes = defaultHeld;
}

TEST_F(DayFeeds, TwoDecimals) {
  // Halves round away from zero by the decimal text, not by the binary value: the double nearest
  // 9.995 lies just below it and would print as 9.99, but 10.00 is wanted. A carry may add a digit
  // (99.999 to 100.00), and a value that rounds to zero loses its minus sign.
  const char* cases[][2] = {
      {"12.346", "12.35"}, {"7", "7.00"},     {"-1.5", "-1.50"},   {"2.345", "2.35"},  {"0.125", "0.13"},
      {"-0.125", "-0.13"}, {"-0.001", "0.00"}, {"9.995", "10.00"}, {"1E3", "1000.00"}, {"1.5E-7", "0.00"},
      {"99.999", "100.00"}, {"-99.995", "-100.00"},
  };
  std::string out;
  for (const auto& c : cases) {
    ASSERT_TRUE(web::Format_two_decimals(c[0], out)) << c[0];
    EXPECT_EQ(out, c[1]) << c[0];
  }
  for (const char* no : {"??", "12,5", "", "NULL", "1.5x", " 1", "inf"}) EXPECT_FALSE(web::Format_two_decimals(no, out));
}

// The feeds through the mimic server: UTF-8 with its byte order mark, 404 for nothing,
// 500 for an impossible date.
TEST_F(MimicServerTest, DayFeedsOverHttp) {
  AddArchivedTag("T1", "Уровень", "1.5");
  ArchiveAt(2023, 7, 5, 10, 0, 0);
  JournalAt(2023, 7, 5, 10, 0, 0, 1, "", "x");
  Start();
  HttpReply r = Get("/reg.json?" + kDay);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(json::parse(r.body.substr(3))[0]["Событие"], " Уровень x");
  EXPECT_EQ(Get("/analog.json?p_year=2023&p_mounth=7&p_day=6").status, 404);
  // The impossible month makes the feed throw, and the server must turn that into a reply and not
  // a dropped connection.
  HttpReply bad = Get("/chart.json?p_mounth=13&rh[]=T1");
  EXPECT_EQ(bad.status, 500);
  HttpReply chart = Get("/chart.json?" + kDay + "&rh[]=T1");
  EXPECT_EQ(json::parse(chart.body.substr(3))["data"]["datasets"][0]["data"][0], 1.5);

  // Made while they are sent: the bytes of the whole-text reply, on one kept-alive connection.
  HttpConnection c(port);
  for (const char* target : {"/reg.json?", "/analog.json?", "/chart.json?", "/reg.json?"}) {
    // The feed's name is cut from between the slash and the dot: in "/reg.json?" the dot is at 4,
    // so substr(1, 3) gives "reg".
    const std::string feed = std::string(target).substr(1, std::string(target).find('.') - 1);
    const std::string query = kDay + (feed == "chart" ? "&rh[]=T1" : "");
    ASSERT_TRUE(c.Send(Request("GET", target + query)));
    // Each reply must be exactly as long as its Content-Length says, or the next one on this
    // connection would be read from the wrong byte. The journal is asked for again at the end to
    // show that the connection is still in step after the others.
    HttpReply h = c.Read();
    ASSERT_TRUE(h.ok) << target;
    EXPECT_EQ(h.head, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: application/json; charset=utf-8\r\n"
                      "Content-Length: " +
                          std::to_string(h.body.size()) + "\r\nCache-Control: no-cache\r\n\r\n");
    // The expected body is built from the same feed written out as a whole text, so the two ways
    // of replying are compared byte for byte.
    EXPECT_EQ(h.body, web::TextReplyBody(Feed(feed, query))) << target;
  }
  HttpReply none = Get("/analog.json?p_year=2023&p_mounth=7&p_day=6");
  // A reply for nothing still carries the byte order mark and the JSON content type; its body is
  // those three bytes alone.
  EXPECT_EQ(none.body, "\xEF\xBB\xBF");
  EXPECT_EQ(none.Header("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace

// The two renderers of query results: JSON rows and Chart.js line-chart configurations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/arrays_vars.h"
#include "scripting/sql_json.h"

namespace {

db::ResultSet Set(std::vector<std::string> cols, std::vector<std::vector<db::Cell>> rows) {
  db::ResultSet s;
  s.columns = std::move(cols);
  s.rows = std::move(rows);
  return s;
}

std::string Rows(const db::ResultSet& s) {
  std::string text;
  DataSetToStringListJson_v(s, "ignored", text);
  return text;
}

TEST(SqlJsonRows, TwoRowsGiveTenLinesEachEndedByLineFeed) {
  const std::string got = Rows(Set({"id", "name"}, {{"1", "a"}, {"2", "b"}}));
  EXPECT_EQ(got,
            "[\n"
            "{\n"
            "\"id\": \"1\",\n"
            "\"name\": \"a\"\n"
            "},\n"
            "{\n"
            "\"id\": \"2\",\n"
            "\"name\": \"b\"\n"
            "}\n"
            "]\n");
  EXPECT_TRUE(nlohmann::json::accept(got));
}

TEST(SqlJsonRows, NamesAndValuesAreEscapedAndNullIsEmpty) {
  const std::string got = Rows(Set({"a\"b", "c\\d"}, {{std::string("x\"y\\z\n\x01\tЖ"), std::nullopt}}));
  EXPECT_EQ(got,
            "[\n{\n"
            "\"a\\\"b\": \"x\\\"y\\\\z\\n\\u0001\\tЖ\",\n"
            "\"c\\\\d\": \"\"\n"
            "}\n]\n");
  const auto j = nlohmann::json::parse(got);
  EXPECT_EQ(j[0]["a\"b"], "x\"y\\z\n\x01\tЖ");
}

TEST(SqlJsonRows, OneColumnOneRow) {
  EXPECT_EQ(Rows(Set({"n"}, {{"5"}})), "[\n{\n\"n\": \"5\"\n}\n]\n");
}

// Builds the text of one dataset to compare with: `data` is the finished number list, `name` must
// already be escaped, and `colour` indexes array_color for both colour entries.
std::string Dataset(const std::string& data, const std::string& name, int colour) {
  const std::string c = array_color[colour];
  return "{\"data\":\r\n[" + data + "],\"label\": \"" + name + "\",\"fill\":false,\"backgroundColor\": \"" + c +
         "\", \"borderColor\": \"" + c + "\"}";
}

std::string Chart(const std::string& labels, const std::vector<std::string>& datasets) {
  std::string s = "{\r\n  \"type\":\"line\",\r\n  \"data\":{\"labels\":[" + labels + "],\r\n\"datasets\":[";
  // The separator goes before each dataset but the first, so none trails after the last.
  for (size_t i = 0; i < datasets.size(); ++i) s += (i ? ",\r\n" : "") + datasets[i];
  return s + "  ]\r\n}\r\n}";
}

TEST(SqlJsonChart, LabelColumnLastGivesDatasetsForTheOthersWithoutTrailingSeparator) {
  const auto s = Set({"t", "p", "day"}, {{"1.5", "2", "mon"}, {"3", "4", "tue"}});
  // A dataset's colour is its column index plus one: t is column 0 and takes 1, p is column 1 and
  // takes 2.
  EXPECT_EQ(DataSetToJsonForChart_ext(s, "day"),
            Chart("\"mon\",\"tue\"", {Dataset("1.5,3", "t", 1), Dataset("2,4", "p", 2)}));
}

TEST(SqlJsonChart, UnknownLabelUsesTheFirstColumnAndLeavesItOut) {
  const auto s = Set({"d", "v"}, {{"x", "1"}, {"y", "2"}});
  EXPECT_EQ(DataSetToJsonForChart_ext(s, "nope"), Chart("\"x\",\"y\"", {Dataset("1,2", "v", 2)}));
}

TEST(SqlJsonChart, TheLastColumnOfTheLabelsNameIsTheLabelColumn) {
  const auto s = Set({"l", "v", "l"}, {{"a", "1", "b"}});
  // Index 2 is the last column named l, so its "b" is the label; the first l is drawn as data, and
  // its "a" is no number and becomes null.
  EXPECT_EQ(DataSetToJsonForChart_ext(s, "l"), Chart("\"b\"", {Dataset("null", "l", 1), Dataset("1", "v", 2)}));
}

TEST(SqlJsonChart, NoRowsGiveOneEmptyLabelAndEmptyDataLists) {
  // With no rows read the label column stays the first, whatever its name.
  const auto s = Set({"a", "b", "c"}, {});
  // Column a is skipped although b was asked for; b and c are columns 1 and 2, hence colours 2 and
  // 3.
  EXPECT_EQ(DataSetToJsonForChart_ext(s, "b"), Chart("\"\"", {Dataset("", "b", 2), Dataset("", "c", 3)}));
}

TEST(SqlJsonChart, FirstCommaBecomesAPointUnlessItIsTheFirstCharacter) {
  const auto s = Set({"l", "v"}, {{"a,b", "12,5"}, {",x", ",5"}, {"c", "1,2,3"}});
  // ",5" keeps its comma and is no number; "1.2,3" is no number either.
  EXPECT_EQ(DataSetToJsonForChart_ext(s, "l"), Chart("\"a.b\",\",x\",\"c\"", {Dataset("12.5,null,null", "v", 2)}));
}

TEST(SqlJsonChart, EmptyAndNonNumericCellsAreNullAndLabelsAreEscaped) {
  // A null cell is "" as a label but null as data. 007 must lose its zeros, since JSON allows no
  // leading ones, while -2E3 is valid as written and stays.
  const auto s = Set({"lab", "v\"1"}, {{"q\"\\", std::nullopt}, {std::nullopt, "abc"}, {"z", "007"}, {"n", "-2E3"}});
  EXPECT_EQ(DataSetToJsonForChart_ext(s, "lab"),
            Chart("\"q\\\"\\\\\",\"\",\"z\",\"n\"", {Dataset("null,null,7,-2E3", "v\\\"1", 2)}));
}

TEST(SqlJsonChart, EleventhAndLaterColumnsTakeTheirColourModuloTheTable) {
  std::vector<std::string> cols;
  std::vector<db::Cell> row;
  for (int j = 0; j < 13; ++j) {
    cols.push_back("c" + std::to_string(j));
    row.push_back(std::to_string(j));
  }
  const std::string got = DataSetToJsonForChart_ext(Set(cols, {row}), "c0");
  const auto j = nlohmann::json::parse(got);
  const auto& ds = j["data"]["datasets"];
  ASSERT_EQ(ds.size(), 12u);
  for (size_t k = 0; k < ds.size(); ++k) {
    // Column 0 is the label column, so dataset k shows column k + 1: dataset 9 is column 10 with
    // colour (10 + 1) % 11 = 0, where the table starts again.
    const size_t column = k + 1;
    EXPECT_EQ(ds[k]["borderColor"], array_color[(column + 1) % 11]) << column;
    EXPECT_EQ(ds[k]["label"], "c" + std::to_string(column));
  }
  EXPECT_EQ(ds[9]["backgroundColor"], array_color[0]);   // column 10
  EXPECT_EQ(ds[10]["backgroundColor"], array_color[1]);  // column 11
}

TEST(SqlJsonChart, NoColumnsGiveAnEmptyText) { EXPECT_EQ(DataSetToJsonForChart_ext(db::ResultSet(), "x"), ""); }

TEST(SqlJsonChart, EveryReplyIsValidJson) {
  // Each set has at least one column, because a result without columns gives an empty text, which
  // is not JSON. NAN and INF are no JSON numbers, and the parser refuses 1E400 as out of range, so
  // none of them may be copied out bare.
  const std::vector<db::ResultSet> sets = {
      Set({"a"}, {}),
      Set({"a"}, {{"1"}}),
      Set({"l", "v"}, {{"\x02", "NAN"}, {"\n", "INF"}, {"ж", "1E400"}}),
      Set({"l", "v", "w"}, {{"x", "", "1,5"}}),
  };
  for (const auto& s : sets) {
    const std::string got = DataSetToJsonForChart_ext(s, "l");
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

}  // namespace

// The classic page builders: the head and foot of every page, the current-value tables with
// the object filter, the journal and archive of a chosen day, escaping of every outside text.
// The pages' fixed lines come from a golden description of the pages (data/classic_pages.txt),
// kept apart from the builders' code.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/arrays_vars.h"
#include "platform/string_list.h"
#include "tests/web/report_fixture.h"
#include "web/classic_pages.h"

using namespace webtest;
using L = platform::StringList;

namespace {

L Page(void (*body)(const std::string&, const std::string&, L&), const std::string& kind, const std::string& query) {
  L lines;
  body(kind, query, lines);
  return lines;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = s.find(sep, at)) != std::string::npos; at = end + 1) out.push_back(s.substr(at, end - at));
  out.push_back(s.substr(at));
  return out;
}

// The golden description of the pages' fixed lines, by section.
class Golden {
 public:
  using Lines = std::map<std::string, L>;
  using Texts = std::map<std::string, std::string>;

  Golden() {
    const L file = platform::SplitLines(testutil::ReadFile(std::string(DEDIRAR_SOURCE_DIR) +
                                                           "/tests/web/data/classic_pages.txt"));
    L* section = nullptr;
    for (const std::string& line : file) {
      if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
        section = &sections_[line.substr(1, line.size() - 2)];
      } else if (section && !line.empty() && line[0] != '#') {
        section->push_back(line == "{empty}" ? "" : line);
      }
    }
  }

  // A section, each line that is exactly a key of `lines` replaced by those lines and each
  // key of `texts` within a line by its text.
  L Section(const std::string& name, const Lines& lines = {}, const Texts& texts = {}) const {
    const auto it = sections_.find(name);
    EXPECT_NE(it, sections_.end()) << "no section " << name;
    L out;
    if (it == sections_.end()) return out;
    for (std::string line : it->second) {
      const auto fill = lines.find(line);
      if (fill != lines.end()) {
        out.insert(out.end(), fill->second.begin(), fill->second.end());
        continue;
      }
      for (const auto& [key, text] : texts)
        for (size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), text);
      out.push_back(line);
    }
    return out;
  }
  std::string Line(const std::string& name, const Texts& texts = {}) const {
    const L l = Section(name, {}, texts);
    EXPECT_EQ(l.size(), 1u) << name;
    return l.empty() ? "" : l[0];
  }
  // Where a line of the section stands.
  size_t IndexOf(const std::string& name, const std::string& line) const {
    const L l = Section(name);
    return static_cast<size_t>(std::find(l.begin(), l.end(), line) - l.begin());
  }

  // The head of a document: its title line, if any, and each tab in its current or plain form.
  L Head(const std::string& document) const {
    L title, tabs;
    for (const std::string& t : Section("titles")) {
      const auto f = Split(t, '|');
      if (f.size() == 2 && f[0] == document) title.push_back(f[1]);
    }
    for (const std::string& t : Section("tabs")) {
      const auto f = Split(t, '|');
      if (f.size() != 3) continue;
      const auto docs = Split(f[0], ',');
      tabs.push_back(std::find(docs.begin(), docs.end(), document) != docs.end() ? f[1] : f[2]);
    }
    EXPECT_EQ(tabs.size(), 4u);
    return Section("head", {{"{title}", title}, {"{tabs}", tabs}});
  }

  // Options from..to, `chosen` selected, labelled by `labels` (1-based) or the number.
  L Options(int from, int to, int chosen, const L& labels = {}) const {
    L out;
    for (int v = from; v <= to; ++v)
      out.push_back(Line(v == chosen ? "chosen option" : "option",
                         {{"{value}", std::to_string(v)},
                          {"{label}", labels.empty() ? std::to_string(v) : labels[static_cast<size_t>(v - 1)]}}));
    return out;
  }
  // The day form of `action` with year, month and day chosen, the years up to `lastYear`.
  L DayForm(const std::string& action, int y, int m, int d, int lastYear) const {
    return Section("day form",
                   {{"{years}", Options(std::stoi(Line("first year")), lastYear, y)},
                    {"{months}", Options(1, 12, m, Section("months"))},
                    {"{days}", Options(1, 31, d)}},
                   {{"{action}", action}});
  }

 private:
  std::map<std::string, L> sections_;
};

const Golden& G() {
  static const Golden g;
  return g;
}

class ClassicPages : public DayFilesTest {};

TEST_F(ClassicPages, HeadAndFoot) {
  for (const char* document :
       {"/", "/titek.php", "/tstek.php", "/reg.php", "/alarm.php", "/arch.php", "/mb.php", "/cli.php", "/mbd.php",
        "/other"}) {
    L head;
    Ask_verh(document, head);
    EXPECT_EQ(head, G().Head(document)) << document;
  }
  EXPECT_EQ(G().Head("/reg.php").size(), 43u);
  EXPECT_EQ(G().Head("/mbd.php").size(), 42u);

  // The two credit lines are the builder's own; their form is fixed.
  L foot;
  Ask_niz("/", foot);
  const size_t credits = G().IndexOf("foot", "{credits}");
  ASSERT_EQ(foot.size(), G().Section("foot").size() + 1);
  EXPECT_EQ(foot, G().Section("foot", {{"{credits}", {foot[credits], foot[credits + 1]}}}));
  EXPECT_EQ(foot[credits].rfind("<div class=\"vlinks\"><a href=", 0), 0u);
  EXPECT_EQ(foot[credits + 1].rfind("<div class=\"v\">", 0), 0u);
  EXPECT_NE(foot[credits + 1].find(" | <a href="), std::string::npos);
  EXPECT_NE(foot[credits + 1].find(">2018</a></div></div>"), std::string::npos);
}

TEST_F(ClassicPages, CurrentValuesWithTheObjectFilter) {
  struct T {
    const char* perem;
    const char* rus;
    const char* objRus;
    const char* objEng;
    const char* text;
    bool discrete;
    int reg;
  } tags[] = {
      {"An1", "Давление", "", "KU1", "12.3456", false, -1},
      {"D1", "", "Котельная", "KU1", "True", true, 0},
      {"An2", "", "", "KU2", "??", false, 7},
      {"An3", "<b>x</b>", "A&B", "KU1", "5", false, 1},
      {"D2", "Насос", "", "KU2", "0", true, 12},
      {"D3", "Клапан", "", "", "??", true, -1},
      {"An4", "Поток", "", "KU2", "12,5", false, -1},
      {"D4", "Выключатель", "", "", "-1", true, -1},
  };
  for (const T& t : tags) {
    const int i = ++kolTXT;
    Tx[i].perem = t.perem;
    Tx[i].Rus_name = t.rus;
    Tx[i].Obj_Rus_Name = t.objRus;
    Tx[i].Obj_Eng_Name = t.objEng;
    Tx[i].Text = t.text;
    Tx[i].diskr_perem = t.discrete;
    Tx[i].MB_NomerReg = t.reg;
  }
  // The page of a kind with the "all" option chosen or offered, and these rows.
  auto values = [](bool analog, bool all, const L& rows) {
    return G().Section("values", {{"{all}", G().Section(all ? "all chosen" : "all offered")}, {"{rows}", rows}},
                       {{"{action}", analog ? "titek.php" : "tstek.php"},
                        {"{name}", G().Line(analog ? "analog name" : "discrete name")}});
  };
  const L analog = Page(Ask_tek_Izmer, "ti", "");
  EXPECT_EQ(analog,
            values(true, true,
                   {"<tr class=\"even\" ><td>1</td><td>KU1</td><td>Давление</td><td>12.35</td><td> - </td></tr>",
                    "<tr class=\"even\" ><td>2</td><td>KU2</td><td>An2</td><td>?\?</td><td>7</td></tr>",
                    "<tr class=\"odd\" ><td>3</td><td>A&amp;B</td><td>&lt;b&gt;x&lt;/b&gt;</td><td>5.00</td>"
                    "<td>1</td></tr>",
                    "<tr class=\"even\" ><td>4</td><td>KU2</td><td>Поток</td><td>12,5</td><td> - </td></tr>"}));
  EXPECT_EQ(Page(Ask_tek_Izmer, "ti", "p_ti=all"), analog);

  EXPECT_EQ(Page(Ask_tek_Izmer, "ti", "p_ti=KU1"),
            values(true, false,
                   {"<tr class=\"even\" ><td>1</td><td>KU1</td><td>Давление</td><td>12.35</td><td> - </td></tr>",
                    "<tr class=\"odd\" ><td>2</td><td>A&amp;B</td><td>&lt;b&gt;x&lt;/b&gt;</td><td>5.00</td>"
                    "<td>1</td></tr>"}));
  // The whole query is compared.
  EXPECT_EQ(Page(Ask_tek_Izmer, "ti", "p_ti=KU1&x=1"), values(true, false, {}));

  EXPECT_EQ(Page(Ask_tek_Izmer, "ts", ""),
            values(false, true,
                   {"<tr class=\"odd\" ><td>1</td><td>Котельная</td><td>D1</td><td>Включен</td><td> - </td></tr>",
                    "<tr class=\"even\" ><td>2</td><td>KU2</td><td>Насос</td><td>Отключен</td><td>12</td></tr>",
                    "<tr class=\"odd\" ><td>3</td><td></td><td>Клапан</td><td>??\?</td><td> - </td></tr>",
                    "<tr class=\"odd\" ><td>4</td><td></td><td>Выключатель</td><td>Включен</td><td> - </td></tr>"}));
}

TEST_F(ClassicPages, JournalOfAChosenDay) {
  const int t = ++kolTXT;
  Tx[t].perem = "P1";
  Tx[t].Rus_name = "Насос <1>";
  Tx[t].Obj_Rus_Name = "Котельная";
  JournalAt(2023, 2, 5, 8, 0, 0, t, "1", "");
  JournalAt(2023, 2, 5, 8, 0, 1, t, "0", "");
  JournalAt(2023, 2, 5, 8, 0, 2, t, "", "Команда & \"x\"");
  PinClock(2025, 3, 9);
  L want = G().DayForm("reg.php", 2023, 2, 5, 2025);
  const L journal = G().Section(
      "journal",
      {{"{rows}",
        {"<tr class=\"odd\" ><td>1</td><td>08:00:00 Котельная Насос &lt;1&gt; Включение </td></tr>",
         "<tr class=\"even\" ><td>2</td><td>08:00:01 Котельная Насос &lt;1&gt; Отключение </td></tr>",
         "<tr class=\"odd\" ><td>3</td><td>08:00:02 Котельная Насос &lt;1&gt; Команда &amp; &quot;x&quot;</td></tr>"}}},
      {{"{date}", "05-02-2023"}});
  want.insert(want.end(), journal.begin(), journal.end());
  EXPECT_EQ(Page(Ask_REG, "ti", "p_year=2023&p_mounth=2&p_day=5"), want);
  const L months = G().Section("months");
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(ListMonth[m], months[static_cast<size_t>(m - 1)]) << m;

  // No query: today, today's options chosen; a missing file names its path.
  L today = G().DayForm("reg.php", 2025, 3, 9, 2025);
  today.push_back(G().Line("no file", {{"{path}", dir.path() + "/history/2025/03/09/reg.txt"}}));
  EXPECT_EQ(Page(Ask_REG, "ti", ""), today);
  // A chosen year before the list selects none; a day that does not exist fails.
  const L early = Page(Ask_REG, "ti", "p_year=2010&p_mounth=1&p_day=1");
  EXPECT_EQ(L(early.begin(), early.end() - 1), G().DayForm("reg.php", 2010, 1, 1, 2025));
  EXPECT_THROW(Page(Ask_REG, "ti", "p_year=2023&p_mounth=2&p_day=30"), std::exception);
  EXPECT_THROW(Page(Ask_Arch, "ti", "p_mounth=13"), std::exception);
}

TEST_F(ClassicPages, ArchiveOfAChosenDay) {
  for (const char* n : {"T1", "T2"}) {
    const int i = ++kolTXT;
    Tx[i].perem = n;
    Tx[i].Arch_Interval = true;
  }
  Tx[1].Text = "1.5";
  Tx[2].Text = "??";
  ArchiveAt(2023, 2, 5, 10, 0, 0);
  Tx[1].Text = "<i>";
  Tx[2].Text = "-0.5";
  ArchiveAt(2023, 2, 5, 10, 0, 5);
  PinClock(2025, 3, 9);
  // The page of a day: its form, then the heading and the table rows given.
  auto day = [](int d, const std::string& date, const L& table) {
    L page = G().DayForm("arch.php", 2023, 2, d, 2025);
    const L archive = G().Section("archive", {{"{table}", table}}, {{"{date}", date}});
    page.insert(page.end(), archive.begin(), archive.end());
    return page;
  };
  EXPECT_EQ(Page(Ask_Arch, "", "p_year=2023&p_mounth=2&p_day=5"),
            day(5, "05-02-2023",
                {"<tr><th>№</th><th>Время</th><th>T1</th><th>T2</th></tr>",
                 "<tr class=\"even\" ><td>1</td><td>10:00:00</td><td>1.50</td><td>?\?</td></tr>",
                 "<tr class=\"odd\" ><td>2</td><td>10:00:05</td><td>&lt;i&gt;</td><td>-0.50</td></tr>", "</table>"}));

  // A header only; a header without quotes; a row with text after its last ';'.
  testutil::WriteFile(DayFolder(2023, 2, 6) + "archiv.csv", "\"Время\";\"T1\";\r\n");
  EXPECT_EQ(Page(Ask_Arch, "", "p_year=2023&p_mounth=2&p_day=6"), day(6, "06-02-2023", {}));
  testutil::WriteFile(DayFolder(2023, 2, 7) + "archiv.csv", "Время;T1;\r\n10:00:00;7;rest\n");
  EXPECT_EQ(Page(Ask_Arch, "", "p_year=2023&p_mounth=2&p_day=7"),
            day(7, "07-02-2023",
                {"<tr><th>№</th></tr>", "<tr class=\"even\" ><td>1</td><td>10:00:00</td><td>7.00</td></tr>",
                 "</table>"}));
  L missing = G().DayForm("arch.php", 2023, 2, 8, 2025);
  missing.push_back(G().Line("no file", {{"{path}", dir.path() + "/history/2023/02/08/archiv.csv"}}));
  EXPECT_EQ(Page(Ask_Arch, "", "p_year=2023&p_mounth=2&p_day=8"), missing);

  EXPECT_EQ(Archive_column_names("\"Время\";\"T1\";\"T2\";"), (L{"Время", "T1", "T2"}));
  EXPECT_EQ(Archive_column_names("pre\"A\";x\"B\";"), (L{"A", "B"}));  // text outside quotes gives no name
  EXPECT_EQ(Archive_column_names("'A';\"B"), (L{"B"}));                // '"' is sought first
  EXPECT_EQ(Archive_column_names("'A';'B';"), (L{"A", "B"}));
}

// Whole pages as the classic server assembles them: head, body and foot.
TEST_F(ClassicPages, AlarmFrameAndFramePages) {
  EXPECT_EQ(Page(Ask_Alarm, "ti", ""), G().Section("alarms"));
  EXPECT_TRUE(Page(Ask_client, "ti", "").empty());
  EXPECT_TRUE(Page(Ask_MS_Slave, "mb", "").empty());
  EXPECT_TRUE(Page(Ask_MS_Slavedel, "mbd", "").empty());
  for (const char* document : {"/alarm.php", "/mbd.php", "/mb.php", "/cli.php"}) {
    L whole;
    ASSERT_TRUE(Ask_classic_page(document, "", whole)) << document;
    L want = G().Head(document);
    if (std::string(document) == "/alarm.php") {
      const L alarms = G().Section("alarms");
      want.insert(want.end(), alarms.begin(), alarms.end());
    }
    const size_t credits = want.size() + G().IndexOf("foot", "{credits}");
    ASSERT_GT(whole.size(), credits + 1) << document;
    const L foot = G().Section("foot", {{"{credits}", {whole[credits], whole[credits + 1]}}});
    want.insert(want.end(), foot.begin(), foot.end());
    EXPECT_EQ(whole, want) << document;
  }
  L none;
  EXPECT_FALSE(Ask_classic_page("/TITEK.PHP", "", none));
  EXPECT_TRUE(none.empty());
}

}  // namespace

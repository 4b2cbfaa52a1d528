// The classic page builders: the exact head, the current-value tables with the object filter,
// the journal and archive of a chosen day, escaping of every outside text.
#include <gtest/gtest.h>

#include <algorithm>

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

// The lines from the first one equal to `from` on.
L From(const L& lines, const std::string& from) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == from) return L(lines.begin() + static_cast<long>(i), lines.end());
  return {};
}

class ClassicPages : public DayFilesTest {};

TEST_F(ClassicPages, HeadAndFoot) {
  L head;
  Ask_verh("/reg.php", head);
  const L want = {"<!DOCTYPE html>",
                  "<html lang=\"ru\">",
                  "<head>",
                  "<title>Журнал событий. Web-интерфейс SCADA-системы VareVazad.</title>",
                  "<meta charset=\"Windows-1251\">",
                  "<link rel=\"stylesheet\" href=\"css/reset.css\" type=\"text/css\" media=\"all\">",
                  "<link rel=\"stylesheet\" href=\"css/grid.css\" type=\"text/css\" media=\"all\">",
                  "<link rel=\"stylesheet\" href=\"css/style.css\" type=\"text/css\" media=\"all\">",
                  "<!--[if lt IE 7]>",
                  "<link rel=\"stylesheet\" href=\"css/ie/ie6.css\" type=\"text/css\" media=\"screen\">",
                  "<![endif]-->",
                  "<!--[if lt IE 9]>",
                  "<script type=\"text/javascript\" src=\"js/html5.js\"></script>",
                  "<![endif]-->",
                  "</head>",
                  "",
                  "<body id=\"page2\">",
                  "<!-- header -->",
                  "<header>",
                  "<div class=\"container_12\">",
                  "<!-- .logo -->",
                  "<div class=\"logo\">",
                  "<h1><a href=\"titek.php\">VareVAZAD</a></h1>",
                  "<span>Архивные и текущие значения SCADA</span>",
                  "</div>",
                  "<!-- /.logo -->",
                  "<a href=\"#\" class=\"rss\"> </a>",
                  "<nav>",
                  "<ul>",
                  "<li><a href=\"titek.php\">Измерения</a></li>",
                  "<li><a href=\"tstek.php\">Текущие сигналы</a></li>",
                  "<li><a href=\"reg.php\" class=\"current\">Журнал</a></li>",
                  "<li><a href=\"arch.php\">Архив измерений</a></li>",
                  "<li><a href=\"help.html\">Помощь</a></li>",
                  "<li><a href=\"index-7.html\">О программе</a></li>",
                  "</ul>",
                  "</nav>",
                  "</div>",
                  "</header>",
                  "<section id=\"main-banner\">",
                  "<div class=\"container_12\">",
                  "<!-- .banner -->",
                  "<section id=\"content\">"};
  EXPECT_EQ(head, want);

  struct Case {
    const char* document;
    const char* title;    // "" = no title line
    const char* current;  // "" = no current tab
  } cases[] = {
      {"/", "<title>Текущие измерения. Web-интерфейс SCADA-системы VareVazad.</title>", "titek.php"},
      {"/titek.php", "<title>Текущие измерения. Web-интерфейс SCADA-системы VareVazad.</title>", "titek.php"},
      {"/tstek.php", "<title>Текущие сигналы. Web-интерфейс SCADA-системы VareVazad.</title>", "tstek.php"},
      {"/alarm.php", "<title>Текущие аварии. Web-интерфейс SCADA-системы VareVazad.</title>", ""},
      {"/arch.php", "<title>Архив измерений. Web-интерфейс SCADA-системы VareVazad.</title>", "arch.php"},
      {"/mb.php", "<title>Клиенты Modbus.</title>", ""},
      {"/cli.php", "<title>Клиенты МЭК-104.</title>", ""},
      {"/mbd.php", "", ""},
      {"/other", "", ""},
  };
  for (const Case& c : cases) {
    L h;
    Ask_verh(c.document, h);
    EXPECT_EQ(h.size(), *c.title ? 43u : 42u) << c.document;
    EXPECT_EQ(h[3], *c.title ? std::string(c.title) : std::string("<meta charset=\"Windows-1251\">")) << c.document;
    int currents = 0;
    for (const std::string& l : h) currents += l.find("class=\"current\"") != std::string::npos;
    EXPECT_EQ(currents, *c.current ? 1 : 0) << c.document;
    if (*c.current) {
      bool found = false;
      for (const std::string& l : h) found |= l.find(std::string("href=\"") + c.current + "\" class=\"current\"") != std::string::npos;
      EXPECT_TRUE(found) << c.document;
    }
  }

  L foot;
  Ask_niz("/", foot);
  ASSERT_EQ(foot.size(), 25u);
  EXPECT_EQ(L(foot.begin(), foot.begin() + 18),
            (L{"</div>", "</section>", "</section>", "<!-- footer -->", "<footer>", "<div class=\"container_12\">",
               "<div class=\"indent\">", "<nav>", "<ul>", "<li><a href=\"titek.php\">Текущие измерения</a></li>",
               "<li><a href=\"tstek.php\">Текущие сигналы</a></li>", "<li><a href=\"reg.php\">Журнал</a></li>",
               "<li><a href=\"arch.php\">Архив измерений</a></li>", "<li><a href=\"help.html\">Помощь</a></li>",
               "<li><a href=\"index-7.html\">О программе</a></li>", "</ul>", "</nav>", "<div>"}));
  EXPECT_EQ(foot[18].rfind("<div class=\"vlinks\"><a href=", 0), 0u);
  EXPECT_EQ(foot[19].rfind("<div class=\"v\">", 0), 0u);
  EXPECT_NE(foot[19].find(">2018</a></div></div>"), std::string::npos);
  EXPECT_EQ(L(foot.begin() + 20, foot.end()), (L{"</div>", "</div>", "</footer>", "</body>", "</html>"}));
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
  const L analog = Page(Ask_tek_Izmer, "ti", "");
  EXPECT_EQ(analog, (L{"<FORM ACTION=titek.php METHOD=GET>", "<h7>Выберите объект</h7>", "<SELECT NAME=p_ti>",
                       "<OPTION selected value = all>Все", "</SELECT>",
                       "<INPUT TYPE=submit VALUE=\"Отобразить данные!\">", "</FORM>", "</div>", "</section>",
                       "<section class=\"row-2\">", "<div class=\"container_12\">", "<table>",
                       "<th>№</th><th>Объект</th><th>Имя измерения</th><th>Значение</th><th>Адр.</th>",
                       "<tr class=\"even\" ><td>1</td><td>KU1</td><td>Давление</td><td>12.35</td><td> - </td></tr>",
                       "<tr class=\"even\" ><td>2</td><td>KU2</td><td>An2</td><td>?\?</td><td>7</td></tr>",
                       "<tr class=\"odd\" ><td>3</td><td>A&amp;B</td><td>&lt;b&gt;x&lt;/b&gt;</td><td>5.00</td><td>1</td></tr>",
                       "<tr class=\"even\" ><td>4</td><td>KU2</td><td>Поток</td><td>12,5</td><td> - </td></tr>",
                       "</table>"}));
  EXPECT_EQ(Page(Ask_tek_Izmer, "ti", "p_ti=all"), analog);

  const L ku1 = Page(Ask_tek_Izmer, "ti", "p_ti=KU1");
  EXPECT_EQ(ku1[3], "<OPTION value = all>Все");
  EXPECT_EQ(From(ku1, "<table>"),
            (L{"<table>", "<th>№</th><th>Объект</th><th>Имя измерения</th><th>Значение</th><th>Адр.</th>",
               "<tr class=\"even\" ><td>1</td><td>KU1</td><td>Давление</td><td>12.35</td><td> - </td></tr>",
               "<tr class=\"odd\" ><td>2</td><td>A&amp;B</td><td>&lt;b&gt;x&lt;/b&gt;</td><td>5.00</td><td>1</td></tr>",
               "</table>"}));
  // The whole query is compared.
  EXPECT_EQ(From(Page(Ask_tek_Izmer, "ti", "p_ti=KU1&x=1"), "<table>").size(), 3u);

  const L signals = Page(Ask_tek_Izmer, "ts", "");
  EXPECT_EQ(signals[0], "<FORM ACTION=tstek.php METHOD=GET>");
  EXPECT_EQ(From(signals, "<table>"),
            (L{"<table>", "<th>№</th><th>Объект</th><th>Имя Сигнала</th><th>Значение</th><th>Адр.</th>",
               "<tr class=\"odd\" ><td>1</td><td>Котельная</td><td>D1</td><td>Включен</td><td> - </td></tr>",
               "<tr class=\"even\" ><td>2</td><td>KU2</td><td>Насос</td><td>Отключен</td><td>12</td></tr>",
               "<tr class=\"odd\" ><td>3</td><td></td><td>Клапан</td><td>??\?</td><td> - </td></tr>",
               "<tr class=\"odd\" ><td>4</td><td></td><td>Выключатель</td><td>Включен</td><td> - </td></tr>",
               "</table>"}));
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
  const L page = Page(Ask_REG, "ti", "p_year=2023&p_mounth=2&p_day=5");
  L form = {"<FORM ACTION=reg.php METHOD=GET>", "<SELECT NAME=p_year>"};
  for (int y = 2014; y <= 2025; ++y)
    form.push_back((y == 2023 ? "<OPTION selected value = " : "<OPTION value = ") + std::to_string(y) + ">" +
                   std::to_string(y));
  form.push_back("</SELECT>");
  form.push_back("<SELECT NAME=p_mounth size=1 VALUE=2>");
  for (int m = 1; m <= 12; ++m)
    form.push_back((m == 2 ? "<OPTION selected value = " : "<OPTION value = ") + std::to_string(m) + ">" + ListMonth[m]);
  form.push_back("</SELECT>");
  form.push_back("<SELECT NAME=p_day>");
  for (int d = 1; d <= 31; ++d)
    form.push_back((d == 5 ? "<OPTION selected value = " : "<OPTION value = ") + std::to_string(d) + ">" + std::to_string(d));
  form.insert(form.end(), {"</SELECT>", "<INPUT TYPE=submit VALUE=\"Отобразить данные!\">", "</FORM>", "</div>",
                           "</section>", "<section class=\"row-2\">", "<div class=\"container_12\">",
                           "<h9>Журнал за 05-02-2023</h9>", "<table>",
                           "<tr><th>№</th><th>Время         Событие      </th></tr>",
                           "<tr class=\"odd\" ><td>1</td><td>08:00:00 Котельная Насос &lt;1&gt; Включение </td></tr>",
                           "<tr class=\"even\" ><td>2</td><td>08:00:01 Котельная Насос &lt;1&gt; Отключение </td></tr>",
                           "<tr class=\"odd\" ><td>3</td><td>08:00:02 Котельная Насос &lt;1&gt; Команда &amp; "
                           "&quot;x&quot;</td></tr>",
                           "</table>"});
  EXPECT_EQ(page, form);
  EXPECT_EQ(ListMonth[2], std::string("февраль"));

  // No query: today, today's options chosen; a missing file names its path.
  const L today = Page(Ask_REG, "ti", "");
  EXPECT_NE(std::find(today.begin(), today.end(), "<OPTION selected value = 2025>2025"), today.end());
  EXPECT_NE(std::find(today.begin(), today.end(), "<OPTION selected value = 3>март"), today.end());
  EXPECT_NE(std::find(today.begin(), today.end(), "<OPTION selected value = 9>9"), today.end());
  EXPECT_EQ(today.back(), "</h2>Нет файла " + dir.path() + "/history/2025/03/09/reg.txt</h2>");
  // A chosen year before the list selects none; a day that does not exist fails.
  const L early = Page(Ask_REG, "ti", "p_year=2010&p_mounth=1&p_day=1");
  for (const std::string& l : early) EXPECT_EQ(l.find("selected value = 2010"), std::string::npos);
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
  const std::string q = "p_year=2023&p_mounth=2&p_day=5";
  EXPECT_EQ(From(Page(Ask_Arch, "", q), "<h9>Отчет за 05-02-2023</h9>"),
            (L{"<h9>Отчет за 05-02-2023</h9>", "<table>", "<tr><th>№</th><th>Время</th><th>T1</th><th>T2</th></tr>",
               "<tr class=\"even\" ><td>1</td><td>10:00:00</td><td>1.50</td><td>?\?</td></tr>",
               "<tr class=\"odd\" ><td>2</td><td>10:00:05</td><td>&lt;i&gt;</td><td>-0.50</td></tr>", "</table>"}));
  EXPECT_EQ(Page(Ask_Arch, "", q)[0], "<FORM ACTION=arch.php METHOD=GET>");

  // A header only; a header without quotes; a row with text after its last ';'.
  testutil::WriteFile(DayFolder(2023, 2, 6) + "archiv.csv", "\"Время\";\"T1\";\r\n");
  EXPECT_EQ(Page(Ask_Arch, "", "p_year=2023&p_mounth=2&p_day=6").back(), "<table>");
  testutil::WriteFile(DayFolder(2023, 2, 7) + "archiv.csv", "Время;T1;\r\n10:00:00;7;rest\n");
  EXPECT_EQ(From(Page(Ask_Arch, "", "p_year=2023&p_mounth=2&p_day=7"), "<table>"),
            (L{"<table>", "<tr><th>№</th></tr>", "<tr class=\"even\" ><td>1</td><td>10:00:00</td><td>7.00</td></tr>",
               "</table>"}));
  EXPECT_EQ(Page(Ask_Arch, "", "p_year=2023&p_mounth=2&p_day=8").back(),
            "</h2>Нет файла " + dir.path() + "/history/2023/02/08/archiv.csv</h2>");

  EXPECT_EQ(Archive_column_names("\"Время\";\"T1\";\"T2\";"), (L{"Время", "T1", "T2"}));
  EXPECT_EQ(Archive_column_names("pre\"A\";x\"B\";"), (L{"A", "B"}));  // text outside quotes gives no name
  EXPECT_EQ(Archive_column_names("'A';\"B"), (L{"B"}));                // '"' is sought first
  EXPECT_EQ(Archive_column_names("'A';'B';"), (L{"A", "B"}));
}

TEST_F(ClassicPages, AlarmFrameAndFramePages) {
  EXPECT_EQ(Page(Ask_Alarm, "ti", ""),
            (L{"</div>", "</section>", "<section class=\"row-2\">", "<div class=\"container_12\">", "<table>",
               "<tr><th>№</th><th>Время</th><th>Приоритет</th><th>Сообщение</th></tr>", "</table>"}));
  EXPECT_TRUE(Page(Ask_client, "ti", "").empty());
  EXPECT_TRUE(Page(Ask_MS_Slave, "mb", "").empty());
  EXPECT_TRUE(Page(Ask_MS_Slavedel, "mbd", "").empty());
  L whole, head, foot;
  ASSERT_TRUE(Ask_classic_page("/mbd.php", "", whole));
  Ask_verh("/mbd.php", head);
  Ask_niz("/mbd.php", foot);
  head.insert(head.end(), foot.begin(), foot.end());
  EXPECT_EQ(whole, head);
  L none;
  EXPECT_FALSE(Ask_classic_page("/TITEK.PHP", "", none));
  EXPECT_TRUE(none.empty());
}

}  // namespace

/*
 * Builds the classic HTML pages as lists of UTF-8 lines or, for the journal and the archive, as
 * sources that write their lines while the day file is being read. Ask_classic_page looks the
 * document up in a table and appends head, body and foot to the caller's list in that order,
 * because the head leaves elements open that the foot closes. Day_page puts the same head and foot
 * around a day table for streaming, while Ask_REG and Ask_Arch run the same table classes into a
 * list, so both routes share one markup. Current values are read from the global tag table Tx on
 * each call.
 */
#include "web/classic_pages.h"

#include "core/arrays_vars.h"
#include "core/history.h"
#include "web/day_files.h"
#include "web/http_text.h"

// Entry 0 is blank so that a month number is its own index: 3 gives "март".
const char* const ListMonth[13] = {"",     "январь", "февраль", "март",     "апрель",  "май",    "июнь",
                                   "июль", "август", "сентябрь", "октябрь", "ноябрь", "декабрь"};

namespace {

// A cell or value text: two decimals when it is a number, else the text itself, escaped.
std::string NumberOrText(std::string_view text) {
  std::string n;
  // Only the fallback text is escaped here, so callers put the result into a cell as it is and
  // must not escape it again.
  return web::Format_two_decimals(text, n) ? n : web::HtmlEscape(text);
}

const char* RowClass(bool odd) { return odd ? "<tr class=\"odd\" >" : "<tr class=\"even\" >"; }

// Gives null for a document without a title of its own, such as "/mbd.php"; Ask_verh then leaves
// the title line out.
const char* TitleOf(const std::string& document) {
  if (document == "/" || document == "/titek.php")
    return "<title>Текущие измерения. Web-интерфейс SCADA-системы VareVazad.</title>";
  if (document == "/tstek.php") return "<title>Текущие сигналы. Web-интерфейс SCADA-системы VareVazad.</title>";
  if (document == "/reg.php") return "<title>Журнал событий. Web-интерфейс SCADA-системы VareVazad.</title>";
  if (document == "/alarm.php") return "<title>Текущие аварии. Web-интерфейс SCADA-системы VareVazad.</title>";
  if (document == "/arch.php") return "<title>Архив измерений. Web-интерфейс SCADA-системы VareVazad.</title>";
  if (document == "/mb.php") return "<title>Клиенты Modbus.</title>";
  if (document == "/cli.php") return "<title>Клиенты МЭК-104.</title>";
  return nullptr;
}

// The closing of the form section and the opening of the table section.
void OpenTableSection(platform::StringList& lines) {
  // Closes one div and one section and opens one of each, so the count of open elements that
  // Ask_niz has to close is the same for pages that call this and pages that don't.
  lines.insert(lines.end(), {"</div>", "</section>", "<section class=\"row-2\">", "<div class=\"container_12\">"});
}

// Both ends of the range are included. With labels, the value is also the index into them, so the
// array must reach `to`; with null the number is its own label. A chosen value outside the range
// marks no entry as selected.
void Options(platform::StringList& lines, int from, int to, int chosen, const char* const* labels) {
  for (int v = from; v <= to; ++v) {
    const std::string n = std::to_string(v);
    lines.push_back((v == chosen ? "<OPTION selected value = " : "<OPTION value = ") + n + ">" +
                    (labels ? std::string(labels[v]) : n));
  }
}

// The day form of the journal and archive pages.
void DayForm(const char* action, const web::TChosenDay& d, platform::StringList& lines) {
  // The SELECT names become the query keys the browser sends back, and that raw query is what the
  // day tables are built from. The spelling p_mounth is therefore part of the page's interface.
  lines.push_back(std::string("<FORM ACTION=") + action + " METHOD=GET>");
  lines.push_back("<SELECT NAME=p_year>");
  Options(lines, 2014, web::Today().year, d.year, nullptr);
  lines.push_back("</SELECT>");
  lines.push_back("<SELECT NAME=p_mounth size=1 VALUE=2>");
  Options(lines, 1, 12, d.month, ListMonth);
  lines.push_back("</SELECT>");
  lines.push_back("<SELECT NAME=p_day>");
  // Days 1 to 31 are offered whatever the month, so a date such as 31 February can be submitted;
  // Day_page answers a date that does not exist with an exception.
  Options(lines, 1, 31, d.day, nullptr);
  lines.push_back("</SELECT>");
  lines.push_back("<INPUT TYPE=submit VALUE=\"Отобразить данные!\">");
  lines.push_back("</FORM>");
  OpenTableSection(lines);
}

std::string DashDate(const web::TChosenDay& d) {
  return web::Pad_digits(d.day, 2) + "-" + web::Pad_digits(d.month, 2) + "-" + web::Pad_digits(d.year, 4);
}

void WriteList(const platform::StringList& lines, TLineWriter& out) {
  for (const std::string& l : lines) out.Line(l);
}

// The day form, then the heading of the day file and the opening of its table; false, with
// the missing-file line instead, when the file does not exist.
bool DayTable(const char* action, const char* heading, web::TChosenDayFile& f, TLineWriter& out) {
  // The form goes out before the file is tried, so a day without a file still lets the user pick
  // another one.
  platform::StringList form;
  DayForm(action, f.day, form);
  WriteList(form, out);
  if (!f.Start()) {
    out.Line("</h2>Нет файла " + web::HtmlEscape(f.path) + "</h2>");
    return false;
  }
  out.Line(std::string("<h9>") + heading + DashDate(f.day) + "</h9>");
  out.Line("<table>");
  return true;
}

// The day form and the journal table of the chosen day, one row per journal line.
class TJournalTable : public TLineSource {
 public:
  // The day file object is made with the table, not in Write, so a query that names no existing
  // date fails before any line of the page has gone out.
  explicit TJournalTable(const std::string& query) : day_(query, "reg.txt") {}
  void Write(TLineWriter& out) override {
    // A missing day file ends only the body; TDayPage still writes the foot after it.
    if (!DayTable("reg.php", "Журнал за ", day_, out)) return;
    out.Line("<tr><th>№</th><th>Время         Событие      </th></tr>");
    std::string_view line;
    // k counts from 0, so the number shown is k + 1 and the first row gets the "odd" class.
    for (size_t k = 0; day_.file.Next(line); ++k) {
      out.Put(RowClass(k % 2 == 0));
      out.Put("<td>" + std::to_string(k + 1) + "</td><td>");
      out.Put(web::HtmlEscape(line));
      out.Line("</td></tr>");
    }
    out.Line("</table>");
  }

 private:
  web::TChosenDayFile day_;
};

// The day form and the archive table of the chosen day: a head of the column names, one row
// per archive row.
class TArchiveTable : public TLineSource {
 public:
  explicit TArchiveTable(const std::string& query) : day_(query, "archiv.csv") {}
  void Write(TLineWriter& out) override {
    if (!DayTable("arch.php", "Отчет за ", day_, out)) return;
    std::string_view line;
    if (!day_.file.Next(line) || day_.file.Last()) return;
    std::string head = "<tr><th>№</th>";
    // Names come only from quoted parts of the header line, so the head can have fewer columns
    // than the rows below it.
    for (const std::string& name : Archive_column_names(line)) head += "<th>" + web::HtmlEscape(name) + "</th>";
    out.Line(head + "</tr>");
    // One vector serves all rows and is not cleared here, so Split_archive_row has to replace its
    // content; otherwise each row would repeat the cells of the rows before it.
    std::vector<std::string_view> cells;
    // The header line is already consumed, so the first data row is number 1 and k is shown as it
    // stands.
    for (size_t k = 1; day_.file.Next(line); ++k) {
      web::Split_archive_row(line, cells);
      out.Put(RowClass(k % 2 == 0));
      out.Put("<td>" + std::to_string(k) + "</td>");
      // The row's own cell count decides how many columns are written; it is not matched against
      // the head.
      for (std::string_view cell : cells) out.Put("<td>" + NumberOrText(cell) + "</td>");
      out.Line("</tr>");
    }
    out.Line("</table>");
  }

 private:
  web::TChosenDayFile day_;
};

// A whole page around one of the day tables.
class TDayPage : public TLineSource {
 public:
  // Takes ownership of the table and keeps its own copy of the document name, because Write runs
  // after Day_page has returned.
  TDayPage(std::string document, std::unique_ptr<TLineSource> body)
      : document_(std::move(document)), body_(std::move(body)) {}
  void Write(TLineWriter& out) override {
    platform::StringList part;
    Ask_verh(document_, part);
    WriteList(part, out);
    body_->Write(out);
    // Ask_niz appends to the list it gets; without this the head would be sent a second time after
    // the table.
    part.clear();
    Ask_niz(document_, part);
    WriteList(part, out);
  }

 private:
  std::string document_;
  std::unique_ptr<TLineSource> body_;
};

}  // namespace

// Leaves two sections and one div open after the header block; the body goes inside them and
// Ask_niz closes them.
void Ask_verh(const std::string& document, platform::StringList& lines) {
  lines.insert(lines.end(), {"<!DOCTYPE html>", "<html lang=\"ru\">", "<head>"});
  if (const char* title = TitleOf(document)) lines.push_back(title);
  // The meta line names windows-1251 although the strings here are UTF-8: it describes the page as
  // sent, so the lines must be re-encoded before they reach a browser.
  lines.insert(lines.end(),
               {"<meta charset=\"Windows-1251\">",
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
                "<ul>"});
  struct Tab {
    bool current;
    const char* page;
    const char* label;
  };
  // "/" counts as the measurements page. Documents without a tab, such as "/alarm.php", highlight
  // none.
  const Tab tabs[] = {{document == "/" || document == "/titek.php", "titek.php", "Измерения"},
                      {document == "/tstek.php", "tstek.php", "Текущие сигналы"},
                      {document == "/reg.php", "reg.php", "Журнал"},
                      {document == "/arch.php", "arch.php", "Архив измерений"}};
  for (const Tab& t : tabs)
    lines.push_back(std::string("<li><a href=\"") + t.page + (t.current ? "\" class=\"current\">" : "\">") + t.label +
                    "</a></li>");
  lines.insert(lines.end(), {"<li><a href=\"help.html\">Помощь</a></li>",
                             "<li><a href=\"index-7.html\">О программе</a></li>", "</ul>", "</nav>", "</div>",
                             "</header>", "<section id=\"main-banner\">", "<div class=\"container_12\">",
                             "<!-- .banner -->", "<section id=\"content\">"});
}

// The first three closing tags match what Ask_verh left open, or what OpenTableSection put in its
// place. The foot is the same for every document.
void Ask_niz(const std::string& /*document*/, platform::StringList& lines) {
  lines.insert(lines.end(),
               {"</div>", "</section>", "</section>", "<!-- footer -->", "<footer>", "<div class=\"container_12\">",
                "<div class=\"indent\">", "<nav>", "<ul>", "<li><a href=\"titek.php\">Текущие измерения</a></li>",
                "<li><a href=\"tstek.php\">Текущие сигналы</a></li>", "<li><a href=\"reg.php\">Журнал</a></li>",
                "<li><a href=\"arch.php\">Архив измерений</a></li>", "<li><a href=\"help.html\">Помощь</a></li>",
                "<li><a href=\"index-7.html\">О программе</a></li>", "</ul>", "</nav>", "<div>",
                "<div class=\"vlinks\"><a href=\"index-7.html\">dedirar</a> index-7.html</div>",
                "<div class=\"v\">dedirar | <a href=\"index-7.html\">2018</a></div></div>", "</div>", "</div>",
                "</footer>", "</body>", "</html>"});
}

// Kind "ti" selects analog tags, and every other kind is treated as signals. One pass over the tag
// table filters by type, then by object, and appends one row per tag left.
void Ask_tek_Izmer(const std::string& kind, const std::string& query, platform::StringList& lines) {
  const bool analog = kind == "ti";
  // The query is compared raw and whole: "p_ti=all&x=1" is not "all" but asks for an object with
  // the key "all&x=1".
  const bool all = query.empty() || query == "p_ti=all";
  lines.push_back(analog ? "<FORM ACTION=titek.php METHOD=GET>" : "<FORM ACTION=tstek.php METHOD=GET>");
  lines.push_back("<h7>Выберите объект</h7>");
  lines.push_back("<SELECT NAME=p_ti>");
  lines.push_back(all ? "<OPTION selected value = all>Все" : "<OPTION value = all>Все");
  lines.insert(lines.end(), {"</SELECT>", "<INPUT TYPE=submit VALUE=\"Отобразить данные!\">", "</FORM>"});
  OpenTableSection(lines);
  lines.push_back("<table>");
  lines.push_back(analog ? "<th>№</th><th>Объект</th><th>Имя измерения</th><th>Значение</th><th>Адр.</th>"
                         : "<th>№</th><th>Объект</th><th>Имя Сигнала</th><th>Значение</th><th>Адр.</th>");
  const std::string_view object =
      query.rfind("p_ti=", 0) == 0 ? std::string_view(query).substr(5) : std::string_view();
  // A query that is neither empty nor starts with "p_ti=" leaves both all and byObject false, so
  // the table has its head and no rows.
  const bool byObject = !all && query.rfind("p_ti=", 0) == 0;
  int n = 0;
  std::string row;
  // Tags are numbered from 1, and kolTXT is itself a valid index.
  for (int32_t i = 1; i <= kolTXT; ++i) {
    const Tx2& t = Tx[static_cast<size_t>(i)];
    // diskr_perem marks a discrete tag, so equality means the wrong type for this page: discrete
    // on the analog page, or analog on the signal page.
    if (t.diskr_perem == analog) continue;
    if (!all && !(byObject && t.Obj_Eng_Name == object)) continue;
    // One copy is taken so that all the comparisons below judge the same value.
    const std::string text = t.Text.get();
    std::string value;
    if (analog) value = NumberOrText(text);
    else if (text == "True" || text == "1" || text == "-1") value = "Включен";
    else if (text == "False" || text == "0") value = "Отключен";
    else value = "???";
    // The stripe follows the tag index while the number column counts the rows shown: tags 3 and 7
    // as the first two matches are numbered 1 and 2, and both get the "even" class.
    row = RowClass(i % 2 == 0);
    row.append("<td>").append(std::to_string(++n));
    row.append("</td><td>").append(web::HtmlEscape(t.Obj_Rus_Name.empty() ? t.Obj_Eng_Name : t.Obj_Rus_Name));
    row.append("</td><td>").append(web::HtmlEscape(Tag_display_name(i)));
    row.append("</td><td>").append(value);
    // Register numbers start at 1; zero or a negative number is shown as a dash.
    row.append("</td><td>").append(t.MB_NomerReg >= 1 ? std::to_string(t.MB_NomerReg) : std::string(" - "));
    row.append("</td></tr>");
    lines.push_back(row);
  }
  lines.push_back("</table>");
}

void Ask_REG(const std::string& /*kind*/, const std::string& query, platform::StringList& lines) {
  TJournalTable table(query);
  Write_lines(table, lines);
}

// Each pass cuts at least the opening quote off the rest, so the loop ends on any input. For
// "A";b;"C" it takes A, skips past the first semicolon, then finds the next quote beyond b, giving
// A and C.
platform::StringList Archive_column_names(std::string_view header) {
  platform::StringList names;
  std::string_view rest = header;
  while (!rest.empty()) {
    const size_t open = web::Find_quote(rest);
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open + 1);
    const size_t close = web::Find_quote(rest);
    // A quote that is never closed makes the whole remainder the last name: "A";"B gives A and B.
    if (close == std::string_view::npos) {
      names.emplace_back(rest);
      break;
    }
    names.emplace_back(rest.substr(0, close));
    rest.remove_prefix(close + 1);
    // The search starts after the closing quote, so a semicolon inside a name stays part of it.
    // With no semicolon left, the rest is kept and searched for another quoted name.
    const size_t semi = rest.find(';');
    if (semi != std::string_view::npos) rest.remove_prefix(semi + 1);
  }
  return names;
}

void Ask_Arch(const std::string& /*kind*/, const std::string& query, platform::StringList& lines) {
  TArchiveTable table(query);
  Write_lines(table, lines);
}

// The order of head, table and foot in TDayPage must stay in step with Ask_classic_page, which
// builds the same two documents as a list.
std::unique_ptr<TLineSource> Day_page(const std::string& document, const std::string& query) {
  if (document == "/reg.php") return std::make_unique<TDayPage>(document, std::make_unique<TJournalTable>(query));
  if (document == "/arch.php") return std::make_unique<TDayPage>(document, std::make_unique<TArchiveTable>(query));
  return nullptr;
}

// Adds only the table with its column heads; no alarm rows are written here.
void Ask_Alarm(const std::string& /*kind*/, const std::string& /*query*/, platform::StringList& lines) {
  OpenTableSection(lines);
  lines.insert(lines.end(), {"<table>", "<tr><th>№</th><th>Время</th><th>Приоритет</th><th>Сообщение</th></tr>",
                             "</table>"});
}

// These builders give the table in Ask_classic_page something to call, so their pages consist of
// head and foot alone.
void Ask_client(const std::string&, const std::string&, platform::StringList&) {}
void Ask_MS_Slave(const std::string&, const std::string&, platform::StringList&) {}
void Ask_MS_Slavedel(const std::string&, const std::string&, platform::StringList&) {}

// The list is untouched when the result is false. If a builder throws, as for a day that does not
// exist, the head has already been appended.
bool Ask_classic_page(const std::string& document, const std::string& query, platform::StringList& lines) {
  using Builder = void (*)(const std::string&, const std::string&, platform::StringList&);
  struct Page {
    const char* document;
    Builder body;
    const char* kind;
  };
  // Documents match exactly, case included. Only Ask_tek_Izmer reads the kind; the other builders
  // ignore it.
  static const Page kPages[] = {
      {"/", Ask_tek_Izmer, "ti"},        {"/titek.php", Ask_tek_Izmer, "ti"}, {"/tstek.php", Ask_tek_Izmer, "ts"},
      {"/reg.php", Ask_REG, "ti"},       {"/alarm.php", Ask_Alarm, "ti"},     {"/cli.php", Ask_client, "ti"},
      {"/mb.php", Ask_MS_Slave, "mb"},   {"/mbd.php", Ask_MS_Slavedel, "mbd"}, {"/arch.php", Ask_Arch, "ti"},
  };
  for (const Page& p : kPages) {
    if (document != p.document) continue;
    Ask_verh(document, lines);
    p.body(p.kind, query, lines);
    Ask_niz(document, lines);
    return true;
  }
  return false;
}

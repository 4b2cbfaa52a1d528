// The demo plant's project file (the template demo/varevazad/main.gprutf8) and its set-up
// script.
//
// The committed file is made from DemoProject() below, its drawing included: run this test
// program with DEDIRAR_WRITE_DEMO_PROJECT=1 to write it again after changing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/arrays_vars.h"
#include "core/project_loader.h"
#include "core/project_records.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"
#include "web/mimic_server.h"

namespace {

const std::string kSource = DEDIRAR_SOURCE_DIR;
const std::string kDemoProject = kSource + "/demo/varevazad/main.gprutf8";

// The station's readings in a SQLite file of the application directory (readings.db): a
// per-second script writes tank level and outlet pressure, keeping the last hour, and a
// script-backed feed gives the last five minutes as a chart for the mimic page.
void AddReadingsDatabase(testproj::ProjectSpec& p) {
  p.AddDatabase("history", "SQLite", {"Database=readings.db"}).comment = "Показания станции";
  p.AddLuaScript("ReadingsToDb",
                 {
                     "-- Every second: level and pressure into readings.db; NULL while the PLC does not",
                     "-- answer, so the chart shows the outage as a gap.",
                     "local function reading(tag)",
                     "  local v = tonumber(GetStrValue(tag))",
                     "  return v and string.format('%.2f', v) or 'NULL'",
                     "end",
                     "ExecSQL('history', 'CREATE TABLE IF NOT EXISTS readings ' ..",
                     "  '(id INTEGER PRIMARY KEY, t TEXT, level REAL, pressure REAL)')",
                     "ExecSQL('history', \"INSERT INTO readings (t, level, pressure) VALUES (datetime('now', 'localtime'), \" ..",
                     "  reading('Tank_Level') .. ', ' .. reading('Pressure') .. ')')",
                     "ExecSQL('history', 'DELETE FROM readings WHERE id <= (SELECT max(id) FROM readings) - 3600')",
                 },
                 0);
  p.AddLuaScript("Readings",
                 {
                     "-- The last five minutes of readings.db as a line chart: /readings.json",
                     "print(SQLQueryToJsonForChartJS('history',",
                     "  'SELECT time(t) AS \"Время\", level AS \"Уровень, %\", pressure AS \"Давление, бар\" ' ..",
                     "  \"FROM readings WHERE t >= datetime('now', 'localtime', '-5 minutes') ORDER BY id\", 'Время'))",
                 },
                 4)
      .Name_json = "readings.json";
}

// Mirrors of a few plant tags read back over OPC UA from the daemon's own server (kind 124,
// anonymous): the server names each tag ns=1;i=<its index>, so a person sees client tags move.
void AddOpcUaMirrors(testproj::ProjectSpec& p) {
  p.AddUaClient("SelfUA", "opc.tcp://127.0.0.1:4840");
  auto mirror = [&](const std::string& of, const std::string& name, const std::string& rus) {
    size_t index = 0;
    while (index < p.tags.size() && p.tags[index].perem != of) ++index;
    testproj::TagSpec& t = p.AddTag(name, "", 124);
    t.AppName = "SelfUA", t.TopicName = "n=" + std::to_string(index + 1), t.Path = "1";
    t.Rus_name = rus, t.Obj_Rus_Name = "Насосная станция", t.Obj_Eng_Name = "Pump station";
  };
  mirror("Tank_Level", "UA_Tank_Level", "Уровень в резервуаре по OPC UA, %");
  mirror("Pump1_Run", "UA_Pump1_Run", "Насос 1 в работе по OPC UA");
  StringList& svg = p.schemes.front().SVG;
  svg.insert(svg.end() - 1, {
      R"(  <text x="480" y="110" font-size="14">По OPC UA (клиент):</text>)",
      R"(  <text x="480" y="135" font-size="14">уровень {{val.UA_Tank_Level}} %, насос {{val.UA_Pump1_Run}}</text>)",
  });
}

// A small pump station: a tank with its level, a pump, the outlet pressure and the water
// temperature polled from the device "PLC1", and a few internal tags for the operator.
testproj::ProjectSpec DemoProject() {
  testproj::ProjectSpec p;
  const std::string station = "Насосная станция";
  auto common = [&](testproj::TagSpec& t, const std::string& rus) -> testproj::TagSpec& {
    t.Rus_name = rus;
    t.Obj_Rus_Name = station;
    t.Obj_Eng_Name = "Pump station";
    return t;
  };
  auto limits = [](testproj::TagSpec& t, double hihi, double hi, double lo, double lolo, int32_t importance) {
    t.HiHiLevel = hihi, t.HiLevel = hi, t.LoLevel = lo, t.LoLoLevel = lolo, t.importance = importance;
  };

  // The device's link tag: "1" while the PLC does not answer, an alarm then.
  auto& link = common(p.AddModbusTag("PLC1_Link", "PLC1", "Alarm"), "Нет связи с ПЛК1");
  link.diskr_perem = true, link.Arch_Ghurnal = true, link.importance = 3;
  auto& level = common(p.AddModbusTag("Tank_Level", "PLC1", "LEVEL"), "Уровень в резервуаре, %");
  level.analog_perem = true, level.Arch_Interval = true, level.Arch_Izmen = true;
  limits(level, 95, 85, 15, 5, 3);
  auto& pressure = common(p.AddModbusTag("Pressure", "PLC1", "PRESSURE"), "Давление на выходе, бар");
  pressure.analog_perem = true, pressure.Arch_Interval = true;
  limits(pressure, 8, 6.5, 1, 0.5, 2);
  auto& temp = common(p.AddModbusTag("Water_Temp", "PLC1", "TEMP"), "Температура воды, °C");
  temp.analog_perem = true, temp.Arch_Interval = true, temp.Arch_Izmen = true;
  auto& run = common(p.AddModbusTag("Pump1_Run", "PLC1", "P1_RUN"), "Насос 1 в работе");
  run.diskr_perem = true, run.Arch_Ghurnal = true, run.Arch_Izmen = true;
  auto& cmd = common(p.AddModbusTag("Pump1_Cmd", "PLC1", "P1_CMD"), "Насос 1: пуск/стоп");
  cmd.diskr_perem = true, cmd.Arch_Ghurnal = true, cmd.Upravlenie = 1;
  // The plant's controller keeps the level within 5 % of the set-point while in auto mode.
  auto& setpoint = common(p.AddModbusTag("Level_Setpoint", "PLC1", "SP"), "Уставка уровня, %");
  setpoint.Arch_Izmen = true, setpoint.Arch_Ghurnal = true, setpoint.Upravlenie = 2;
  auto& autoMode = common(p.AddModbusTag("Auto_Mode", "PLC1", "AUTO"), "Автоматический режим");
  autoMode.diskr_perem = true, autoMode.Arch_Ghurnal = true, autoMode.Upravlenie = 1;
  // Running hours, counted by the per-second script below.
  common(p.AddTag("Pump1_RunSec", "0"), "Наработка насоса 1, с");
  common(p.AddTag("Pump1_Hours", "0"), "Наработка насоса 1, ч").Arch_Izmen = true;

  p.AddLuaScript("PumpHours",
                 {
                     "-- Running hours of pump 1: a second more for every second it runs.",
                     "if GetStrValue('Pump1_Run') == '1' then",
                     "  local s = GetFloatValue('Pump1_RunSec') + 1",
                     "  SetNewValue('Pump1_RunSec', s)",
                     "  SetNewValue('Pump1_Hours', math.floor(s / 36) / 100)",
                     "end",
                 },
                 0);
  p.AddLuaScript("Station",
                 {
                     "-- The station at a glance, for the page: /station.json. A value without data",
                     "-- (\"??\" from a device that does not answer) is said so, never read as 0.",
                     "local function number(tag, digits)",
                     "  local v = tonumber(GetStrValue(tag))",
                     "  return v and FloatToStrFormat(v, 15, digits) or 'нет данных'",
                     "end",
                     "local function state(tag, on, off)",
                     "  local v = GetStrValue(tag)",
                     "  return v == '1' and on or (v == '0' and off or 'нет данных')",
                     "end",
                     "print(string.format('{\"time\": \"%s\", \"level\": \"%s\", \"pressure\": \"%s\", ' ..",
                     "  '\"pump\": \"%s\", \"mode\": \"%s\", \"hours\": \"%s\"}',",
                     "  FormatDateTimeLua('hh:nn:ss', NowLua()), number('Tank_Level', 1), number('Pressure', 2),",
                     "  state('Pump1_Run', 'в работе', 'стоит'), state('Auto_Mode', 'авто', 'ручной'),",
                     "  number('Pump1_Hours', 2)))",
                 },
                 4)
      .Name_json = "station.json";

  testproj::SchemeSpec& scheme = p.AddScheme(
      "main",
      {
          R"(<svg xmlns="http://www.w3.org/2000/svg" width="800" height="480" viewBox="0 0 800 480">)",
          R"(  <rect x="0" y="0" width="800" height="480" fill="#f4f6f8"/>)",
          R"(  <text x="20" y="36" font-size="24">Насосная станция</text>)",
          R"(  <text x="630" y="33" font-size="14">Связь с ПЛК</text>)",
          R"(  <circle id="PLC1_Link_off" cx="760" cy="28" r="10" fill="#43a047" style="opacity:1;"/>)",
          R"(  <circle id="PLC1_Link_on" cx="760" cy="28" r="10" fill="#e53935" style="opacity:0;"/>)",
          R"(  <text x="60" y="90" font-size="16">Резервуар, %</text>)",
          R"(  <rect x="60" y="100" width="160" height="260" fill="#ffffff"/>)",
          R"(  <rect id="Tank_fill" x="62" y="358" width="156" height="0" fill="#64b5f6"/>)",
          R"(  <rect x="60" y="100" width="160" height="260" fill="none" stroke="#333" stroke-width="3"/>)",
          R"(  <text id="Tank_Level" x="100" y="240" font-size="28">{{val.Tank_Level}}</text>)",
          R"(  <text x="60" y="390" font-size="14">Уставка, %</text>)",
          R"(  <text id="Level_Setpoint" x="150" y="390" font-size="14">{{val.Level_Setpoint}}</text>)",
          R"(  <text x="60" y="410" font-size="12">в авто: насос держит уставку ± 5 %</text>)",
          R"(  <line x1="220" y1="300" x2="340" y2="300" stroke="#333" stroke-width="6"/>)",
          R"(  <circle cx="380" cy="300" r="40" fill="#eceff1" stroke="#333" stroke-width="3"/>)",
          R"(  <circle id="Pump1_Run_off" cx="380" cy="300" r="40" fill="#9e9e9e" stroke="#333" stroke-width="3" style="opacity:1;"/>)",
          R"(  <circle id="Pump1_Run_on" cx="380" cy="300" r="40" fill="#43a047" stroke="#333" stroke-width="3" style="opacity:0;"/>)",
          R"(  <text x="350" y="370" font-size="16">Насос 1</text>)",
          R"(  <rect x="330" y="390" width="100" height="36" rx="6" fill="#cfd8dc"/>)",
          R"(  <rect id="Pump1_Cmd_off" x="330" y="390" width="100" height="36" rx="6" fill="#78909c" style="opacity:1;"/>)",
          R"(  <rect id="Pump1_Cmd_on" x="330" y="390" width="100" height="36" rx="6" fill="#1976d2" style="opacity:0;"/>)",
          R"(  <text x="345" y="414" font-size="14" fill="#ffffff" pointer-events="none">Пуск/Стоп</text>)",
          R"(  <line x1="420" y1="300" x2="700" y2="300" stroke="#333" stroke-width="6"/>)",
          R"(  <text x="480" y="270" font-size="14">Давление, бар</text>)",
          R"(  <text id="Pressure" x="600" y="270" font-size="18">{{val.Pressure}}</text>)",
          R"(  <text x="480" y="340" font-size="14">Температура, °C</text>)",
          R"(  <text id="Water_Temp" x="620" y="340" font-size="18">{{val.Water_Temp}}</text>)",
          R"(  <rect x="480" y="390" width="100" height="36" rx="6" fill="#cfd8dc"/>)",
          R"(  <rect id="Auto_Mode_off" x="480" y="390" width="100" height="36" rx="6" fill="#78909c" style="opacity:1;"/>)",
          R"(  <rect id="Auto_Mode_on" x="480" y="390" width="100" height="36" rx="6" fill="#1976d2" style="opacity:0;"/>)",
          R"(  <text x="512" y="414" font-size="14" fill="#ffffff" pointer-events="none">Авто</text>)",
          // The siren is the page's own: lit while an alarm is active and not acknowledged.
          R"(  <text x="630" y="412" font-size="14">Сирена</text>)",
          R"(  <circle id="Siren_off" cx="720" cy="407" r="12" fill="#9e9e9e"/>)",
          R"(  <circle id="Siren_on" cx="720" cy="407" r="12" fill="#e53935" style="opacity:0;"/>)",
          R"(  <text x="400" y="468" font-size="14">Наработка насоса 1: {{val.Pump1_Hours}} ч ({{val.Pump1_RunSec}} с)</text>)",
          // Over the drawing while the PLC does not answer: its values are "??", not the plant,
          // and its equipment takes no commands (the layer catches the clicks then).
          R"x(  <g id="PLC1_nodata" style="opacity:0;" pointer-events="none" onclick="linkDown('ПЛК1')">)x",
          R"(    <rect x="40" y="60" width="700" height="380" fill="#9e9e9e" fill-opacity="0.5"/>)",
          R"(    <line x1="40" y1="60" x2="740" y2="440" stroke="#e53935" stroke-width="3"/>)",
          R"(    <line x1="40" y1="440" x2="740" y2="60" stroke="#e53935" stroke-width="3"/>)",
          R"(    <rect x="230" y="190" width="340" height="40" fill="#ffffff"/>)",
          R"(    <text x="400" y="218" font-size="22" text-anchor="middle" fill="#e53935">НЕТ ДАННЫХ ОТ ПЛК1</text>)",
          R"(  </g>)",
          R"(</svg>)",
      },
      "Насосная станция");
  // Attribute bindings, run on every feed: the tank's fill follows the level, the pressure is
  // coloured by its limits (yellow above 6.5 or below 1 bar, red above 8 or below 0.5), the
  // no-data layer shows while the link is down.
  const std::string fill = "Math.max(0,Math.min(100,parseFloat(data.val.Tank_Level)||0))*2.56";
  scheme.change_gr_prim = {
      {"Tank_fill", "height", "attr", "", fill, 0},
      {"Tank_fill", "y", "attr", "", "358-" + fill, 0},
      {"Pressure", "fill", "css", "",
       "(function(v){v=parseFloat(v);return isNaN(v)?'#9e9e9e':(v>8||v<0.5)?'#e53935':(v>6.5||v<1)?'#f9a825':'#2e7d32';})"
       "(data.val.Pressure)",
       0},
      {"PLC1_nodata", "opacity", "css", "", "(data.val.PLC1_Link=='0'?0:1)", 0},
      {"PLC1_nodata", "pointer-events", "css", "", "(data.val.PLC1_Link=='0'?'none':'all')", 0},
  };
  // The user's name and password are set by scripts/demo-setup; an entry with an empty name
  // matches no request, so the committed file lets nobody in.
  TUsers_prof& u = p.AddUser("", "", true, true);
  u.comment = "Оператор насосной станции";

  p.UseWebServer = true, p.Port_WebServ = 8081;
  p.UseWebServer_svg = true, p.Port_WebServ_svg = 8082;
  p.Arch_TI_Ed_period = 1, p.Arch_TI_Zn_period = 1;  // interval archive every minute
  p.time_Archiv_file_format = "dd.mm.yyyy hh:nn:ss";
  p.time_Archiv_file_format_new = "dd.mm.yyyy hh:nn:ss";
  // The OPC UA server: anonymous and read-only.
  p.OPC_UA_use = true, p.OPC_UA_Port = 4840, p.OPC_UA_writable = false, p.OPC_UA_by_pwd = false;
  AddReadingsDatabase(p);
  AddOpcUaMirrors(p);
  return p;
}

class DemoProject_ : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* w = std::getenv("DEDIRAR_WRITE_DEMO_PROJECT"); w && std::string(w) == "1") {
      testproj::WriteProject(DemoProject(), kDemoProject);
    }
    Application_exename = dir.path() + "/varevazad";
  }
  testutil::TempDir dir;
};

TEST_F(DemoProject_, LoadsIntoTheExpectedRecords) {
  OpenF_GPR = kSource + "/demo/varevazad/main.gpr";
  Open_Gpr_File();
  ASSERT_EQ(Kol_List_schemes, 1);
  EXPECT_EQ(testproj::ProjectText(testproj::ProjectFromGlobals()), testproj::ProjectText(DemoProject()));
  EXPECT_EQ(testutil::ReadFile(dir.file("log_service.txt")), "") << "the file is complete";

  ASSERT_EQ(kolTXT, 12);
  EXPECT_EQ(Tx[2].perem, "Tank_Level");
  EXPECT_EQ(Tx[2].AppName, "PLC1");
  EXPECT_EQ(Tx[2].TopicName, "LEVEL");
  EXPECT_EQ(Tx[2].slot, 123);
  EXPECT_EQ(Tx[2].HiHiLevel, 95);
  EXPECT_EQ(Tx[2].importance, 3);
  // Set-point and auto mode live in the plant's controller.
  EXPECT_EQ(Tx[7].perem, "Level_Setpoint");
  EXPECT_EQ(Tx[7].slot, 123);
  EXPECT_EQ(Tx[8].perem, "Auto_Mode");
  EXPECT_EQ(Tx[8].slot, 123);
  EXPECT_TRUE(UseWebServer);
  EXPECT_EQ(Port_WebServ, 8081);
  EXPECT_TRUE(UseWebServer_svg);
  EXPECT_EQ(Port_WebServ_svg, 8082);
  EXPECT_TRUE(OPC_UA_use.load());
  EXPECT_FALSE(OPC_UA_writable);
  EXPECT_FALSE(OPC_UA_by_pwd);
  ASSERT_EQ(kol_Database_connections, 1);
  EXPECT_EQ(Database_connections[1].DB_driver, "SQLite");
  EXPECT_EQ(Database_connections[1].Parameters, StringList{"Database=readings.db"});
  // Two tags mirror the tank level and the pump's state from the daemon's own server.
  ASSERT_EQ(Kol_UA_Clients.load(), 1);
  EXPECT_EQ(OPCUA_clienst_drivers[1].ConnectionString1, "opc.tcp://127.0.0.1:4840");
  EXPECT_FALSE(OPCUA_clienst_drivers[1].IS_PWD);
  for (const auto& [mirror, of] : {std::pair{11, "Tank_Level"}, std::pair{12, "Pump1_Run"}}) {
    EXPECT_EQ(Tx[mirror].slot, 124);
    EXPECT_EQ(Tx[mirror].AppName, OPCUA_clienst_drivers[1].Name);
    EXPECT_EQ(Tx[std::stoi(Tx[mirror].TopicName.substr(2))].perem, of);
  }
  // The drawing is one SVG document, and it shows every tag: an element named by the tag
  // (or its "_on"/"_off" pair), or the tag's value in a text.
  const StringList& svgLines = List_schemes[1].SVG;
  ASSERT_FALSE(svgLines.empty());
  EXPECT_EQ(svgLines.front().rfind("<svg", 0), 0u);
  EXPECT_EQ(svgLines.back(), "</svg>");
  std::string svg;
  for (auto& l : svgLines) svg += l + "\n";
  for (int32_t i = 1; i <= kolTXT; ++i) {
    const std::string& n = Tx[i].perem;
    bool shown = svg.find("id=\"" + n + "\"") != std::string::npos ||
                 svg.find("id=\"" + n + "_on\"") != std::string::npos || svg.find("{{val." + n + "}}") != std::string::npos;
    EXPECT_TRUE(shown) << n;
  }
  ASSERT_EQ(kol_Users_prof, 1);
  EXPECT_TRUE(Users_prof_complete);
  EXPECT_TRUE(Users_prof[1].Use_TU);
  EXPECT_TRUE(Users_prof[1].Can_Kvitirov);
  EXPECT_EQ(Password_for_upload_conf, "") << "configuration transfer stays closed";
  EXPECT_EQ(Users_prof[1].passw, "") << "no usable login is committed";
  int32_t index;
  bool control, kvitir;
  for (const char* user : {"", "operator"})
    EXPECT_FALSE(Find_Pwd(user, "", index, control, kvitir)) << "'" << user << "' gets in";
}

TEST_F(DemoProject_, SetupScriptGeneratesThePasswordOnce) {
  namespace fs = std::filesystem;
  const std::string app = dir.path() + "/demo/varevazad";
  fs::create_directories(app);
  fs::copy_file(kDemoProject, app + "/main.gprutf8");
  const std::string cmd = kSource + "/scripts/demo-setup " + app + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  const std::string pwFile = dir.path() + "/demo/.demo-password";
  std::string pw = testutil::ReadFile(pwFile);
  while (!pw.empty() && pw.back() == '\n') pw.pop_back();
  EXPECT_GE(pw.size(), 16u);
  struct stat st {};
  ASSERT_EQ(::stat(pwFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string info = testutil::ReadFile(dir.path() + "/demo/.demo-info");
  EXPECT_NE(info.find("operator"), std::string::npos) << info;
  EXPECT_NE(info.find(pw), std::string::npos) << info;
  EXPECT_NE(info.find("8082"), std::string::npos) << info;

  OpenF_GPR = app + "/main.gpr";
  Open_Gpr_File();
  ASSERT_EQ(kol_Users_prof, 1);
  EXPECT_EQ(Users_prof[1].Name, "operator");
  EXPECT_EQ(Users_prof[1].passw, pw);
  EXPECT_EQ(Users_prof[1].comment, "Оператор насосной станции");
  EXPECT_EQ(kolTXT, 12);
  int32_t index;
  bool control, kvitir;
  EXPECT_TRUE(Find_Pwd("operator", pw, index, control, kvitir));
  EXPECT_TRUE(control && kvitir);

  // A second run keeps the password and the file.
  std::string before = testutil::ReadFile(app + "/main.gprutf8");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testutil::ReadFile(app + "/main.gprutf8"), before);
  EXPECT_EQ(testutil::ReadFile(pwFile), pw + "\n");
}

}  // namespace

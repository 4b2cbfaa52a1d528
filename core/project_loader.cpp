// The project file loader: the file as a whole, part A and the tag blocks.
#include "core/project_loader.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/arrays_vars.h"
#include "core/project_loader_internal.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "core/tag_lookup.h"
#include "platform/file_io.h"
#include "platform/log_text.h"

GprLoaderSettings gpr_loader_settings;

namespace gpr {

int32_t Count(Reader& r) {
  int32_t n = r.IntItem();
  int line = r.Line();
  r.EndLine();
  if (n < 0 || n > gpr_loader_settings.max_count) throw ReadError(kInvalidCount, line);
  return n;
}

namespace {

// One tag block of A6 (16 lines).
void ReadTag(Reader& r, Tx2& t) {
  t.x1 = r.IntItem();
  t.x2 = r.IntItem();
  t.y1 = r.IntItem();
  t.y2 = r.IntItem();
  t.maxLength = r.IntItem();
  t.Index = r.IntItem();
  t.min = r.IntItem();
  t.max = r.IntItem();
  int32_t dir = r.IntItem();
  t.Napravl_retrans_IEC_or_ModBus = (dir >= 0 && dir <= 3) ? dir : 0;
  t.Rezerv2 = r.IntItem();
  t.Rezerv3 = r.IntItem();
  t.Rezerv4 = r.IntItem();
  t.Rezerv5 = r.IntItem();
  t.Rezerv6 = r.IntItem();
  t.Rezervfloat1 = r.RealItem();
  t.Rezervfloat2 = r.RealItem();
  t.Rezervfloat3 = r.RealItem();
  r.EndLine();
  t.Text = r.Text();
  t.here = r.Int() == 1;
  t.font.color = r.Int();
  t.font.size = r.Int();
  t.font.Name = r.Text();
  t.AppName = r.Text();
  t.TopicName = r.Text();
  t.ItemName = r.Text();
  t.Formula = t.ItemName;
  t.font.styleV = r.IntItem();
  t.StrINFILE = r.IntItem();
  t.slot = static_cast<uint8_t>(r.IntItem() & 0xFF);
  r.EndLine();
  t.Path = r.Text();
  t.perem = r.Text();
  t.StrRezerv1 = r.Text();
  t.StrRezerv2 = r.Text();
  t.StrRezerv3 = r.Text();
  t.Script = r.Text();
}

void ReadModBusPr(Reader& r, TModBusPr& m) {
  m.Name = r.Text();
  m.port = r.Text();
  m.EON = r.Text();
  m.Skorost = r.IntItem();
  m.KolBit = r.IntItem();
  m.OneOrTwo = static_cast<uint8_t>(r.IntItem() & 0xFF);
  m.AdressOfUstr = r.IntItem();
  m.NachReg_1xxx = r.IntItem();
  m.DlinaZprosa_1xxx = r.IntItem();
  m.NachReg_4xxx = r.IntItem();
  m.DlinaZprosa_4xxx = r.IntItem();
  m.NachReg_0xxx = r.IntItem();
  m.DlinaZprosa_0xxx = r.IntItem();
  m.IsOpros_0xxx = r.IntItem() == 1;
  m.IsOpros_1xxx = r.IntItem() == 1;
  m.IsOpros_4xxx = r.IntItem() == 1;
  r.EndLine();
  m.TimeOut = r.Int();
}

}  // namespace

TGprTables LiveTables() {
#define GPR_GLOBAL(name) ::name,
  return TGprTables{GPR_LOADED_GLOBALS(GPR_GLOBAL)};
#undef GPR_GLOBAL
}

TGprTables ScratchTables(TGprScratch& s) {
#define GPR_SCRATCH(name) s.name,
  return TGprTables{GPR_LOADED_GLOBALS(GPR_SCRATCH)};
#undef GPR_SCRATCH
}

void TGprLoad::ReadPartA(Reader& r) {
  // A1, A2, A3: read and dropped.
  int32_t n = Count(r);
  for (int32_t i = 1; i <= n && r.More(); ++i) r.SkipText();
  n = Count(r);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    if (!r.Text().empty()) {
      r.Int();
      r.SkipText();
    }
  }
  for (int k = 0; k < 4; ++k) r.SkipText();

  // A4: ModBus_Prop (capacity 9; surplus entries read and dropped).
  n = Count(r);
  KolModBus = Capped(n, 9);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    TModBusPr scratch;
    ReadModBusPr(r, i <= 9 ? ModBus_Prop[i] : scratch);
  }

  // A5: CE6850_Prop (capacity 30).
  n = Count(r);
  KolCE6850_Prop = Capped(n, 30);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    Tce6850Pr scratch;
    Tce6850Pr& c = i <= 30 ? CE6850_Prop[i] : scratch;
    c.Name = r.Text();
    c.port = r.Text();
    c.Skorost = r.Text();
    c.Adress = r.Text();
    c.TimeOut = r.Text();
  }

  // A6: the tags. The table is fixed: more than it holds refuses the file.
  {
    int32_t cnt = r.IntItem();
    int line = r.Line();
    r.EndLine();
    if (cnt < 0 || cnt > kMaxTags) throw ReadError(kInvalidCount, line);
    kolTXT = cnt;
  }
  // Every tag's lock exists for the life of the process (a member of its record).
  for (int32_t i = 1; i <= kolTXT; ++i) ReadTag(r, Tx[i]);

  // A7 to A10.
  kolTXTperemE = r.IntItem();
  KolELPerem = r.IntItem();
  KolSl10 = r.IntItem();
  int line = r.Line();
  INTERValOFEXCELM = r.IntItem();
  r.EndLine();
  if (KolSl10 < 0 || KolSl10 > gpr_loader_settings.max_count) throw ReadError(kInvalidCount, line);
  PathdataTofile = r.Text();
  for (int32_t i = 1; i <= KolSl10 && r.More(); ++i) {
    r.SkipText();
    r.Int();
    r.Real();
  }
  PathdataTofile = r.Text();

  // A11: OPC_OBJ_Prop (capacity 30).
  n = Count(r);
  KolOPC_Objects = Capped(n, 30);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    OPCservertype scratch;
    OPCservertype& o = i <= 30 ? OPC_OBJ_Prop[i] : scratch;
    o.ServerName = r.Text();
    o.ComputerName = r.Text();
    o.Interval = r.Int();
    o.OBJ_OPC_Name = r.Text();
  }

  // A12: Alarms_All, sized by its count.
  n = Count(r);
  Kol_Alarms_All = n;
  SizeTable(Alarms_All, n, 0);
  for (int32_t i = 1; i <= n && r.More(); ++i) {
    TAlarm_Type& a = Alarms_All[i];
    a.Name = r.Text();
    a.Message_alarm = r.Text();
    a.Uslove_if_Logic = r.Text();
    a.Logical_Numeric = r.Int();
    a.Priority = r.Int();
    a.Wave = r.Text();
    a.Color_background = r.Int();
    a.Color_font = r.Int();
    a.Font_Style = r.Int();
    a.Use_This_Style_font = r.Int();
  }
}

}  // namespace gpr

namespace {

const char* PartName(gpr::Part p) { return p == gpr::Part::A ? "A" : p == gpr::Part::B ? "B" : "C"; }

// How one load ended: read whole, or the part, line and reason where it ended early (the end
// of the file included). An error in part A is the only one that ends the start.
struct TLoadEnd {
  bool whole = true;
  bool partAError = false;
  gpr::Part part = gpr::Part::A;
  int line = 0;
  std::string reason;
  // Names the part, the line and the reason; never a value from the file.
  std::string Text() const {
    return "Project file: part " + std::string(PartName(part)) + " ended at line " + std::to_string(line) + ": " +
           reason;
  }
};

TLoadEnd RunLoad(gpr::TGprLoad& load, std::string_view data) {
  TLoadEnd end;
  auto stop = [&](gpr::Part p, int line, const std::string& reason) {
    end.whole = false;
    end.part = p;
    end.line = line;
    end.reason = reason;
  };
  gpr::Reader r(data);
  gpr::Part part = gpr::Part::A;
  try {
    load.ReadPartA(r);
  } catch (const gpr::ReadError& e) {
    stop(part, e.line(), e.what());
    end.partAError = true;
    return end;
  }
  std::optional<gpr::Part> pastEndPart;
  if (r.ReadPastEnd()) pastEndPart = gpr::Part::A;
  try {
    part = gpr::Part::B;
    std::string marker = load.ReadPartB(r);
    if (!pastEndPart && r.ReadPastEnd()) pastEndPart = gpr::Part::B;
    if (marker == "VirUzere") {
      part = gpr::Part::C;
      load.ReadPartC(r);
    }
  } catch (const gpr::ReadError& e) {
    stop(part, e.line(), e.what());
    return end;
  }
  if (r.ReadPastEnd()) stop(pastEndPart ? *pastEndPart : gpr::Part::C, r.PastEndLine(), "the file ends");
  return end;
}

// Everything the file fills goes back to its start value (a second load in one process).
void ResetLoadedState() {
  for (int32_t i = 1; i <= kolTXT && i <= kMaxTags; ++i) ResetTag(Tx[i]);
  kolTXT = 0;
  ResetProjectRecords();
}

// Display names are final before any thread reads them.
void FinishLoad() {
  for (int32_t i = 1; i <= kolTXT; ++i)
    if (Tx[i].Rus_name.empty()) Tx[i].Rus_name = Tx[i].perem;
  if (gpr_loader_settings.rebuild_index) Rebuild_tag_index();
}

}  // namespace

void Load_Gpr_Data(std::string_view data) {
  ResetLoadedState();
  // Stays false unless the web users block is read to its end.
  Users_prof_complete = false;
  gpr::TGprLoad load{gpr::LiveTables()};
  const TLoadEnd end = RunLoad(load, data);
  if (!end.whole && gpr_loader_settings.log_early_end) LogService(end.Text());
  if (end.partAError) throw gpr::ReadError(end.reason.c_str(), end.line);
  FinishLoad();
}

bool Check_Gpr_Data(std::string_view data, std::string& why) {
  // One check at a time: the scratch tables are the size of the live ones.
  static std::mutex one;
  std::lock_guard<std::mutex> g(one);
  auto scratch = std::make_unique<gpr::TGprScratch>();
  gpr::TGprLoad load{gpr::ScratchTables(*scratch)};
  const TLoadEnd end = RunLoad(load, data);
  if (end.whole) return true;
  why = end.Text();
  return false;
}

namespace {
TProjectFileState g_fileState = TProjectFileState::kRead;
}  // namespace

TProjectFileState Project_file_state() { return g_fileState; }

void Open_Gpr_File() {
  OpenF_GPR += "utf8";
  std::string data;
  if (!platform::ReadWholeFile(OpenF_GPR, data)) {
    g_fileState = TProjectFileState::kMissing;
    LogService("Файл проекта не найден: " + platform::ForLog(OpenF_GPR));
    ResetLoadedState();
    Users_prof_complete = false;
    FinishLoad();
    return;
  }
  g_fileState = data.empty() ? TProjectFileState::kEmpty : TProjectFileState::kRead;
  if (g_fileState == TProjectFileState::kEmpty) LogService("Файл проекта пуст: " + platform::ForLog(OpenF_GPR));
  Load_Gpr_Data(data);
}

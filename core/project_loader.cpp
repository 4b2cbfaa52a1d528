// The project file loader: reads the file through its layout (core/project_layout.h) into
// the tag table and the configuration records.
#include "core/project_loader.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/arrays_vars.h"
#include "core/project_layout.h"
#include "core/project_loader_internal.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "core/tag_lookup.h"
#include "platform/file_io.h"
#include "platform/log_text.h"

GprLoaderSettings gpr_loader_settings;

namespace gpr {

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

}  // namespace gpr

namespace {

// How one load ended: read whole, or the part, line and reason where it ended early (the end
// of the file included). An error in part A is the only one that ends the start.
struct TLoadEnd {
  bool whole = true;
  bool partAError = false;
  std::string_view part = "A";
  int line = 0;
  std::string reason;
  // Names the part, the line and the reason; never a value from the file.
  std::string Text() const {
    return "Project file: part " + std::string(part) + " ended at line " + std::to_string(line) + ": " + reason;
  }
};

// Reads the file through its layout into the tables of one load.
TLoadEnd RunLoad(const gpr::TGprTables& tables, std::string_view data) {
  TLoadEnd end;
  gpr::Reader r(data);
  gpr::LoadVisitor v(r);
  // A few KB of handles and scratch entries: off the stack of whatever thread checks a file.
  auto b = std::make_unique<gpr::Binding>(tables);
  try {
    gpr::ProjectLayout(v, *b);
  } catch (const gpr::ReadError& e) {
    end.whole = false;
    end.partAError = v.Part() == "A";
    end.part = v.Part();
    end.line = e.line();
    end.reason = e.what();
    return end;
  }
  if (r.ReadPastEnd()) {
    end.whole = false;
    end.part = v.PartPastEnd();
    end.line = r.PastEndLine();
    end.reason = "the file ends";
  }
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
  const TLoadEnd end = RunLoad(gpr::LiveTables(), data);
  if (!end.whole && gpr_loader_settings.log_early_end) LogService(end.Text());
  if (end.partAError) throw gpr::ReadError(end.reason.c_str(), end.line);
  FinishLoad();
}

bool Check_Gpr_Data(std::string_view data, std::string& why) {
  // One check at a time: the scratch tables are the size of the live ones.
  static std::mutex one;
  std::lock_guard<std::mutex> g(one);
  auto scratch = std::make_unique<gpr::TGprScratch>();
  const TLoadEnd end = RunLoad(gpr::ScratchTables(*scratch), data);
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

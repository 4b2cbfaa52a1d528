// The project file loader: reads the file through its layout (core/project_layout.h) into
// the tag table and the configuration records.
#include "core/project_loader.h"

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

namespace {

// Names the part, the line and the reason; never a value from the file.
void LogEarlyEnd(std::string_view part, int line, const std::string& reason) {
  if (!gpr_loader_settings.log_early_end) return;
  LogService("Project file: part " + std::string(part) + " ended at line " + std::to_string(line) + ": " + reason);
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
  gpr::Reader r(data);
  gpr::LoadVisitor v(r);
  gpr::Globals g;
  // An error in part A reaches the caller; one further on ends loading at its line.
  try {
    gpr::ProjectLayout(v, g);
  } catch (const gpr::ReadError& e) {
    LogEarlyEnd(v.Part(), e.line(), e.what());
    if (v.Part() == "A") throw;
    FinishLoad();
    return;
  }
  if (r.ReadPastEnd()) LogEarlyEnd(v.PartPastEnd(), r.PastEndLine(), "the file ends");
  FinishLoad();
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

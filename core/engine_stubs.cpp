// Stand-ins for the parts of the tag engine and the project loader that are not built yet.
#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/project_loader.h"

void Open_Gpr_File() {
  kolTXT = 0;
  OpenF_GPR += "utf8";
}
void Prepare_Tx_control_Diapazon() {}
void Update_Alarms() {}
void Archiv_Izmer_by_timer() {}
void Kvitir_All_Alarms(int32_t, int32_t) {}

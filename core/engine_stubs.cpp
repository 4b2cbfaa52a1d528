// Stand-ins for the parts of the tag engine that are not built yet.
#include <memory>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/tag_engine.h"

void Prepare_Tx_control_Diapazon() {}
void Update_Alarms() {}
void Archiv_Izmer_by_timer() {}
void Kvitir_All_Alarms(int32_t, int32_t) {}
std::shared_ptr<const platform::StringList> Get_Json_Alarms_Stringlist() { return nullptr; }

// Writes only when nomer lies between 1 and kolTXT inclusive and that entry still carries the
// given name; otherwise nothing changes and the caller gets no sign of it. The range test stands
// first because the name test already indexes Tx.
void Set_New_Value_to_perem(const std::string& name, int32_t nomer, const std::string& value) {
  if (nomer > 0 && nomer <= kolTXT && Tx[nomer].perem == name) Tx[nomer].Text = value;
}
void SetNewValueToPerem(const std::string&, const std::string&) {}
void Izmen_perem_m(const std::string&, int32_t, const std::string&, const std::string&, const std::string&) {}
void Add_Record_To_Reg(const std::string&, int32_t, const std::string&, const std::string&, bool) {}

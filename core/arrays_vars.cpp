/*
 * Provides the storage for the shared tag table and process-wide state, and the code that returns
 * them to start values. The tables are heap arrays reached through references, so other code
 * indexes them like plain globals. ResetArraysVars clears each tag through ResetTag, then the
 * passed texts, flags, paths and last-change record. The reset as a whole is not atomic, so other
 * threads should not be using this state meanwhile.
 */
#include "core/arrays_vars.h"

namespace {
// Allocated once, never freed: indices stay valid for the life of the process.
std::array<Tx2, kMaxTags + 1>* g_tx = new std::array<Tx2, kMaxTags + 1>();
std::array<TagText, kMaxTags + 1>* g_txmd = new std::array<TagText, kMaxTags + 1>();
}  // namespace

// Bound after g_tx is set, since globals within one source file initialize in order of definition;
// keep the pointers above the references.
std::array<Tx2, kMaxTags + 1>& Tx = *g_tx;
int32_t kolTXT = 0;
std::array<TagText, kMaxTags + 1>& txmd = *g_txmd;

std::atomic<bool> running{false};
std::atomic<bool> pusk{false};
std::atomic<bool> Start_opros{false};
std::atomic<bool> Start_opros_for_modbus_slave{false};

std::string Application_path;
std::string Application_exename;
std::string Library_so_path;
std::string OpenF_GPR;

std::mutex Izmen_Val_lock;
std::string Izmen_Val_Name;
int32_t Izmen_Val_Nomer = 0;
std::string Izmen_Val_Old;
std::string Izmen_Val_New;

TDateTime One_Minute = 0;

const char* const array_color[11] = {"rgb(255, 99, 132)", "rgb(54, 162, 235)", "rgb(255, 99, 132)",
                                     "rgb(0, 255, 235)",  "rgb(54, 0, 235)",   "rgb(200, 0, 0)",
                                     "rgb(54, 162, 20)",  "rgb(253, 162, 20)", "rgb(100, 4, 200)",
                                     "rgb(100, 200, 200)", "rgb(154, 12, 35)"};
// Index 0 is filler, as the list is read from 1.
const int32_t List_of_vazhnost[9] = {0, 3, 10, 12, 2, 11, 13, 1, 0};

namespace Arrays_vars {
std::atomic<int32_t> Kol_Threads{0};
}

// Works field by field because the mutex and atomics make Tx2 non-assignable. A field added to Tx2
// needs a line here, or its old value survives a reset. The tag's lock, section_tx, is neither
// taken nor touched.
void ResetTag(Tx2& t) {
  t.ModBus_dev_Nomer = t.ModBus_REG_Type_0134 = t.ModBus_Nomer_REG = t.ModBus_Nomer_group_of_REG = 0;
  t.ModBus_Type_Reg4XXXX = t.Nomer_bit_in_5xxx = 0;
  t.Val_uint16 = 0;
  t.Data_for_On.clear();
  t.Data_for_Off.clear();
  t.maxLength = t.Index = t.x1 = t.y1 = t.x2 = t.y2 = t.StrINFILE = t.min = t.max = t.elem = 0;
  t.font = fon{};
  t.Text = std::string();
  t.Path.clear();
  t.perem.clear();
  t.here = false;
  t.slot = 0;
  t.AppName.clear();
  t.TopicName.clear();
  t.ItemName.clear();
  t.Formula.clear();
  t.Script.clear();
  t.Find_script = false;
  t.Find_scriptLUA = false;
  t.Rus_name.clear();
  t.Obj_Rus_Name.clear();
  t.Obj_Eng_Name.clear();
  t.Reg_Name.clear();
  t.Quality = t.OPCNumber = t.Arch_To_file = t.Napravl_retrans_IEC_or_ModBus = 0;
  t.Rezerv2 = t.Rezerv3 = t.Rezerv4 = t.Rezerv5 = t.Rezerv6 = 0;
  t.Rezervfloat1 = t.Rezervfloat2 = t.Rezervfloat3 = 0;
  t.opc_OK = false;
  t.StrRezerv1.clear();
  t.StrRezerv2.clear();
  t.StrRezerv3.clear();
  t.IEC_Nomer_pryamoj = t.IEC_Value_pryamoe = t.IEC_Value_obratnoje = t.IEC_Type_TS = t.IEC_Type_Invers = 0;
  t.MB_TypeReg = t.MB_NomerReg = t.MB_Type4xxxx = 0;
  t.IEC_Value_pryamoe_First = t.IEC_Value_obratnoje_Firsts = false;
  t.diskr_perem = t.analog_perem = t.Arch_Ghurnal = t.Arch_Izmen = t.Arch_Interval = false;
  t.Ar_Zn_period = t.Ar_Ed_Perid = 0;
  t.Block_val = t.Block_Quality = false;
  t.Value_Blocked = 0;
  t.Quality_Blocked = 0;
  t.Upravlenie = 0;
  // Drops the pointer without deleting the object it refers to.
  t.Subj_tx = nullptr;
  t.prog_nomer = 0;
  t.prog_LUA_nomer = 0;
  t.Type_LUA_or_Dws = 0;
  // Equal levels also switch range control off the next time Prepare_Tx_control_Diapazon runs.
  t.HiHiLevel = t.HiLevel = t.LoLoLevel = t.LoLevel = 0;
  t.importance = 0;
  t.Is_control_Diapazon = false;
  // Detaches the tag from its alarm entry; the entry itself stays in Alarms_all1.
  t.Nomer_Alarm = 0;
  t.olv_value_good_qality.clear();
  t.Nomer_cli_OPC_UA = t.Nomer_tag_OPC_UA = 0;
}

void ResetArraysVars() {
  // Covers the whole array, entry 0 and slots beyond kolTXT included, so nothing from a larger
  // earlier project remains.
  for (auto& t : Tx) ResetTag(t);
  for (auto& m : txmd) m = std::string();
  kolTXT = 0;
  running = false;
  pusk = false;
  Start_opros = false;
  Start_opros_for_modbus_slave = false;
  Application_path.clear();
  Application_exename.clear();
  Library_so_path.clear();
  OpenF_GPR.clear();
  {
    // The four fields describe one change, so they are cleared under a single hold and a reader
    // that takes the lock never sees half of it.
    std::lock_guard<std::mutex> g(Izmen_Val_lock);
    Izmen_Val_Name.clear();
    Izmen_Val_Nomer = 0;
    Izmen_Val_Old.clear();
    Izmen_Val_New.clear();
  }
  One_Minute = 0;
  Arrays_vars::Kol_Threads = 0;
}

// The tag table and the process-wide state every subsystem shares.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/tag_text.h"
#include "platform/date_time.h"

using platform::TDateTime;

constexpr int kMaxTags = 15000;

// Display font of a tag (stored, not acted on).
struct fon {
  int32_t size = 0;
  int32_t styleV = 0;
  int32_t color = 0;
  std::string Name;
};

struct TSubjTX {
  int32_t F_id = 0;
};

// One tag. Configuration fields are set by the loader and the start sequence and only read
// afterwards; `Text` is swapped whole; `section_tx` is the tag's own re-entrant lock.
struct alignas(64) Tx2 {
  // What the change pipeline reads for every changed value, together in the first three
  // cache lines: a polling hand-over passes 125 tags that are rarely in the cache.
  TagText Text;
  uint8_t slot = 0;
  bool diskr_perem = false;
  bool Arch_Ghurnal = false;
  bool Arch_Izmen = false;
  std::atomic<bool> Find_scriptLUA{false};
  std::atomic<int32_t> Val_uint16{0};
  std::string perem;
  std::string Formula;
  std::string Script;
  std::string Reg_Name;
  // The rest.
  int32_t ModBus_dev_Nomer = 0;
  int32_t ModBus_REG_Type_0134 = 0;
  int32_t ModBus_Nomer_REG = 0;
  int32_t ModBus_Nomer_group_of_REG = 0;
  int32_t ModBus_Type_Reg4XXXX = 0;
  int32_t Nomer_bit_in_5xxx = 0;
  std::string Data_for_On;
  std::string Data_for_Off;
  int32_t maxLength = 0;
  int32_t Index = 0;
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int32_t StrINFILE = 0;
  int32_t min = 0;
  int32_t max = 0;
  int32_t elem = 0;
  fon font;
  std::string Path;
  bool here = false;
  std::string AppName;
  std::string TopicName;
  std::string ItemName;
  bool Find_script = false;
  std::string Rus_name;
  std::string Obj_Rus_Name;
  std::string Obj_Eng_Name;
  int32_t Quality = 0;
  int32_t OPCNumber = 0;
  int32_t Arch_To_file = 0;
  int32_t Napravl_retrans_IEC_or_ModBus = 0;
  int32_t Rezerv2 = 0, Rezerv3 = 0, Rezerv4 = 0, Rezerv5 = 0, Rezerv6 = 0;
  double Rezervfloat1 = 0, Rezervfloat2 = 0, Rezervfloat3 = 0;
  bool opc_OK = false;
  std::string StrRezerv1, StrRezerv2, StrRezerv3;
  int32_t IEC_Nomer_pryamoj = 0;
  int32_t IEC_Value_pryamoe = 0;
  int32_t IEC_Value_obratnoje = 0;
  int32_t IEC_Type_TS = 0;
  int32_t IEC_Type_Invers = 0;
  int32_t MB_TypeReg = 0;
  int32_t MB_NomerReg = 0;
  int32_t MB_Type4xxxx = 0;
  bool IEC_Value_pryamoe_First = false;
  bool IEC_Value_obratnoje_Firsts = false;
  bool analog_perem = false;
  bool Arch_Interval = false;
  int32_t Ar_Zn_period = 0;
  int32_t Ar_Ed_Perid = 0;
  bool Block_val = false;
  bool Block_Quality = false;
  double Value_Blocked = 0;
  uint8_t Quality_Blocked = 0;
  int32_t Upravlenie = 0;
  TSubjTX* Subj_tx = nullptr;
  int32_t prog_nomer = 0;
  std::atomic<int32_t> prog_LUA_nomer{0};
  int32_t Type_LUA_or_Dws = 0;
  double HiHiLevel = 0;
  double HiLevel = 0;
  double LoLoLevel = 0;
  double LoLevel = 0;
  int32_t importance = 0;
  bool Is_control_Diapazon = false;
  int32_t Nomer_Alarm = 0;
  std::recursive_mutex section_tx;
  std::string olv_value_good_qality;
  int32_t Nomer_cli_OPC_UA = 0;
  int32_t Nomer_tag_OPC_UA = 0;
};

// Resets every field of a tag to its start value (tests and the loader use it).
void ResetTag(Tx2& t);

// Tags 1..kolTXT; entry 0 holds no tag.
extern std::array<Tx2, kMaxTags + 1>& Tx;
extern int32_t kolTXT;
// Last value text of each tag that passed the change pipeline through the source update.
extern std::array<TagText, kMaxTags + 1>& txmd;

// Asks the processor for the cache lines a change of tag i reads (its first three lines and
// its passed text) ahead of its turn; for loops over many tags. Reads nothing itself.
inline void Prefetch_tag(int32_t i) {
  const char* t = reinterpret_cast<const char*>(&Tx[i]);
  __builtin_prefetch(t);
  __builtin_prefetch(t + 64);
  __builtin_prefetch(t + 128);
  const char* m = reinterpret_cast<const char*>(&txmd[i]);
  __builtin_prefetch(m);
  __builtin_prefetch(m + sizeof(TagText) - 1);
}

// Flags
extern std::atomic<bool> running;
extern std::atomic<bool> pusk;
extern std::atomic<bool> Start_opros;
extern std::atomic<bool> Start_opros_for_modbus_slave;

// Directories
extern std::string Application_path;
extern std::string Application_exename;
extern std::string Library_so_path;
extern std::string OpenF_GPR;

// The last change recorded by the change pipeline; guarded by Izmen_Val_lock (a leaf lock).
extern std::mutex Izmen_Val_lock;
extern std::string Izmen_Val_Name;
extern int32_t Izmen_Val_Nomer;
extern std::string Izmen_Val_Old;
extern std::string Izmen_Val_New;

extern TDateTime One_Minute;

extern const char* const array_color[11];
extern const int32_t List_of_vazhnost[9];  // entries 1..8

namespace Arrays_vars {
// Number of polling threads in use.
extern std::atomic<int32_t> Kol_Threads;
}  // namespace Arrays_vars

// Resets the whole table and every global above to its start value (for tests).
void ResetArraysVars();

/*
 * Allocates the storage that the polling threads share and gives each register tag its place in
 * the value store. A loader sizes a device with SetGroupCount, then each of its groups with
 * SetTagCount, and calls Create_Reg_Map once the counts are final, because positions follow from
 * them. Both sizing methods replace the entries they size, so they must run before the entries are
 * filled. The write slot and its queue share one lock, while the register hand-over has its own.
 */
#include "polling/device_table.h"

#include "core/service_log.h"
#include "platform/tcp_client.h"

std::atomic<bool> Use_Indy{false};
int32_t Kol_ModBus_dev = 0;

namespace Arrays_and_varibles {
std::atomic<int32_t> Kol_Threads{0};
}

namespace {
// The large tables live on the heap for the whole process.
auto* g_ModBus_dev = new std::array<TModBus_dev, kMaxModBusDev + 1>();
auto* g_NomerTelefona = new std::array<TNomerTelefona, kMaxNomerTelefona + 1>();
auto* g_List_Of_Sootv = new std::array<TList_Of_Sootv, kMaxListOfSootv + 1>();
auto* g_Values = new std::array<double, kMaxRegPosition + 1>();
auto* g_Idents = new std::array<TIdent, kMaxRegPosition + 1>();
auto* g_BuferWrite = new std::array<TBuferWrite, 1001>();
auto* g_Dev_polled = new std::array<std::atomic<bool>, kMaxModBusDev + 1>();
}  // namespace

// The references bind to the heap tables above, so those pointers must stay defined earlier in
// this file: initialization runs from top to bottom.
std::array<TModBus_dev, kMaxModBusDev + 1>& ModBus_dev = *g_ModBus_dev;
std::atomic<int32_t> ModBus_Devs_Timeout{0};
std::array<TNomerTelefona, kMaxNomerTelefona + 1>& NomerTelefona = *g_NomerTelefona;
std::string folder_files_sepam;
std::array<TList_Of_Sootv, kMaxListOfSootv + 1>& List_Of_Sootv = *g_List_Of_Sootv;
int32_t Kol_List_Of_Sootv = 0;
std::array<double, kMaxRegPosition + 1>& Values = *g_Values;
std::array<TIdent, kMaxRegPosition + 1>& Idents = *g_Idents;
std::array<int32_t, 656> REG_TO_OPC_m{};
std::mutex scrit_sect_modbus;

std::mutex Write_slot_lock;
std::atomic<int32_t> Nomer_dev_WRITE{0};
int32_t Type_REG_WRITE = 0;
int32_t NOMER_REG_WRITE = 0;
int32_t Type_REG_4XXXX_WRITE = 0;
double VALUE_TO_WRITE = 0;
int32_t Rasp_WORD_To_WRITE = 0;
int32_t int_tempM = 0;
int32_t int_tempM2 = 0;
std::string Data_for_On_WRITE;
std::string Data_for_Off_WRITE;
std::array<TBuferWrite, 1001>& BuferWrite = *g_BuferWrite;
std::atomic<int32_t> Kol_BuferWrite{0};
uint64_t Write_slot_seq = 0;
int32_t Nomer_tx_WRITE = 0;
std::array<std::atomic<bool>, kMaxModBusDev + 1>& Dev_polled = *g_Dev_polled;

std::atomic<int32_t> Default_pwd_bzp{1111};

// Accepts an optional sign and one to ten digits; an empty string, a lone sign or another
// character gives the default. Thus "-12" gives -12 and "12a" the default.
int32_t BzpPassword(const std::string& pwd) {
  size_t i = (!pwd.empty() && (pwd[0] == '-' || pwd[0] == '+')) ? 1 : 0;
  // Ten digits cannot overflow the 64-bit sum, so the range check can wait until the sign is
  // applied.
  if (i >= pwd.size() || pwd.size() - i > 10) return Default_pwd_bzp;
  int64_t v = 0;
  for (size_t k = i; k < pwd.size(); ++k) {
    if (pwd[k] < '0' || pwd[k] > '9') return Default_pwd_bzp;
    v = v * 10 + (pwd[k] - '0');
  }
  if (pwd[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return Default_pwd_bzp;
  return static_cast<int32_t>(v);
}

void TREG_MB::SetTagCount(int32_t n) {
  if (n < 0) n = 0;
  if (n > kMaxTagsInGroup) n = kMaxTagsInGroup;
  // One extra entry keeps tag numbers starting at 1: n = 3 gives indexes 0..3.
  TagS.assign(static_cast<size_t>(n) + 1, TTAG_REG{});
  Kol_TagS = n;
}

void TModBus_dev::SetGroupCount(int32_t g) {
  if (g < 0) g = 0;
  Group_of_REG.assign(static_cast<size_t>(g) + 2, TREG_MB{});
  Takt_Oprosa.assign(static_cast<size_t>(g) + 2, 0);
  Kol_Groups_REG_MB = g;
}

void Create_Reg_Map() {
  // The steps leave gaps before each device and group. The first tag gets 99 + 2 + 1 + 1 = 103; if
  // its group has three tags (103..105), the next group of that device starts at 107.
  int32_t p = 99;
  bool overflowLogged = false;
  for (int d = 1; d <= Kol_ModBus_dev && d <= kMaxModBusDev; ++d) {
    TModBus_dev& dev = ModBus_dev[d];
    p += 2;
    for (int g = 1; g <= dev.Kol_Groups_REG_MB && g < static_cast<int>(dev.Group_of_REG.size()); ++g) {
      TREG_MB& grp = dev.Group_of_REG[g];
      p += 1;
      for (int k = 1; k <= grp.Kol_TagS && k < static_cast<int>(grp.TagS.size()); ++k) {
        p += 1;
        if (p <= kMaxRegPosition) {
          grp.TagS[k].Nomer_IN_Values = p;
        } else {
          // The counter only grows, so once one tag is past the limit, all later ones get 0 too;
          // the log names just the first device affected.
          grp.TagS[k].Nomer_IN_Values = 0;
          if (!overflowLogged) {
            overflowLogged = true;
            LogService("Modbus.cfg: регистров больше, чем мест для значений (" + std::to_string(kMaxRegPosition) +
                       "), устройство " + dev.Name);
          }
        }
      }
    }
  }
}

void ResetDeviceTable() {
  for (auto& d : ModBus_dev) d = TModBus_dev{};
  Kol_ModBus_dev = 0;
  ModBus_Devs_Timeout = 0;
  for (auto& n : NomerTelefona) n = TNomerTelefona{};
  folder_files_sepam.clear();
  // A channel holds mutexes and atomics and cannot be assigned as a whole, so its fields are
  // cleared singly. The byte buffers keep old contents, which the zero counts make void.
  for (auto& c : List_Of_Sootv) {
    c.Name.clear();
    c.TimeOut = 0;
    c.RTU_TCP = 0;
    c.Comment.clear();
    c.id_serv.reset();
    c.kol_bytes_to_dev = 0;
    c.Kol_bytes_FROM_dev = 0;
    c.TCPPort_OUT = 0;
  }
  Kol_List_Of_Sootv = 0;
  for (auto& p : Dev_polled) p = false;
  Values.fill(0);
  for (auto& i : Idents) i.Quality = 0;
  REG_TO_OPC_m.fill(0);
  // Held to the end of the function, so that slot and queue empty as one step. Write_slot_seq
  // keeps its value, so numbers taken before the reset are not handed out again.
  std::lock_guard<std::mutex> g(Write_slot_lock);
  Nomer_dev_WRITE = 0;
  Type_REG_WRITE = NOMER_REG_WRITE = Type_REG_4XXXX_WRITE = 0;
  VALUE_TO_WRITE = 0;
  Rasp_WORD_To_WRITE = int_tempM = int_tempM2 = 0;
  Data_for_On_WRITE.clear();
  Data_for_Off_WRITE.clear();
  Nomer_tx_WRITE = 0;
  for (auto& b : BuferWrite) b = TBuferWrite{};
  Kol_BuferWrite = 0;
}

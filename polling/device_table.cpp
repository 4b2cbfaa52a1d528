#include "polling/device_table.h"

std::atomic<bool> Save_Obmen_v_File{false};
std::atomic<bool> Save_Obmen_v_File_m{false};
std::atomic<bool> Use_Indy{false};
int32_t Kol_ModBus_dev = 0;

namespace Arrays_and_varibles {
std::atomic<int32_t> Kol_Threads{0};
}

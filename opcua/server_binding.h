// The daemon's side of the OPC UA server library: loading it, its entry points, the address
// space built from the tag table, the server thread and the write callback.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opcua/opcua_service.h"
#include "platform/date_time.h"
#include "platform/owned_thread.h"

// Handle of the loaded server library; 0 when none is loaded.
extern uint64_t DLL_UAServ_H;

// Entry points of the server library, named as the library names them; null when the
// library does not export the name (then the operation that needs it is skipped).
using DLL_add_fn = int32_t (*)(int32_t, int32_t);
using UA_ServerNetworkLayerTCP_dll_fn = void* (*)(int32_t port1, int32_t disbleAnonymousLogin1, int32_t len_str_user,
                                                  int32_t len_str_pwd, void (*point_callback_func_write)(int32_t),
                                                  const uint8_t* p, int32_t p_high);
using setrunning_bool_fn = bool (*)(bool);
using getrunning_bool_fn = bool (*)(bool);
using add_new_group_fn = int32_t (*)(int32_t len, int32_t index_g, const uint8_t* p, int32_t p_high);
using Add_new_perem_fn = int32_t (*)(int32_t len_str_perem, int32_t index_perem, int32_t UA_TYPE_OF_Perem,
                                     int32_t GROUPID, int32_t readaccess, int32_t writeaccess, const uint8_t* p,
                                     int32_t p_high);
using Add_All_perem_to_serv_fn = int32_t (*)();
using get_int32_valwrite_by_index_fn = int32_t (*)(int32_t);
using get_double_valwrite_by_index_fn = double (*)(int32_t);
using get_bool_valwrite_by_index_fn = bool (*)(int32_t);
using create_din_arrays_fn = int32_t (*)(int32_t razmer_All_vars, int32_t razmer_All_groups);

extern DLL_add_fn DLL_add;
extern UA_ServerNetworkLayerTCP_dll_fn UA_ServerNetworkLayerTCP_dll;
extern setrunning_bool_fn setrunning_bool;
extern getrunning_bool_fn getrunning_bool;
extern add_new_group_fn add_new_group;
extern Add_new_perem_fn Add_new_perem;
extern Add_All_perem_to_serv_fn Add_All_perem_to_serv;
extern get_int32_valwrite_by_index_fn get_int32_valwrite_by_index;
extern get_double_valwrite_by_index_fn get_double_valwrite_by_index;
extern get_bool_valwrite_by_index_fn get_bool_valwrite_by_index;
extern create_din_arrays_fn create_din_arrays;

// The folders of the address space (entries 1..Kol_groups).
struct TAll_groups_OPC_UA {
  std::string Name;
  std::string comment;
  int32_t index1 = 0;
};
extern std::vector<TAll_groups_OPC_UA> All_groups_OPC_UA;
extern int32_t Kol_groups;

// The server thread: one blocking run call of the library.
class TOPCUAThread : public platform::OwnedThread {
 protected:
  void Execute() override;
};
extern std::unique_ptr<TOPCUAThread> OPCUAThread;

// Opens App_path + "/libopcua.so" (log-in by password) or "/libopcua3.so" and looks up the
// entry points; false (and OPC_UA_use cleared) when it cannot be opened.
bool Load_UA_serv_Lib(const std::string& App_path);

// The write callback handed to the library.
void Proc_write_callb(int32_t nom_t);

// A client's write of variable nom_t as a write request of the core.
void Write_to_OPC_UA_VAR(int32_t nom_t, int32_t val_i, double val_d, bool val_b);

// The timestamps handed to the library: always 0 (the library puts in the current time).
int64_t DateTimeToTimeStamp_OPC_UA(platform::TDateTime dt);

// A text as the library takes it: the low 8 bits of each UTF-16 unit, at most 99 of them.
std::string UaTextBytes(const std::string& utf8);

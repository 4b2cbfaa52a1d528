// The daemon's side of the OPC UA server library: loading it, its entry points, the address
// space built from the tag table, the server thread and the write callback.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opcua/opcua_service.h"
#include "opcua/stack/common/server_entry_points.h"
#include "platform/date_time.h"
#include "platform/owned_thread.h"

// Nonzero while a server library is loaded (it names the loaded library); 0 when none is.
extern uint64_t DLL_UAServ_H;

// The entry points of the server library, one global each, named as the library names them,
// of type <name>_fn; null when the library does not export the name (then the operation
// that needs it is skipped). Set_new_val_to_perem and Set_new_quality_to_perem are the
// ones opcua_service.h declares for the change pipeline.
#define DEDIRAR_UA_ENTRY_POINT_GLOBAL(name, ret, params) \
  using name##_fn = ret(*) params;                       \
  extern name##_fn name;
UA_SERVER_ENTRY_POINTS(DEDIRAR_UA_ENTRY_POINT_GLOBAL)
#undef DEDIRAR_UA_ENTRY_POINT_GLOBAL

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

// The failed log-ins the library tells of, into the service log: at most one line a minute
// per peer address, with the address's failures within the minute, and one when the address
// is refused for `refused_seconds`.
void Proc_login_audit(const char* peer, const char* user, int32_t user_len, int32_t failures,
                      int32_t refused_seconds);

// The turn of a failed log-in the library asks for: every server's failures count against the
// process's pacer (core/login_guard.h). Milliseconds to wait, negative when refused.
int32_t Proc_login_pace(const char* peer);
// Connections the library closed to admit new ones into its full table, into the service log.
void Proc_shed_report(int32_t shed, int32_t addresses);

// A client's write of variable nom_t as a write request of the core.
void Write_to_OPC_UA_VAR(int32_t nom_t, int32_t val_i, double val_d, bool val_b);

// The timestamps handed to the library: always 0 (the library puts in the current time).
int64_t DateTimeToTimeStamp_OPC_UA(platform::TDateTime dt);

// A text as the library takes it: the low 8 bits of each UTF-16 unit, at most 99 of them.
std::string UaTextBytes(const std::string& utf8);
// A log-in text (user name or password) as the library takes it, checked instead of cut or
// folded: false, with the reason in `why`, for a character outside Latin-1 or more than 99
// bytes. A cut or folded password would let another text log in.
bool UaLoginTextBytes(const std::string& utf8, std::string& out, std::string& why);

// The C entry points of the server libraries (libopcua.so, libopcua3.so), listed once as
// X(name, return type, parameters): the library declares and exports them from here, the
// daemon's binding makes its function pointers and looks them up by name from here, and the
// build writes the libraries' export list from here. Plain C types only; the daemon's side
// and the tests' stand-in library include this header alone. The last three hand the library
// the host's sink for failed log-ins, the host's pace for answering them (a host that does
// not call it answers every failure at once) and the host's sink for connections closed to
// admit new ones into a full table (a host that does not call them hears of none).
#pragma once
#include <cstdint>

#define UA_SERVER_ENTRY_POINTS(X)                                                                                   \
  X(DLL_add, int32_t, (int32_t a, int32_t b))                                                                       \
  X(UA_ServerNetworkLayerTCP_dll, void*,                                                                            \
    (int32_t port1, int32_t disbleAnonymousLogin1, int32_t len_str_user, int32_t len_str_pwd,                       \
     void (*point_callback_func_write)(int32_t), const uint8_t* p, int32_t high))                                   \
  X(setrunning_bool, bool, (bool p))                                                                                \
  X(getrunning_bool, bool, (bool p))                                                                                \
  X(add_new_group, int32_t, (int32_t len, int32_t index_g, const uint8_t* p, int32_t high))                         \
  X(Add_new_perem, int32_t,                                                                                         \
    (int32_t len_str_perem, int32_t index_perem, int32_t UA_TYPE_OF_Perem, int32_t GROUPID, int32_t readaccess,     \
     int32_t writeaccess, const uint8_t* p, int32_t high))                                                          \
  X(Add_All_perem_to_serv, int32_t, ())                                                                             \
  X(Set_new_val_to_perem, int32_t,                                                                                  \
    (int32_t type_val_0_10, int32_t index_of_perem, int32_t bool_val, double d, uint32_t quality,                   \
     int64_t sourceTimestamp, int64_t serverTimestamp))                                                             \
  X(get_int32_valwrite_by_index, int32_t, (int32_t p))                                                              \
  X(get_double_valwrite_by_index, double, (int32_t p))                                                              \
  X(get_bool_valwrite_by_index, bool, (int32_t p))                                                                  \
  X(Set_new_quality_to_perem, int32_t,                                                                              \
    (int32_t index_of_perem, uint32_t quality, int64_t sourceTimestamp, int64_t serverTimestamp))                   \
  X(create_din_arrays, int32_t, (int32_t razmer_All_vars, int32_t razmer_All_groups))                               \
  X(set_login_audit_callback, void,                                                                                 \
    (void (*callback)(const char* peer, const char* user, int32_t user_len, int32_t failures,                       \
                      int32_t refused_seconds)))                                                                    \
  X(set_login_pace_callback, void, (int32_t (*callback)(const char* peer)))                                         \
  X(set_shed_report_callback, void, (void (*callback)(int32_t shed, int32_t addresses)))

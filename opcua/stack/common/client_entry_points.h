// The C entry points of the client library (libopcuacli4.so), listed once as
// X(name, return type, parameters), in the order the daemon looks them up: the library
// declares and exports them from here, the daemon's binding makes its function pointers and
// looks them up by name from here, and the build writes the library's export list from here.
// Plain C types only; the daemon's side and the tests' stand-in library include this header
// alone.
//
// Numbering: clients and their tags count from 0. Texts arrive as lengths among the integer
// arguments and their bytes back to back in one buffer closing the list (address and high
// index); one byte per character.
#pragma once
#include <cstdint>

#define UA_CLIENT_ENTRY_POINTS(X)                                                                                   \
  /* Connects, asks the server at the address for its endpoints, disconnects: their number, or                  \
     a negative value when the server cannot be asked. */                                                         \
  X(UA_getEndpoints_dll, int32_t, (int32_t len_str_server_url, const uint8_t* p, int32_t high))                     \
  /* The browse client: connects anonymously to the address (again only when it changed) and                      \
     browses the forward hierarchical references of node (namespace, numeric id); 0 when done. */                 \
  X(UA_connect_and_browse_dll, int32_t,                                                                             \
    (int32_t len_str_server_url, uint16_t namespaseind1, int32_t numeric_index, const uint8_t* p, int32_t high))    \
  X(UA_get_bresp_resultssize_dll, int32_t, ())                                                                      \
  X(UA_get_bresp_results_referencessize_dll, int32_t, (int32_t nom_result))                                         \
  /* Reference nom_ref of result nom_result as "node id|browse name|display name|node class" in p;                \
     gives its length (cut to the buffer), -1 when there is no such reference. */                                 \
  X(UA_get_info_ref_dll, int32_t, (int32_t nom_result, int32_t nom_ref, uint8_t* p, int32_t high))                  \
  X(UA_free_breq_dll, int32_t, ())                                                                                  \
  X(UA_free_client_dll, int32_t, ())                                                                                \
  X(create_din_arrays_cli, int32_t, (int32_t razmer_cli))                                                           \
  X(create_din_array_tag, int32_t, (int32_t nomer_cli, int32_t razmer1))                                            \
  X(add_tag_to_cli_dll, int32_t,                                                                                    \
    (int32_t nomer_cli, int32_t nomer_tag, uint16_t namespaseind1, int32_t len_str_tag, const uint8_t* p,           \
     int32_t high))                                                                                                 \
  /* enableAnonymousLogin1 = 1 logs in with the user name and password, 0 anonymously; the                        \
     buffer holds user name, password and address back to back. 0 = connected and subscribed. */                 \
  X(create_new_client_dll, int32_t,                                                                                 \
    (int32_t enableAnonymousLogin1, int32_t nom_cli, int32_t interval_t, int32_t len_str_user, int32_t len_str_pwd, \
     int32_t len_str_server_url, int32_t namespace1, int32_t nodeid1, const uint8_t* userpwd, int32_t high))        \
  /* Takes in what arrived, keeps publish requests going; the state: below 2 alive, 2 or more lost. */            \
  X(Subscriptions_manuallySendPublishRequest_dll, int32_t, (int32_t razmer_cli))                                    \
  X(Get_monitor_id_tag_dll, int32_t, (int32_t nom_cli, int32_t nom_tag))                                            \
  X(Get_is_changed_tag_dll, bool, (int32_t nom_cli, int32_t nom_tag))                                               \
  X(Get_type_tag_dll, int32_t, (int32_t nom_cli, int32_t nom_tag))                                                  \
  X(Get_bool_val_tag_dll, bool, (int32_t nom_cli, int32_t nom_tag))                                                 \
  X(Get_int32_val_tag_dll, int32_t, (int32_t nom_cli, int32_t nom_tag))                                             \
  X(Get_double_val_tag_dll, double, (int32_t nom_cli, int32_t nom_tag))                                             \
  X(Get_source_timesamp_tag_dll, int64_t, (int32_t nom_cli, int32_t nom_tag))                                       \
  X(Get_server_timesamp_tag_dll, int64_t, (int32_t nom_cli, int32_t nom_tag))                                       \
  /* Cuts a call in progress for the client short (from any thread), then closes its session,                     \
     secure channel and socket. */                                                                                 \
  X(Delete_server_dll, int64_t, (int32_t nom_cli))                                                                  \
  /* Sends a write of the node's own type: 0 when sent; -1 not connected, -2 no such tag, -3                      \
     the value is beyond the range of the node's type, -4 the node's type holds no number. */                     \
  X(write_tag_dll, int32_t,                                                                                         \
    (int32_t nom_cli, int32_t nom_tag, int32_t tag_type, double val_double_for_write, int32_t val_int32_for_write,  \
     bool val_bool_for_write))                                                                                      \
  /* The same write, waiting for the server's answer: its status. */                                              \
  X(write_tag_highlevel_dll, int32_t,                                                                               \
    (int32_t nom_cli, int32_t nom_tag, int32_t tag_type, double val_double_for_write, int32_t val_int32_for_write,  \
     bool val_bool_for_write))                                                                                      \
  X(Get_status_tag_dll, int32_t, (int32_t nom_cli, int32_t nom_tag))                                                \
  X(Delete_UA_subscription_dll, int32_t, (int32_t nom_cli))                                                         \
  X(add_tag_to_cli_with_numeric_dll, int32_t,                                                                       \
    (int32_t nomer_cli, int32_t nomer_tag, uint16_t namespaseind1, int32_t numeric_or_string, int32_t numeric_index, \
     int32_t len_str_tag, const uint8_t* userpwd, int32_t high))

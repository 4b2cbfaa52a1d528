// The daemon's side of the OPC UA client library: loading it, its entry points, the texts
// packed into its 351-byte buffers, and the record of one tag of a client connection.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/project_records.h"
#include "opcua/stack/common/client_entry_points.h"

// One tag of a client connection (entries 1..Kol_tags of the connection's UA_tags_th).
struct TUA_tag_th {
  int32_t namespaceIndex = 1;
  int32_t nodeId_numeric = 0;
  int32_t UA_NODEIDTYPE = 0;  // 1 numeric identifier, 0 string identifier
  std::string nodeId_identifier_string;
  std::string browseName, displayName;
  // The type cache: written and read under the connection's lock.
  bool is_known_type = false;
  int32_t UA_TYPE_t = 0;
  int32_t nom_tx_t = 0;
  std::string nameperem_tx_t;
  // Its string identifier does not fit the library's buffer: never registered, so it keeps
  // "??" instead of naming a node cut short.
  bool refused = false;
};

// Nonzero while the client library is loaded.
extern uint64_t DLL_H_cli;
extern std::atomic<bool> Is_load_OPCUA_cli;

// The entry points of the client library, one global each, named as the library names them,
// of type <name>_fn; null when the library does not export the name (never called then).
#define DEDIRAR_UA_CLI_ENTRY_POINT_GLOBAL(name, ret, params) \
  using name##_fn = ret(*) params;                           \
  extern name##_fn name;
UA_CLIENT_ENTRY_POINTS(DEDIRAR_UA_CLI_ENTRY_POINT_GLOBAL)
#undef DEDIRAR_UA_CLI_ENTRY_POINT_GLOBAL

// The library's buffers: 351 bytes (high index 350); one text at most 349 of them.
constexpr int32_t kUaCliBufferHigh = 350;
constexpr size_t kUaCliBufferSize = 351;
constexpr size_t kUaCliMaxText = 349;

// Opens App_path + "/" + "libopcuacli4.so" and looks its 26 entry points up; false when it
// cannot be opened.
bool Load_UA_client_Lib(const std::string& App_path);
// Forgets the entry points and closes the library (no thread may be inside it).
void Unload_UA_client_Lib();

// Whether the user name, password and address of a connection fit one buffer (each at most
// 349 bytes, together at most 351); texts that do not fit are refused, never cut.
bool UaCliConnectionTextsFit(const TOPCUA_clienst_drivers& d);
// Whether a string node identifier fits the buffer.
bool UaCliNodeIdFits(const std::string& id);

// create_new_client_dll with the three texts back to back in one buffer: 0 connected, 4 when
// the entry point is missing or the texts do not fit.
int32_t connect_and_create_new_client(int32_t nomer_client, int32_t interval_t, const std::string& usr1,
                                      const std::string& pwd1, const std::string& url_UA, bool by_pwd,
                                      int32_t namespace1, int32_t nodeid1);
// add_tag_to_cli_with_numeric_dll with the string identifier in a buffer (not called when it
// does not fit).
void add_tag_to_cli_my(int32_t nomer_cli, int32_t nomer_tag, uint16_t nsind, int32_t numeric_or_string,
                       int32_t numeric_index, const std::string& str1);

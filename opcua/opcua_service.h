// What the server core calls of the OPC UA gateway.
#pragma once
#include <cstdint>
#include <string>

// Loads the server library, builds the address space and starts the server thread.
void create_groups_vars(int32_t unused);
// When the server runs: clears its running flag and joins its thread. Gives true when it
// was running (its library may then be unloaded).
bool Stop_OPC_UA_server();
// How the server's start went, for the start-up's report (main thread only): not started
// (not in use, or its library did not load), starting (its run call has not opened its port
// yet), listening, or ended (the run call gave up at once; OPC_UA_server_failure says why).
enum class TUaServerStart { kNotStarted, kStarting, kListening, kEnded };
TUaServerStart OPC_UA_server_start();
// Why the server thread ended, naming the port or the setting, in English (for the system
// log) and in Russian (for the service log); read only once OPC_UA_server_start gives kEnded.
struct TUaServerFailure {
  std::string text;
  std::string text_ru;
};
TUaServerFailure OPC_UA_server_failure();
// Unloads the server library once its thread has ended.
void Unload_OPC_UA_server_library();
// Binds kind-124 tags to client connections and starts the client threads.
void Prepare_OPC_UA_Tags();
// Stops and joins every client thread and unloads the client library.
void Stop_UA_clients(const std::string& unused);
// The OPC UA client sink of the write request.
int32_t Write_To_OPC_UA_cli(int32_t nomer_tx, const std::string& value);

// The change pipeline's push (wired into Ua_server_push): hands the value or the quality to
// the loaded server library; does nothing while none is loaded.
int32_t Push_value_to_ua_server(int32_t kind, int32_t nomer, int32_t ival, double dval, uint32_t status,
                                int64_t source_ts, int64_t server_ts);
int32_t Push_quality_to_ua_server(int32_t nomer, uint32_t status, int64_t source_ts, int64_t server_ts);

// Entry points of the server library used by the push; unset while no library is loaded.
using Set_new_val_to_perem_fn = int32_t (*)(int32_t kind, int32_t nomer, int32_t ival, double dval, uint32_t status,
                                            int64_t source_ts, int64_t server_ts);
using Set_new_quality_to_perem_fn = int32_t (*)(int32_t nomer, uint32_t status, int64_t source_ts, int64_t server_ts);
extern Set_new_val_to_perem_fn Set_new_val_to_perem;
extern Set_new_quality_to_perem_fn Set_new_quality_to_perem;

// OPC UA client connections: the binding of kind-124 tags to their connections, one client
// thread per connection (connect, publish turns, "??" on a loss, delete and reconnect, the
// type cache), their stop, and the service-log lines when a connection is lost and back.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "opcua/client_binding.h"
#include "platform/owned_thread.h"

// Times of the client threads and their stop, in ms (tests shorten them in-process).
struct TUaClientTimings {
  int64_t startPause = 200;     // then startBase + kolTXT div 100 before the first attempt
  int64_t startBase = 700;
  int64_t afterConnect = 1000;  // after every connection attempt
  int64_t turn = 300;
  int64_t stopPause = 20;
  int64_t stopWait = 300;       // the stop waits at least this long for the threads
  int64_t lostLineEvery = 60000;  // at most one "lost" line per connection in this time
};
extern TUaClientTimings Ua_client_timings;

// The clients may connect and work; writes reach the library only while it is set.
extern std::atomic<bool> OPCUA_cli_is_start;

constexpr int32_t kMaxUaClientThreads = 900;

class Topc_ua_cli_th : public platform::OwnedThread {
 public:
  int32_t nom_cli = 0;  // the connection, from 1
  std::atomic<bool> Is_connecting_cli{false};
  ~Topc_ua_cli_th() override { Stop(); }

 protected:
  void Execute() override;

 private:
  void Turn();
  bool Connect_to_cli(int32_t n);
  void Read_changed_tags();
  void Set_bad_status_all_val_ua_cli();
};

// Entry c (1..900) serves connection c.
extern std::array<std::unique_ptr<Topc_ua_cli_th>, kMaxUaClientThreads + 1> opc_ua_cli_th;

// Loads the client library and starts one thread per connection: 0 started, 1 library not
// loaded.
int32_t Start_opc_ua_cli();

// A changed value of a tag: "??" when its quality is not 0, else the text, through the
// source update.
void Set_new_val_ua_cli(int32_t nom_tx, int32_t val_int, bool val_bool, double val_double, const std::string& val_str,
                        const std::string& nameperem, int64_t source_timesamp, int64_t server_timesamp,
                        uint32_t quality, int32_t type_opc_ua_tag);
int32_t bool_to_int_cli(bool n);

// The lock of connection c (from 1): held around each of its library calls and the reading
// and writing of its tags' type cache, never across a source update.
std::mutex& Ua_cli_lock(int32_t c);
// Whether connection c's client is connected (its thread's last connect succeeded and no loss
// has been seen since).
bool Ua_cli_connected(int32_t c);

// Writes to OPC UA client tags: the write request's sink for source kind 124.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "opcua/client_threads.h"
#include "opcua/opcua_service.h"
#include "platform/log_text.h"
#include "platform/number_text.h"

namespace {

// The low 32 bits of a whole number, as Int32.
int32_t Low32(double whole) {
  double m = std::fmod(whole, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<int32_t>(static_cast<uint32_t>(m));
}

}  // namespace

// The text as a number, true exactly when its whole part is 1; a text that is not a number
// raises (before anything is sent).
bool str_to_bool(const std::string& n) {
  double x;
  if (!platform::TryTextToFloat(n, x)) throw std::invalid_argument("значение \"" + platform::ForLog(n) + "\" не число");
  return std::trunc(x) == 1;
}

int32_t Write_To_OPC_UA_cli(int32_t Nomer_Perem, const std::string& New_zn) {
  if (New_zn == "??" || New_zn == "???") return 0;
  const std::string value = New_zn == "True" ? "1" : New_zn == "False" ? "0" : New_zn;
  if (Nomer_Perem < 1 || Nomer_Perem > kolTXT || !OPCUA_cli_is_start) return 0;
  const Tx2& tag = Tx[static_cast<size_t>(Nomer_Perem)];
  const int32_t c = tag.Nomer_cli_OPC_UA, k = tag.Nomer_tag_OPC_UA;
  if (c <= 0 || k <= 0) return 0;
  std::unique_lock<std::mutex> lk(Ua_cli_lock(c), std::try_to_lock);
  if (!lk.owns_lock()) {
    // A connect in progress can hold the lock for seconds; a client that is not connected
    // would not send the write anyway, so the caller (an operator's command) does not wait.
    if (!Ua_cli_connected(c)) return 0;
    lk.lock();
  }
  if (!OPCUA_cli_is_start) return 0;  // the stop has begun: nothing more reaches the library
  const TOPCUA_clienst_drivers& d = OPCUA_clienst_drivers[static_cast<size_t>(c)];
  if (static_cast<size_t>(k) >= d.UA_tags_th.size() || !d.UA_tags_th[static_cast<size_t>(k)]) return 0;
  const int32_t type = d.UA_tags_th[static_cast<size_t>(k)]->UA_TYPE_t;
  const double dv = platform::TextToFloatDef(value, 0);
  const double whole = std::trunc(dv);
  const int32_t n = Low32(whole);
  const bool b = str_to_bool(value);
  // A refused value is logged, one line a minute for each tag: a writer (a client of our own
  // server) may repeat it at will.
  static TKeyedLogLimiter refused;
  auto refuse = [&](const std::string& why) {
    refused.Log(tag.perem, "OPC UA клиент " + d.Name + ": значение " + platform::ForLog(value) + " тэга " + tag.perem +
                               " " + why + ", запись не выполнена");
  };
  // Wrapped into 32 bits it would write another number.
  if (type == 5 && (whole < -2147483648.0 || whole > 2147483647.0)) {
    refuse("вне диапазона Int32");
    return 0;
  }
  // The library refuses what the node's own type cannot hold (an Int16, Byte or UInt32 node
  // behind an Int32 or Double tag, a text node).
  const int32_t sent = write_tag_dll ? write_tag_dll(c - 1, k - 1, type, dv, n, b) : 0;
  if (sent == -3) refuse("вне диапазона типа узла");
  else if (sent == -4) refuse("для узла не числового типа");
  return 0;
}

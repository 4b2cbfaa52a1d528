#include "app/start_report.h"

#include <syslog.h>

#include <chrono>
#include <thread>

#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "opcua/opcua_service.h"
#include "platform/log_text.h"

namespace {
std::vector<std::string> g_reasons;
}  // namespace

void Report_start_cause(const std::string& warning, const std::string& reason) {
  ::syslog(LOG_WARNING, "Warning: %s", platform::ForLog(warning, 1000).c_str());
  g_reasons.push_back(reason);
}

void Finish_start_report(int wait_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // The server thread makes its keys at its first start, so its port may open a while after
  // the start sequence has ended.
  while (OPC_UA_server_start() == TUaServerStart::kStarting && running && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (OPC_UA_server_start() == TUaServerStart::kEnded) {
    const TUaServerFailure why = OPC_UA_server_failure();
    Report_start_cause("OPC UA server not running: " + why.text, "OPC UA сервер не работает: " + why.text_ru);
  }
  if (g_reasons.empty()) return;
  std::string line = "Запуск неполный: ";
  for (size_t i = 0; i < g_reasons.size(); ++i) line += (i ? "; " : "") + g_reasons[i];
  LogService(line);
}

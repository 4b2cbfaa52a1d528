#include "app/service.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/app_object.h"
#include "app/start_report.h"
#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/history_file_cache.h"
#include "core/project_records.h"
#include "core/service_log.h"
#include "core/settings_files.h"
#include "core/timer_thread.h"
#include "opcua/opcua_service.h"
#include "platform/log_text.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "scripting/scripting_service.h"
#include "web/web_service.h"

namespace {

// Runs a caught step: on error its fixed text followed at once by the error's message, and
// `failed` gets the message (the step left its part of the service down).
template <class F, class G>
void Caught(const char* text, F&& step, G&& failed) {
  std::string message;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  LogService(std::string(text) + message);
  failed(message);
}

template <class F>
void Caught(const char* text, F&& step) {
  Caught(text, std::forward<F>(step), [](const std::string&) {});
}

// A step's failure as a cause of a degraded start: `what` names the part that stays down.
auto Cause(const char* what, const char* what_ru) {
  return [what, what_ru](const std::string& message) {
    Report_start_cause(std::string(what) + ": " + message, std::string(what_ru) + ": " + platform::ForLog(message));
  };
}

bool g_opcServerStopped = false;

}  // namespace

void Start_service() {
  Open_cnf_ini_File();
  LogService("exename - " + Application_exename);
  const char* home = std::getenv("HOME");
  LogService(std::string("HomePath - ") + (home ? home : ""));
  One_Minute = 1.0 / 1440.0;
  const bool uaWanted = OPC_UA_use;
  Caught(
      "Ошибка Start OPC UA ",
      [] {
        create_groups_vars(0);
        if (OPC_UA_use) std::this_thread::sleep_for(std::chrono::milliseconds(kolTXT / 3));
      },
      Cause("OPC UA server not started", "OPC UA сервер не запущен"));
  // A library that does not load turns the server off without an error.
  if (uaWanted && !OPC_UA_use) {
    const std::string lib = Library_so_path + (OPC_UA_by_pwd ? "/libopcua.so" : "/libopcua3.so");
    Report_start_cause("OPC UA server not started: library " + lib + " not loaded",
                       "OPC UA сервер не запущен: библиотека " + platform::ForLog(lib) + " не загружена");
  }
  if (pusk) return;
  Save_Obmen_v_File_m = false;
  Load_INI();
  pusk = true;
  Start_opros = true;
  Caught("Ошибка Start_WebServ ", [] { Start_WebServ(); },
         Cause("classic web server not started", "классический веб-сервер не запущен"));
  Caught("Ошибка Start_WebServ_main ", [] { Start_WebServ_main(); },
         Cause("mimic web server not started", "веб-сервер мнемосхем не запущен"));
  Is_Need_arch_TI_By_timer();
  Use_Indy = true;
  Caught(
      "Ошибка MB ",
      [] {
        LoadRM4471_From_File(Application_path + "/" + "Modbus.cfg");
        if (Kol_ModBus_dev > 0) {
          Create_link_tx();
          std::string r = Start_RM4471();
          if (!r.empty()) {
            LogService(kChannelStartError + r);
            Report_start_cause("transparent channels not all started: " + r,
                               "прозрачные каналы запущены не все: " + platform::ForLog(r));
          }
        }
      },
      Cause("device polling not started", "опрос устройств не запущен"));
  Connect_to_all_bd();
  LogService("Cоединение с БД ");
  Prepare_permissions_Users();
  Prepare_Tx_control_Diapazon();
  LogService("Cозданы диапазоны ");
  Prepare_OPC_UA_Tags();
  if (Kol_UA_Clients > 0) LogService("Cозданы OPC_UA тэги ");
  Prepare_scriptsLUA();
  exec_script_onStartLUA();
  Create_Independ_script_ThreadLUA();
  Create_Thread_scriptLUA();
  Start_opros_for_modbus_slave = true;
  LogService("Полный запуск ");
}

namespace {

// A web server listens only on the port its setting names: a value that is no port (a line
// that did not read as a number leaves 0) would let the kernel pick one nobody knows.
bool Port_setting_ok(const char* setting, int32_t port, const char* server, const char* server_ru) {
  if (port >= 1 && port <= 65535) return true;
  const std::string value = std::string(setting) + " = " + std::to_string(port);
  LogService("Веб-сервер не запущен: " + value + " не номер порта (1..65535)");
  Report_start_cause(std::string(server) + " not started: " + value + " is no port (1..65535)",
                     std::string(server_ru) + " не запущен: " + value + " не номер порта");
  return false;
}

}  // namespace

void Start_WebServ() {
  if (!UseWebServer || !Port_setting_ok("Port_WebServ", Port_WebServ, "classic web server", "классический веб-сервер")) return;
  Varevazad->IdHTTPServer1->DefaultPort = static_cast<uint16_t>(Port_WebServ);
  Varevazad->IdHTTPServer1->SetActive(true);
}

void Start_WebServ_main() {
  if (!UseWebServer_svg || !Port_setting_ok("Port_WebServ_svg", Port_WebServ_svg, "mimic web server", "веб-сервер мнемосхем")) return;
  Varevazad->IdHTTPServer_main->DefaultPort = static_cast<uint16_t>(Port_WebServ_svg);
  Varevazad->IdHTTPServer_main->SetActive(true);
}

void Stop_WebServ() {
  if (!UseWebServer || !Varevazad) return;
  Varevazad->IdHTTPServer1->SetActive(false);
}

void Stop_WebServ_main() {
  if (!UseWebServer_svg || !Varevazad) return;
  Varevazad->IdHTTPServer_main->SetActive(false);
}

void Stop_service() {
  if (!pusk) return;
  pusk = false;
  // Scripts end first, and no thread stays inside a database call: a tag script on a polling
  // thread, a feed script on an HTTP thread, a script thread that loops or a long statement
  // would otherwise keep the joins below waiting.
  Interrupt_scripts();
  Cancel_database_calls();
  Caught("Ошибка 123 Modbus", [] { Stop_RM4471(); });
  Caught("Ошибка 25 ", [] {
    LogService("Остановка Web-сервера ");
    Stop_WebServ();
  });
  Stop_WebServ_main();
  LogService("Stop WebServ ");
  try {
    LogService("Stop_UA_clients ");
    g_opcServerStopped = false;
    if (OPC_UA_use) g_opcServerStopped = Stop_OPC_UA_server();
    Stop_UA_clients("");
  } catch (...) {
    // This step swallows its errors.
  }
  Stop_timers_emul();
  Stop_script_threads();
  Join_SVG_Thread();
  Caught("Ошибка 24 ", [] {
    LogService("Очистка памяти ");
    Free_Mem_in_end();
  });
  LogService("Сервис остановлен");
}

void Free_Mem_in_end() {
  Free_database_connections();
  Free_script_interpreters();
  // The tags' locks live as long as the table; nothing to release.
  if (g_opcServerStopped) Unload_OPC_UA_server_library();
  // No writer of the history tree runs any more.
  Close_history_files();
}

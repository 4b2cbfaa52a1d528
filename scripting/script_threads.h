// The script threads: one per-second thread running the launch-mode-0 scripts whenever the
// clock's second has changed, and one thread per launch-mode-5 script running it once.
// Both are owned and joined by the stop sequence.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/owned_thread.h"
#include "scripting/script_api.h"

class Tscript_threadLUA : public platform::OwnedThread {
 public:
  ~Tscript_threadLUA() override { Stop(); }
  // One pass: the mode-0 scripts, when the second differs from the last pass's.
  void polling();

 protected:
  void Execute() override;
};

class Tscript_in_independ_threadLUA : public platform::OwnedThread {
 public:
  ~Tscript_in_independ_threadLUA() override { Stop(); }
  std::string App_path;       // application directory with a trailing '/'
  std::string Script_Name_t;  // the script's name; its error log is App_path + name + ".txt"
  std::string script_ind;     // the script's whole source text

 protected:
  void Execute() override;

 private:
  std::unique_ptr<TMyLua> MyLua_th;  // alive during the run, used by the thread alone
};

// The clock second seen by the per-second thread's last pass.
extern uint16_t sec_old;
// Entries 1..Kol_script_in_independ_threadLUA (entry 0 unused); grows as needed.
extern std::vector<std::unique_ptr<Tscript_in_independ_threadLUA>> script_in_independ_thread_LUA;
extern int32_t Kol_script_in_independ_threadLUA;
extern std::unique_ptr<Tscript_threadLUA> script_thread_m_LUA2;

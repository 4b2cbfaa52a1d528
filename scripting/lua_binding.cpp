#include "scripting/lua_binding.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/owned_thread.h"
#include "platform/text_encoding.h"
#include "scripting/lua_code_page.h"
#include "scripting/lua_library.h"

namespace {

// Instructions between two looks at the stop request (a count hook, inherited by coroutines).
constexpr int kHookInstructions = 1000;
// A state that grew to this much has its freed memory handed back to the system when it closes.
constexpr size_t kTrimAfterBytes = size_t{16} << 20;
const char kStopText[] = "Выполнение скрипта прервано: служба останавливается";
const char kEndedText[] = "Выполнение скрипта прервано";
const char kNoMemoryText[] = "Lua: недостаточно памяти для нового состояния";
const char kPrintText[] = "'tostring' must return a string to 'print'";

platform::StopSignal& Stop_all() {
  static platform::StopSignal s;
  return s;
}

}  // namespace

TLuaLimits& Lua_limits() {
  static TLuaLimits limits;
  return limits;
}

void Lua_request_stop() { Stop_all().Request(); }
bool Lua_stop_requested() { return Stop_all().Requested(); }
void Lua_reset_stop() { Stop_all().Reset(); }
bool Lua_sleep(int64_t ms) { return Stop_all().SleepMs(ms); }

// ---------------------------------------------------------------- TLuaCall

std::string TLuaCall::Text(size_t i) const {
  if (i < 1 || i > n_ || !args_[i - 1].isString) return std::string();
  return From_lua_text(args_[i - 1].text);
}

TLuaCall::Result& TLuaCall::Next() {
  if (results_.size() <= nres_) results_.resize(nres_ + 1);
  return results_[nres_++];
}

void TLuaCall::PushInteger(int64_t v) {
  Result& r = Next();
  r.kind = 0;
  r.integer = v;
}

void TLuaCall::PushNumber(double v) {
  Result& r = Next();
  r.kind = 1;
  r.number = v;
}

void TLuaCall::PushText(const std::string& system_text) { PushRaw(To_lua_text(system_text)); }

void TLuaCall::PushRaw(const std::string& bytes) {
  Result& r = Next();
  r.kind = 2;
  r.text = bytes;
}

// ---------------------------------------------------------------- TLuaBinding

TLuaBinding::TLuaBinding(const TLuaPublished* functions, size_t count) : functions_(functions), count_(count) {}

TLuaBinding::~TLuaBinding() { Close(); }

void TLuaBinding::Close() {
  if (!L_) return;
  api_->lua_close(L_);
  L_ = nullptr;
  // The heap keeps a large state's freed blocks for later use by this thread's arena alone
  // (small ones not even merged), so every worker that once ran a large script would hold
  // its memory: give it back to the system.
  if (mem_.peak >= kTrimAfterBytes) ::malloc_trim(0);
}

void TLuaBinding::Open() {
  if (L_) return;
  api_ = &Lua_library(LibraryPath);
  const TLuaApi& a = *api_;
  mem_ = Memory();
  mem_.limit = Lua_limits().MemoryBytes;
  lua_State* L = a.lua_newstate(&Allocate, &mem_);
  if (!L) throw std::runtime_error(kNoMemoryText);
  // The hook finds its interpreter here; coroutines get a copy of the main thread's space.
  *static_cast<TLuaBinding**>(lua_getextraspace(L)) = this;
  // The libraries and functions are set up in protected mode: an allocation the limit refuses
  // there is an error, not a panic that ends the process.
  a.lua_pushcclosure(L, &OpenState, 0);
  if (a.lua_pcallk(L, 0, 0, 0, 0, nullptr) != LUA_OK) {
    a.lua_close(L);
    throw std::runtime_error(kNoMemoryText);
  }
  a.lua_sethook(L, &Hook, LUA_MASKCOUNT, kHookInstructions);
  L_ = L;
}

int TLuaBinding::OpenState(lua_State* L) {
  TLuaBinding* self = *static_cast<TLuaBinding**>(lua_getextraspace(L));
  const TLuaApi& a = *self->api_;
  a.luaL_openlibs(L);
  a.lua_pushlightuserdata(L, self);
  a.lua_pushcclosure(L, &Print, 1);
  a.lua_setglobal(L, "print");
  if (!self->AutoRegister) return 0;
  for (size_t k = 0; k < self->count_; ++k) {
    a.lua_pushlightuserdata(L, self);
    a.lua_pushinteger(L, static_cast<lua_Integer>(k));
    a.lua_pushcclosure(L, &Dispatch, 2);
    a.lua_setglobal(L, self->functions_[k].name);
  }
  return 0;
}

// Lua's allocator (free when nsize is 0, else allocate or resize), counting the state's bytes
// against its limit as the heap holds them: each block's usable size and its header, so that
// the limit bounds what many small objects really take. Lua never asks a shrink to fail;
// growing past the limit does.
void* TLuaBinding::Allocate(void* ud, void* ptr, size_t /*osize*/, size_t nsize) noexcept {
  Memory& m = *static_cast<Memory*>(ud);
  constexpr size_t kHeader = sizeof(size_t);
  const size_t old = ptr ? ::malloc_usable_size(ptr) + kHeader : 0;
  if (nsize == 0) {
    std::free(ptr);
    m.used -= old;
    return nullptr;
  }
  if (nsize + kHeader > old && nsize + kHeader - old > m.limit - std::min(m.used, m.limit)) {
    m.refused = true;
    return nullptr;
  }
  void* p = std::realloc(ptr, nsize);
  if (!p) {
    m.refused = true;
    return nullptr;
  }
  m.used = m.used - old + ::malloc_usable_size(p) + kHeader;
  m.peak = std::max(m.peak, m.used);
  return p;
}

int TLuaBinding::LoadString(const std::string& text) {
  Open();
  const std::string code = To_lua_text(text);
  return api_->luaL_loadstring(L_, code.c_str());
}

int TLuaBinding::DoString(const std::string& text) {
  Open();
  BeginRun();
  int status;
  {
    const std::string code = To_lua_text(text);
    status = api_->luaL_loadstring(L_, code.c_str());
  }
  if (status == LUA_OK) status = api_->lua_pcallk(L_, 0, LUA_MULTRET, 0, 0, nullptr);
  EndRun();
  RethrowPending();
  return status;
}

int TLuaBinding::Run() {
  Open();
  BeginRun();
  const TLuaApi& a = *api_;
  int base = a.lua_gettop(L_);
  if (base == 0) {
    a.lua_pushnil(L_);
    base = 1;
  }
  // The traceback handler goes below the chunk.
  a.lua_pushcclosure(L_, &MessageHandler, 0);
  a.lua_rotate(L_, base, 1);
  const int status = a.lua_pcallk(L_, 0, LUA_MULTRET, base, 0, nullptr);
  EndRun();
  if (pending_) {
    a.lua_settop(L_, base - 1);
    RethrowPending();
  }
  if (status != LUA_OK) {
    size_t len = 0;
    const char* m = a.lua_tolstring(L_, -1, &len);
    std::string msg = m ? std::string(m, len) : std::string();
    // Read as UTF-8; bytes that are not (Cyrillic from a script under windows-1251) are
    // taken in the scripts' code page.
    if (!platform::IsValidUtf8(msg)) msg = From_lua_text(msg);
    a.lua_settop(L_, base - 1);
    if (OnError) OnError(msg);
    return status;
  }
  a.lua_settop(L_, base - 1);
  return status;
}

void TLuaBinding::BeginRun() {
  pending_ = nullptr;
  stopped_ = false;
  mem_.refused = false;
  nextCheck_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(Lua_limits().StopCheckMs);
  // A run that an error of ours ended left the hook at every instruction.
  api_->lua_sethook(L_, &Hook, LUA_MASKCOUNT, kHookInstructions);
}

void TLuaBinding::EndRun() noexcept {
  if (!mem_.refused || !OnMemoryLimit) return;
  try {
    OnMemoryLimit();
  } catch (...) {
    // A report that fails changes nothing of the run.
  }
}

// Whether the run must end now: an exception of a published function waits, the process
// stops, or the run's own stop condition holds (asked at most every StopCheckMs).
bool TLuaBinding::Ending() noexcept {
  if (pending_ || stopped_ || Lua_stop_requested()) return true;
  if (!StopWhen) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextCheck_) return false;
  nextCheck_ = now + std::chrono::milliseconds(Lua_limits().StopCheckMs);
  try {
    stopped_ = StopWhen();
  } catch (...) {
    // A condition that cannot be asked does not end the run.
  }
  return stopped_;
}

bool TLuaBinding::Sleep(int64_t ms) {
  if (!StopWhen) return Lua_sleep(ms);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (Ending()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // Wakes when the stop condition is due to be asked again.
    const auto until = std::max(std::min(end, nextCheck_), now + std::chrono::milliseconds(1));
    if (Lua_sleep(std::chrono::ceil<std::chrono::milliseconds>(until - now).count())) return true;
  }
}

void TLuaBinding::RethrowPending() {
  if (!pending_) return;
  std::exception_ptr p = pending_;
  pending_ = nullptr;
  api_->lua_settop(L_, 0);
  std::rethrow_exception(p);
}

void TLuaBinding::DoPrint(const std::string& text) {
  if (OnPrint) {
    OnPrint(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- calls from Lua
// These run between Lua frames: no local with a destructor, every C++ step in a noexcept
// member that catches what it raises.

bool TLuaBinding::BeginCall(int n) noexcept {
  try {
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    if (call_.args_.size() < count) call_.args_.resize(count);
    call_.n_ = count;
    call_.clear_ = false;
    call_.keepTop_ = false;
    call_.nres_ = 0;
    return true;
  } catch (...) {
    pending_ = std::current_exception();
    pendingText_.clear();
    return false;
  }
}

bool TLuaBinding::StoreText(int i, const char* s, size_t len) noexcept {
  try {
    call_.args_[static_cast<size_t>(i) - 1].text.assign(s ? s : "", s ? len : 0);
    return true;
  } catch (...) {
    pending_ = std::current_exception();
    pendingText_.clear();
    return false;
  }
}

int TLuaBinding::Invoke(int index) noexcept {
  const char* what = "неизвестная ошибка";
  try {
    functions_[index].fn(*this, call_);
    return 0;
  } catch (const std::exception& e) {
    pending_ = std::current_exception();
    what = e.what();
  } catch (...) {
    pending_ = std::current_exception();
  }
  try {
    pendingText_ = To_lua_text(what);
  } catch (...) {
    pendingText_.clear();
  }
  return -1;
}

int TLuaBinding::PushResults(lua_State* L) {
  const TLuaApi& a = *api_;
  if (call_.keepTop_) return 1;
  if (call_.clear_) a.lua_settop(L, 0);
  for (size_t k = 0; k < call_.nres_; ++k) {
    const TLuaCall::Result& r = call_.results_[k];
    if (r.kind == 0) a.lua_pushinteger(L, static_cast<lua_Integer>(r.integer));
    else if (r.kind == 1) a.lua_pushnumber(L, r.number);
    else a.lua_pushlstring(L, r.text.data(), r.text.size());
  }
  return static_cast<int>(call_.nres_);
}

int TLuaBinding::Raise(lua_State* L) {
  const TLuaApi& a = *api_;
  // A script that catches the error meets it again at its next instruction: the run ends.
  a.lua_sethook(L, &Hook, LUA_MASKCOUNT, 1);
  if (pending_) a.lua_pushlstring(L, pendingText_.data(), pendingText_.size());
  else if (stopped_ && !Lua_stop_requested()) a.lua_pushlstring(L, kEndedText, sizeof kEndedText - 1);
  else a.lua_pushlstring(L, kStopText, sizeof kStopText - 1);
  return a.lua_error(L);
}

bool TLuaBinding::AppendPrint(const char* s, size_t len, bool first) noexcept {
  try {
    if (first) printBuf_.clear();
    else printBuf_.push_back('\t');
    printBuf_.append(s, len);
    return true;
  } catch (...) {
    pending_ = std::current_exception();
    pendingText_.clear();
    return false;
  }
}

void TLuaBinding::DeliverPrint() noexcept {
  try {
    DoPrint(From_lua_text(printBuf_));
  } catch (...) {
    // A failing print handler loses the text; the script goes on.
  }
}

int TLuaBinding::Dispatch(lua_State* L) {
  const TLuaApi& a = *Lua_library_loaded();
  TLuaBinding* self = static_cast<TLuaBinding*>(a.lua_touserdata(L, lua_upvalueindex(1)));
  const int index = static_cast<int>(a.lua_tointegerx(L, lua_upvalueindex(2), nullptr));
  if (self->Ending()) return self->Raise(L);
  const int n = a.lua_gettop(L);
  if (!self->BeginCall(n)) return self->Raise(L);
  for (int i = 1; i <= n; ++i) {
    TLuaArg& arg = self->call_.args_[static_cast<size_t>(i) - 1];
    int ok = 0;
    arg.type = a.lua_type(L, i);
    arg.isString = a.lua_isstring(L, i) != 0;
    arg.isNumber = a.lua_isnumber(L, i) != 0;
    arg.isInteger = a.lua_isinteger(L, i) != 0;
    arg.integer = a.lua_tointegerx(L, i, &ok);
    if (!ok) arg.integer = 0;
    arg.number = a.lua_tonumberx(L, i, &ok);
    if (!ok) arg.number = 0;
    if (!arg.isString) continue;
    size_t len = 0;
    const char* s;
    if (arg.type == LUA_TSTRING) {
      s = a.lua_tolstring(L, i, &len);
    } else {
      // lua_tolstring turns a number into a string in place: convert a copy, so that an
      // argument handed back (KeepTop) is still the number it was.
      a.lua_pushvalue(L, i);
      s = a.lua_tolstring(L, -1, &len);
    }
    const bool stored = self->StoreText(i, s, len);
    if (arg.type != LUA_TSTRING) a.lua_settop(L, -2);
    if (!stored) return self->Raise(L);
  }
  if (self->Invoke(index) < 0) return self->Raise(L);
  // A stop that came while the function worked (a sleep it cut short) ends the run here.
  if (self->Ending()) return self->Raise(L);
  return self->PushResults(L);
}

int TLuaBinding::Print(lua_State* L) {
  const TLuaApi& a = *Lua_library_loaded();
  TLuaBinding* self = static_cast<TLuaBinding*>(a.lua_touserdata(L, lua_upvalueindex(1)));
  if (self->Ending()) return self->Raise(L);
  const int n = a.lua_gettop(L);
  a.lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; ++i) {
    a.lua_pushvalue(L, n + 1);
    a.lua_pushvalue(L, i);
    a.lua_callk(L, 1, 1, 0, nullptr);
    size_t len = 0;
    const char* s = a.lua_tolstring(L, -1, &len);
    if (!s) {
      a.lua_pushlstring(L, kPrintText, sizeof kPrintText - 1);
      return a.lua_error(L);
    }
    if (!self->AppendPrint(s, len, i == 1)) return self->Raise(L);
    a.lua_settop(L, -2);
  }
  if (n == 0 && !self->AppendPrint("", 0, true)) return self->Raise(L);
  self->DeliverPrint();
  return 0;
}

int TLuaBinding::MessageHandler(lua_State* L) {
  const TLuaApi& a = *Lua_library_loaded();
  const char* msg = a.lua_tolstring(L, 1, nullptr);
  if (!msg) {
    if (a.luaL_callmeta(L, 1, "__tostring") && a.lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = a.lua_pushfstring(L, "(error object is a %s value)", a.lua_typename(L, a.lua_type(L, 1)));
  }
  a.luaL_traceback(L, L, msg, 1);
  return 1;
}

void TLuaBinding::Hook(lua_State* L, lua_Debug*) {
  TLuaBinding* self = *static_cast<TLuaBinding**>(lua_getextraspace(L));
  if (self->Ending()) self->Raise(L);
}

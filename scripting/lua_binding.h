// Our own Lua binding: an interpreter object owning one Lua state, which it opens on first
// use (loading the library when the process has not yet), with the standard libraries, `print`
// and the published functions of the derived class registered as globals.
//
// Every state allocates through our allocator, which holds it to a memory limit: an allocation
// past the limit fails, and Lua raises its memory error, which ends the run as any error does
// (the state stays usable). A run ends early on the process's stop request, and on a stop
// condition of its own (StopWhen) that the run asks now and then.
//
// Lua errors unwind with longjmp, so no C++ object with a destructor lives in a frame that a
// Lua error can cross: a published function is plain C++ working on a snapshot of its
// arguments (TLuaCall); an exception it raises is kept, Lua is unwound with a plain error, and
// the DoString or Run that started the run raises the kept exception again once the protected
// call has returned.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

struct lua_State;
struct lua_Debug;
struct TLuaApi;

// One argument of a script function, as found on the stack.
struct TLuaArg {
  int type = 0;             // LUA_TNIL, LUA_TNUMBER, LUA_TSTRING, ...
  bool isString = false;    // lua_isstring: a string or a number
  bool isNumber = false;    // lua_isnumber: a number or a numeric string
  bool isInteger = false;   // lua_isinteger: of the integer subtype
  int64_t integer = 0;      // lua_tointegerx, 0 when not convertible
  double number = 0;        // lua_tonumberx, 0 when not convertible
  std::string text;         // the bytes as the script holds them, when isString
};

// A call of a published function: its arguments, and the answer the function builds.
class TLuaCall {
 public:
  size_t Count() const { return n_; }
  const TLuaArg& Arg(size_t i) const { return args_[i - 1]; }  // 1..Count()
  // Argument i as system text: "" when it is not a string or number.
  std::string Text(size_t i) const;

  // The arguments are removed before the results are pushed.
  void Clear() { clear_ = true; }
  void PushInteger(int64_t v);
  void PushNumber(double v);
  void PushText(const std::string& system_text);  // converted to the scripts' code page
  void PushRaw(const std::string& bytes);         // as the script gave it
  // One result reported without pushing one: the stack is left as it is, so Lua takes the
  // value on its top (the last argument, or the function itself when there was none).
  void KeepTop() { keepTop_ = true; }

 private:
  friend class TLuaBinding;
  struct Result {
    int kind = 0;  // 0 integer, 1 number, 2 text
    int64_t integer = 0;
    double number = 0;
    std::string text;
  };
  Result& Next();
  std::vector<TLuaArg> args_;
  size_t n_ = 0;
  bool clear_ = false;
  bool keepTop_ = false;
  std::vector<Result> results_;
  size_t nres_ = 0;
};

// Bounds of every interpreter. The product keeps the defaults; tests may lower them in-process
// while no interpreter is open.
struct TLuaLimits {
  // What one interpreter's Lua state may allocate (its objects, strings, tables, stacks).
  size_t MemoryBytes = size_t{256} << 20;
  // How often a run with a stop condition (TLuaBinding::StopWhen) asks it.
  int StopCheckMs = 200;
};
TLuaLimits& Lua_limits();

class TLuaBinding;
using TLuaFunction = void (*)(TLuaBinding& self, TLuaCall& call);
struct TLuaPublished {
  const char* name;
  TLuaFunction fn;
};

class TLuaBinding {
 public:
  // `functions`: the published functions, registered under their names in every state opened.
  explicit TLuaBinding(const TLuaPublished* functions = nullptr, size_t count = 0);
  virtual ~TLuaBinding();
  TLuaBinding(const TLuaBinding&) = delete;
  TLuaBinding& operator=(const TLuaBinding&) = delete;

  std::string LibraryPath;                         // full path of the Lua library file
  std::function<void(const std::string&)> OnPrint;  // else `print` writes to standard output
  std::function<void(const std::string&)> OnError;  // errors of Run
  bool AutoRegister = true;
  // The run's own stop condition (a feed script's: its client has gone), asked from the
  // running thread about every StopCheckMs, between instructions and during sleeps; once it
  // gives true the run ends as on the process's stop request.
  std::function<bool()> StopWhen;
  // Called after a run in which the memory limit refused an allocation.
  std::function<void()> OnMemoryLimit;

  // Compiles the text and leaves the chunk on the stack; Lua's status (0 = success).
  int LoadString(const std::string& text);
  // Compiles and runs the text; Lua's status. A failure's message stays on the stack and is
  // not handed to OnError. An exception raised by a published function is raised again here.
  int DoString(const std::string& text);
  // Runs the chunk on the stack with a traceback handler; a failure goes to OnError. An
  // exception raised by a published function is raised again here.
  int Run();
  // Closes the state (the library stays loaded).
  void Close();
  lua_State* LuaState() const { return L_; }
  bool Opened() const { return L_ != nullptr; }
  // Bytes the state holds now (0 before it opens).
  size_t MemoryInUse() const { return mem_.used; }
  // For the script functions: sleeps up to `ms` milliseconds; gives true when a stop request
  // of the process, or this run's StopWhen, ended or prevented the sleep.
  bool Sleep(int64_t ms);

 protected:
  void DoPrint(const std::string& text);

 private:
  struct Memory {
    size_t used = 0;
    size_t peak = 0;
    size_t limit = 0;
    bool refused = false;  // an allocation was refused since the run began
  };
  void Open();
  void BeginRun();
  void EndRun() noexcept;
  bool Ending() noexcept;
  void RethrowPending();
  bool BeginCall(int n) noexcept;
  bool StoreText(int i, const char* s, size_t len) noexcept;
  int Invoke(int index) noexcept;
  int PushResults(lua_State* L);
  int Raise(lua_State* L);
  bool AppendPrint(const char* s, size_t len, bool first) noexcept;
  void DeliverPrint() noexcept;
  static int Dispatch(lua_State* L);
  static int Print(lua_State* L);
  static int MessageHandler(lua_State* L);
  static void Hook(lua_State* L, lua_Debug* ar);
  static int OpenState(lua_State* L);
  static void* Allocate(void* ud, void* ptr, size_t osize, size_t nsize) noexcept;

  const TLuaPublished* functions_;
  size_t count_;
  const TLuaApi* api_ = nullptr;
  lua_State* L_ = nullptr;
  TLuaCall call_;
  std::exception_ptr pending_;  // kept from a published function until the run returns
  std::string pendingText_;     // its message, as pushed to Lua
  std::string printBuf_;
  Memory mem_;          // the state's allocator's count; lives as long as the state
  bool stopped_ = false;  // StopWhen gave true during this run
  std::chrono::steady_clock::time_point nextCheck_;
};

// The stop request for every script of the process (the stop sequence): a running script ends
// within its next few thousand instructions, a new one at its first, and sleeps end at once.
void Lua_request_stop();
bool Lua_stop_requested();
void Lua_reset_stop();  // tests
// Sleeps up to `ms` milliseconds; gives true when a stop request ended or prevented the sleep.
bool Lua_sleep(int64_t ms);

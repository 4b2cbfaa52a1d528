// The loader's side of the project file layout: where each value goes (the tag table, the
// configuration records and the settings globals, or scratch copies of them for a check) and
// the visitor that reads the lines into them. Shared by the loader and the layout's
// description; not for other users.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/arrays_vars.h"
#include "core/file_layout.h"
#include "core/project_layout.h"
#include "core/project_loader.h"
#include "core/project_loader_reader.h"
#include "core/project_records.h"

namespace gpr {

using layout::Skipped;

// ---------------------------------------------------------------- tables as the loader fills them

// A count for a fixed table: surplus entries are still read (into a scratch entry); the
// stored count is capped at the capacity.
inline int32_t Capped(int32_t n, int32_t capacity) { return n > capacity ? capacity : n; }

// Makes a table for entries 1..n plus `spare` entries (entry 0 unused).
template <typename T>
void SizeTable(std::vector<T>& v, int32_t n, int32_t spare) {
  std::vector<T> fresh(static_cast<size_t>(n) + static_cast<size_t>(spare) + 1);
  v.swap(fresh);
}

// A fixed array of entries 1..Cap beside its count.
template <class T, int32_t Cap>
struct FixedTable {
  using Entry = T;
  int32_t& count;
  T* entries;
  T scratch{};

  int32_t Limit() const { return gpr_loader_settings.max_count; }
  void SetCount(int32_t n) { count = Capped(n, Cap); }
  int32_t Size() const { return count; }
  T& Slot(int32_t i) {
    if (i <= Cap) return entries[i];
    scratch = T{};
    return scratch;
  }
};

// A table made as large as its count, with `spare` entries more.
template <class T, class Count = int32_t>
struct SizedTable {
  using Entry = T;
  Count& count;
  std::vector<T>& entries;
  int32_t spare;

  int32_t Limit() const { return gpr_loader_settings.max_count; }
  void SetCount(int32_t n) {
    SizeTable(entries, n, spare);
    count = n;
  }
  int32_t Size() const { return count; }
  T& Slot(int32_t i) { return entries[static_cast<size_t>(i)]; }
};

// The tag table: fixed, so a count above it refuses the file.
struct TagTable {
  using Entry = Tx2;
  int32_t& count;
  std::array<Tx2, kMaxTags + 1>& tags;
  int32_t Limit() const { return kMaxTags; }
  void SetCount(int32_t n) { count = n; }
  int32_t Size() const { return count; }
  Tx2& Slot(int32_t i) { return tags[static_cast<size_t>(i)]; }
};

// Entries the file carries and the loader drops; the count is kept where `count` points.
template <class T>
struct DroppedTable {
  using Entry = T;
  int32_t* count = nullptr;
  T scratch{};

  int32_t Limit() const { return gpr_loader_settings.max_count; }
  void SetCount(int32_t n) {
    if (count) *count = n;
  }
  int32_t Size() const { return count ? *count : 0; }
  T& Slot(int32_t) {
    scratch = T{};
    return scratch;
  }
};

// An older entry: its text decides whether a number and a second text follow.
struct OldEntry {
  std::string text;
  Skipped number, text2;
};
struct OldRecord {
  Skipped text, number, real;
};

// Every global that the project file fills, named once: the single-value settings and the
// tables with their counts. A load puts its values into these globals, or (a check of a file)
// into scratch copies of them that nothing else reads.
#define GPR_TABLE_GLOBALS(X)                                                                                      \
  X(KolModBus) X(ModBus_Prop) X(KolCE6850_Prop) X(CE6850_Prop) X(kolTXT) X(Tx) X(KolSl10) X(KolOPC_Objects)        \
  X(OPC_OBJ_Prop) X(Kol_Alarms_All) X(Alarms_All) X(Kol_MBSlave0xxx_connectoins) X(MBSlave0xxx_connectoins)         \
  X(Kol_MBSlave1xxx_connectoins) X(MBSlave1xxx_connectoins) X(Kol_MBSlave4xxx_connectoins)                          \
  X(MBSlave4xxx_connectoins) X(Kol_Names_Goto) X(Names_Goto) X(Kol_Users_old) X(Users_arr_old)                      \
  X(Kol_Razresh_from_IP) X(Razresh_from_IP_arr) X(Kol_arrays_v) X(t_arrays_v) X(Kol_reports_v) X(t_reports_v)       \
  X(Kol_List_schemes) X(List_schemes) X(kol_List_users_schemes) X(List_users_schemes) X(kol_User_scripts)           \
  X(User_scripts) X(kol_Database_connections) X(Database_connections) X(kol_Users_prof) X(Users_prof)               \
  X(Users_prof_complete) X(kol_LUA_scripts) X(LUA_scripts) X(Kol_UA_Clients) X(OPCUA_clienst_drivers)
#define GPR_LOADED_GLOBALS(X) GPR_SETTINGS(X) GPR_TABLE_GLOBALS(X)

// Where one load puts what it reads: a reference named as each global it stands for.
struct TGprTables {
#define GPR_REFERENCE(name) std::remove_reference_t<decltype(::name)>& name;
  GPR_LOADED_GLOBALS(GPR_REFERENCE)
#undef GPR_REFERENCE
};

// Storage of the same shape, each member at its start value, for a load that must not touch
// the globals. Large (the whole tag table): keep it on the heap.
struct TGprScratch {
#define GPR_MEMBER(name) std::remove_reference_t<decltype(::name)> name{};
  GPR_LOADED_GLOBALS(GPR_MEMBER)
#undef GPR_MEMBER
};

TGprTables LiveTables();
TGprTables ScratchTables(TGprScratch& s);

// Where the layout's names lead: the tables of one load, with each table's rule of size.
struct Binding {
  explicit Binding(const TGprTables& tables) : t(tables) {}
  TGprTables t;

#define GPR_BIND(name) decltype(TGprTables::name) name = t.name;
  GPR_SETTINGS(GPR_BIND)
#undef GPR_BIND
  std::string& PathdataTofile_first = t.PathdataTofile;
  bool& Users_prof_complete = t.Users_prof_complete;
  std::string marker;

  DroppedTable<Skipped> old_texts;
  DroppedTable<OldEntry> old_entries;
  std::array<Skipped, 4> old_lines{};
  FixedTable<TModBusPr, 9> ModBus_Prop{t.KolModBus, t.ModBus_Prop};
  FixedTable<Tce6850Pr, 30> CE6850_Prop{t.KolCE6850_Prop, t.CE6850_Prop};
  TagTable tags{t.kolTXT, t.Tx};
  DroppedTable<OldRecord> Sl10{&t.KolSl10};
  FixedTable<OPCservertype, 30> OPC_OBJ_Prop{t.KolOPC_Objects, t.OPC_OBJ_Prop};
  SizedTable<TAlarm_Type> Alarms_All{t.Kol_Alarms_All, t.Alarms_All, 0};
  SizedTable<TMBConnections> MBSlave0xxx{t.Kol_MBSlave0xxx_connectoins, t.MBSlave0xxx_connectoins, 4};
  SizedTable<TMBConnections> MBSlave1xxx{t.Kol_MBSlave1xxx_connectoins, t.MBSlave1xxx_connectoins, 4};
  SizedTable<TMBConnections> MBSlave4xxx{t.Kol_MBSlave4xxx_connectoins, t.MBSlave4xxx_connectoins, 4};
  SizedTable<TNames_Goto> Names_Goto{t.Kol_Names_Goto, t.Names_Goto, 4};
  FixedTable<TUsers, 70> Users_old{t.Kol_Users_old, t.Users_arr_old};
  std::array<Skipped, 4> old_numbers_after_alarms{};
  std::array<Skipped, 3> old_numbers_after_dmz{};
  FixedTable<TRazr_IP, 200> Razresh_from_IP{t.Kol_Razresh_from_IP, t.Razresh_from_IP_arr};
  FixedTable<T_arrays, 2> arrays_v{t.Kol_arrays_v, t.t_arrays_v};
  FixedTable<T_reports, 2> reports_v{t.Kol_reports_v, t.t_reports_v};
  SizedTable<TList_schemes> schemes{t.Kol_List_schemes, t.List_schemes, 2};
  SizedTable<TList_users_schemes> users_schemes{t.kol_List_users_schemes, t.List_users_schemes, 2};
  SizedTable<TUser_scripts> user_scripts{t.kol_User_scripts, t.User_scripts, 2};
  SizedTable<TDatabase_connections> databases{t.kol_Database_connections, t.Database_connections, 2};
  SizedTable<TUsers_prof> users{t.kol_Users_prof, t.Users_prof, 2};
  SizedTable<TLUA_scripts> lua_scripts{t.kol_LUA_scripts, t.LUA_scripts, 2};
  SizedTable<TOPCUA_clienst_drivers, std::atomic<int32_t>> ua_clients{t.Kol_UA_Clients, t.OPCUA_clienst_drivers, 2};

  // A scheme's attribute and style bindings.
  static SizedTable<Tchange_gr_prim> ChangesOf(TList_schemes& s) {
    return {s.Kol_change_gr_prim, s.change_gr_prim, 2};
  }
};

// ---------------------------------------------------------------- the reading visitor

// Reads the lines into the places the layout names. An error ends the reading with ReadError.
class LoadVisitor : public layout::VisitorBase<LoadVisitor> {
 public:
  using Line = layout::Line;

  explicit LoadVisitor(Reader& r) : r_(r) {}

  // The part being read, and the first part in which a read found the file at its end.
  std::string_view Part() const { return part_; }
  std::string_view PartPastEnd() const { return pastEndPart_.empty() ? part_ : pastEndPart_; }
  bool ReadPastEnd() const { return r_.ReadPastEnd(); }

  void Section(const char* name, const char*) {
    if (pastEndPart_.empty() && r_.ReadPastEnd()) pastEndPart_ = part_;
    part_ = name;
  }

  template <class T>
  void Int(T& x, const Line&) {
    x = r_.Int();
  }
  void Int(Skipped&, const Line&) { r_.Int(); }
  template <class T>
  void Flag(T& x, const Line&) {
    x = r_.Flag();
  }
  template <class T>
  void Real(T& x, const Line&) {
    x = r_.Real();
  }
  void Real(Skipped&, const Line&) { r_.Real(); }
  template <class T>
  void Text(T& x, const Line&) {
    x = r_.Text();
  }
  void Text(Skipped&, const Line&) { r_.SkipText(); }
  void List(StringList& x, const Line&) { x = r_.List(); }

  template <class F>
  void Numbers(const Line&, F&& fn) {
    Items items{r_};
    fn(items);
    r_.EndLine();
    if (items.countLine && (items.count < 0 || items.count > items.limit)) throw ReadError(kInvalidCount, items.countLine);
  }

  // A count line: negative or above the table's limit is an error of the part.
  template <class Tab>
  int32_t Count(Tab&& t, const Line&) {
    const int32_t n = CountLine(t.Limit());
    t.SetCount(n);
    return n;
  }
  // The entries of a count just read; the end of the file ends them.
  template <class Tab, class F>
  void Entries(Tab&& t, int32_t n, const char*, F&& fn) {
    for (int32_t i = 1; i <= n && r_.More(); ++i) layout::CallEntry(fn, t.Slot(i), i);
  }
  // One block per entry of a table read before, to its count whatever the file holds.
  template <class Tab, class F>
  void Each(Tab&& t, const char*, F&& fn) {
    for (int32_t i = 1; i <= t.Size(); ++i) layout::CallEntry(fn, t.Slot(i), i);
  }
  template <class T, size_t N, class F>
  void Each(std::array<T, N>& a, const char*, F&& fn) {
    for (size_t i = 0; i < N; ++i) layout::CallEntry(fn, a[i], static_cast<int32_t>(i + 1));
  }
  // fn takes the value, or the value and this visitor (to ask where the reading stands).
  template <class T, class F>
  void OnLoad(T& x, F&& fn) {
    if constexpr (std::is_invocable_v<F&, T&, LoadVisitor&>)
      fn(x, *this);
    else
      fn(x);
  }

  // A count stored capped at `cap`; gives the count as read.
  int32_t CappedCount(int32_t& x, int32_t cap, const Line&) {
    const int32_t n = CountLine(gpr_loader_settings.max_count);
    x = Capped(n, cap);
    return n;
  }
  // Every cell line is read, column by column; the cells within 2 by 2 are kept.
  void Cells(T_reports& rep, int32_t cols, int32_t rows, const Line&) {
    for (int32_t c = 1; c <= cols && r_.More(); ++c)
      for (int32_t w = 1; w <= rows && r_.More(); ++w) {
        std::string cell = r_.Text();
        if (c <= 2 && w <= 2) rep.Val[c][w] = std::move(cell);
      }
  }

 private:
  // The numbers of one number line. A count among them is checked once the line is read.
  struct Items {
    Reader& r;
    int32_t count = 0;
    int32_t limit = 0;
    int countLine = 0;

    template <class T>
    void Int(T& x, const Line&) {
      x = r.IntItem();
    }
    void Int(uint8_t& x, const Line&) { x = static_cast<uint8_t>(r.IntItem() & 0xFF); }
    void Flag(bool& x, const Line&) { x = r.IntItem() == 1; }
    void Real(double& x, const Line&) { x = r.RealItem(); }
    template <class Tab>
    int32_t Count(Tab&& t, const Line&) {
      count = r.IntItem();
      countLine = r.Line();
      limit = t.Limit();
      t.SetCount(count);
      return count;
    }
  };

  int32_t CountLine(int32_t limit) {
    const int32_t n = r_.IntItem();
    const int line = r_.Line();
    r_.EndLine();
    if (n < 0 || n > limit) throw ReadError(kInvalidCount, line);
    return n;
  }

  Reader& r_;
  std::string_view part_ = "A";
  std::string_view pastEndPart_;
};

}  // namespace gpr

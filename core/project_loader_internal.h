// The loader's side of the project file layout: where each value goes (the tag table, the
// configuration records and the settings globals) and the visitor that reads the lines into
// them. Shared by the loader and the layout's description; not for other users.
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
  int32_t Limit() const { return kMaxTags; }
  void SetCount(int32_t n) { kolTXT = n; }
  int32_t Size() const { return kolTXT; }
  Tx2& Slot(int32_t i) { return Tx[static_cast<size_t>(i)]; }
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

// Where the layout's names lead in memory.
struct Globals {
#define GPR_BIND(name) decltype(::name)& name = ::name;
  GPR_SETTINGS(GPR_BIND)
#undef GPR_BIND
  std::string& PathdataTofile_first = ::PathdataTofile;
  bool& Users_prof_complete = ::Users_prof_complete;
  std::string marker;

  DroppedTable<Skipped> old_texts;
  DroppedTable<OldEntry> old_entries;
  std::array<Skipped, 4> old_lines{};
  FixedTable<TModBusPr, 9> ModBus_Prop{KolModBus, ::ModBus_Prop};
  FixedTable<Tce6850Pr, 30> CE6850_Prop{KolCE6850_Prop, ::CE6850_Prop};
  TagTable tags;
  DroppedTable<OldRecord> Sl10{&KolSl10};
  FixedTable<OPCservertype, 30> OPC_OBJ_Prop{KolOPC_Objects, ::OPC_OBJ_Prop};
  SizedTable<TAlarm_Type> Alarms_All{Kol_Alarms_All, ::Alarms_All, 0};
  SizedTable<TMBConnections> MBSlave0xxx{Kol_MBSlave0xxx_connectoins, MBSlave0xxx_connectoins, 4};
  SizedTable<TMBConnections> MBSlave1xxx{Kol_MBSlave1xxx_connectoins, MBSlave1xxx_connectoins, 4};
  SizedTable<TMBConnections> MBSlave4xxx{Kol_MBSlave4xxx_connectoins, MBSlave4xxx_connectoins, 4};
  SizedTable<TNames_Goto> Names_Goto{Kol_Names_Goto, ::Names_Goto, 4};
  FixedTable<TUsers, 70> Users_old{Kol_Users_old, Users_arr_old};
  std::array<Skipped, 4> old_numbers_after_alarms{};
  std::array<Skipped, 3> old_numbers_after_dmz{};
  FixedTable<TRazr_IP, 200> Razresh_from_IP{Kol_Razresh_from_IP, Razresh_from_IP_arr};
  FixedTable<T_arrays, 2> arrays_v{Kol_arrays_v, t_arrays_v};
  FixedTable<T_reports, 2> reports_v{Kol_reports_v, t_reports_v};
  SizedTable<TList_schemes> schemes{Kol_List_schemes, List_schemes, 2};
  SizedTable<TList_users_schemes> users_schemes{kol_List_users_schemes, List_users_schemes, 2};
  SizedTable<TUser_scripts> user_scripts{kol_User_scripts, User_scripts, 2};
  SizedTable<TDatabase_connections> databases{kol_Database_connections, Database_connections, 2};
  SizedTable<TUsers_prof> users{kol_Users_prof, Users_prof, 2};
  SizedTable<TLUA_scripts> lua_scripts{kol_LUA_scripts, LUA_scripts, 2};
  SizedTable<TOPCUA_clienst_drivers, std::atomic<int32_t>> ua_clients{Kol_UA_Clients, OPCUA_clienst_drivers, 2};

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

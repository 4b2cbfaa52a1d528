// Reads Modbus.cfg through its layout (polling/modbus_cfg_layout.h): one value per line, blocks
// in a fixed order, each going over all devices.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_log.h"
#include "platform/file_io.h"
#include "platform/number_text.h"
#include "polling/device_table.h"
#include "polling/modbus_cfg_layout.h"
#include "polling/polling_service.h"

namespace {

// The reading stopped (an invalid number or a count past its table).
struct StopReading {
  std::string why;
};

// Line reader with the rules of the file: after each value the rest of its line is skipped;
// a text is the whole line; a number skips blanks and empty lines before it; past the end a
// text reads as empty and a number as 0.
class CfgReader {
 public:
  explicit CfgReader(std::string data) : s_(std::move(data)) {}

  std::string Text() {
    valueLine_ = line_;
    if (AtEnd()) return std::string();
    size_t e = s_.find('\n', pos_);
    size_t end = e == std::string::npos ? s_.size() : e;
    std::string line = s_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    NextLine(end);
    return line;
  }

  int32_t Int(const char* what) {
    std::string tok;
    if (!Token(tok, 32)) return 0;
    int32_t v = 0;
    if (!platform::TryTextToInt(tok, v)) Fail(std::string(what) + ": \"" + tok + "\" не целое число");
    return v;
  }

  double Real(const char* what) {
    std::string tok;
    if (!Token(tok, 64)) return 0;
    double v = 0;
    if (!platform::TryTextToFloat(tok, v)) Fail(std::string(what) + ": \"" + tok + "\" не число");
    return v;
  }

  [[noreturn]] void Fail(const std::string& why) { throw StopReading{why}; }
  // Line of the value read last (from 1).
  int Line() const { return valueLine_; }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }

  void NextLine(size_t lineEnd) {
    if (lineEnd >= s_.size()) {
      pos_ = s_.size();
    } else {
      pos_ = lineEnd + 1;
      ++line_;
    }
  }

  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

  // Skips blanks and line ends, takes the run of non-blank characters, then drops the rest
  // of its line. False at the end of the file.
  bool Token(std::string& tok, size_t maxLen) {
    while (!AtEnd() && (Blank(s_[pos_]) || s_[pos_] == '\n')) {
      if (s_[pos_] == '\n') ++line_;
      ++pos_;
    }
    valueLine_ = line_;
    if (AtEnd()) return false;
    size_t b = pos_;
    while (pos_ < s_.size() && !Blank(s_[pos_]) && s_[pos_] != '\n') ++pos_;
    tok = s_.substr(b, pos_ - b);
    size_t e = s_.find('\n', pos_);
    NextLine(e == std::string::npos ? s_.size() : e);
    if (tok.size() > maxLen) Fail("\"" + tok.substr(0, 40) + "...\" слишком длинное число");
    return true;
  }

  std::string s_;
  size_t pos_ = 0;
  int line_ = 1;
  int valueLine_ = 1;
};

// No more groups in the whole file than there are places in the value store.
constexpr int64_t kMaxGroupsInFile = kMaxRegPosition;

using layout::Skipped;

// ---------------------------------------------------------------- the tables as the loader fills them

struct DeviceTable {
  using Entry = TModBus_dev;
  void Accept(CfgReader& r, int32_t n) {
    if (n < 0 || n > kMaxModBusDev) r.Fail("число устройств " + std::to_string(n) + " вне 0.." + std::to_string(kMaxModBusDev));
    Kol_ModBus_dev = n;
  }
  int32_t Size() const { return Kol_ModBus_dev; }
  TModBus_dev& Slot(int32_t d) { return ModBus_dev[static_cast<size_t>(d)]; }
  // A device as the layout's description visits it: with its (empty) group tables.
  static std::unique_ptr<TModBus_dev> Sample() {
    auto d = std::make_unique<TModBus_dev>();
    d->SetGroupCount(0);
    return d;
  }
};

struct GroupTable {
  using Entry = TREG_MB;
  TModBus_dev& dev;
  int32_t device;
  int64_t& groupsInFile;
  void Accept(CfgReader& r, int32_t g) {
    if (g < 0 || groupsInFile + g > kMaxGroupsInFile)
      r.Fail("число групп " + std::to_string(g) + " устройства " + std::to_string(device) + " вне допустимого");
    groupsInFile += g;
    dev.SetGroupCount(g);
  }
  int32_t Size() const { return dev.Kol_Groups_REG_MB; }
  TREG_MB& Slot(int32_t k) { return dev.Group_of_REG[static_cast<size_t>(k)]; }
};

struct TagTable {
  using Entry = TTAG_REG;
  TREG_MB& grp;
  int32_t device, group;
  void Accept(CfgReader& r, int32_t t) {
    if (t < 0 || t > kMaxTagsInGroup)
      r.Fail("число тегов " + std::to_string(t) + " группы " + std::to_string(group) + " устройства " +
             std::to_string(device) + " вне 0.." + std::to_string(kMaxTagsInGroup));
    grp.SetTagCount(t);
  }
  int32_t Size() const { return grp.Kol_TagS; }
  TTAG_REG& Slot(int32_t i) { return grp.TagS[static_cast<size_t>(i)]; }
};

struct ChannelTable {
  using Entry = TList_Of_Sootv;
  void Accept(CfgReader& r, int32_t n) {
    if (n < 0 || n > kMaxListOfSootv)
      r.Fail("число прозрачных каналов " + std::to_string(n) + " вне 0.." + std::to_string(kMaxListOfSootv));
    Kol_List_Of_Sootv = n;
  }
  int32_t Size() const { return Kol_List_Of_Sootv; }
  TList_Of_Sootv& Slot(int32_t c) { return List_Of_Sootv[static_cast<size_t>(c)]; }
};

// Where the layout's names lead in memory.
struct Tables {
  DeviceTable devices;
  Skipped reserved;
  std::string& folder_files_sepam = ::folder_files_sepam;
  ChannelTable channels;
  int64_t groupsInFile = 0;
  // The first group-count line is read and dropped: the group count line sizes the group
  // table and sets the count together, so a reading stopped between the two never leaves a
  // count without its table (which binding the tags would index past).
  Skipped firstGroupCount;

  Skipped& FirstGroupCount(TModBus_dev&) { return firstGroupCount; }
  GroupTable Groups(TModBus_dev& d, int32_t device) { return {d, device, groupsInFile}; }
  static TagTable Tags(TREG_MB& g, int32_t device, int32_t group) { return {g, device, group}; }
  static int32_t& Period(TModBus_dev& d, TREG_MB&, int32_t group) { return d.Takt_Oprosa[static_cast<size_t>(group)]; }
  static std::string& Phone(TModBus_dev&, int32_t device) { return NomerTelefona[static_cast<size_t>(device)].NomerTelefona; }
  static std::atomic<int32_t>& DevsTimeout(TModBus_dev&) { return ModBus_Devs_Timeout; }
};

// ---------------------------------------------------------------- the reading visitor

class LoadVisitor : public layout::VisitorBase<LoadVisitor> {
 public:
  using Line = layout::Line;
  explicit LoadVisitor(CfgReader& r) : r_(r) {}

  void Int(int32_t& x, const Line& l) { x = r_.Int(Label(l)); }
  void Int(std::atomic<int32_t>& x, const Line& l) { x = r_.Int(Label(l)); }
  void Int(uint16_t& x, const Line& l) { x = static_cast<uint16_t>(r_.Int(Label(l))); }
  void Int(uint8_t& x, const Line& l) { x = static_cast<uint8_t>(r_.Int(Label(l))); }
  void Int(Skipped&, const Line& l) { r_.Int(Label(l)); }
  // 1 is true, every other number false.
  void Flag(bool& x, const Line& l) { x = r_.Int(Label(l)) == 1; }
  void Real(double& x, const Line& l) { x = r_.Real(Label(l)); }
  void Text(std::string& x, const Line&) { x = r_.Text(); }

  // A count past its table stops the reading.
  template <class Tab>
  int32_t Count(Tab&& t, const Line& l) {
    const int32_t n = r_.Int(Label(l));
    t.Accept(r_, n);
    return n;
  }
  // The end of the file stops nothing: what is left reads as empty and 0.
  template <class Tab, class F>
  void Entries(Tab&& t, int32_t n, const char*, F&& fn) {
    for (int32_t i = 1; i <= n; ++i) layout::CallEntry(fn, t.Slot(i), i);
  }
  template <class Tab, class F>
  void Each(Tab&& t, const char*, F&& fn) {
    for (int32_t i = 1; i <= t.Size(); ++i) layout::CallEntry(fn, t.Slot(i), i);
  }
  template <class T, class F>
  void OnLoad(T& x, F&& fn) {
    fn(x);
  }

 private:
  static const char* Label(const Line& l) { return l.label ? l.label : l.name; }
  CfgReader& r_;
};

}  // namespace

void LoadRM4471_From_File(const std::string& path) {
  Kol_ModBus_dev = 0;
  Kol_List_Of_Sootv = 0;
  std::string data;
  try {
    if (!platform::FileExists(path) || !platform::ReadWholeFile(path, data)) return;
  } catch (const std::exception& e) {
    LogService("Modbus.cfg не прочитан: " + std::string(e.what()));
    return;
  }
  CfgReader r(std::move(data));
  LoadVisitor v(r);
  Tables tables;
  try {
    cfg::ModbusCfgLayout(v, tables);
  } catch (const StopReading& s) {
    LogService("Modbus.cfg: чтение остановлено на строке " + std::to_string(r.Line()) + ": " + s.why);
  } catch (const std::exception& e) {
    LogService("Modbus.cfg: чтение остановлено на строке " + std::to_string(r.Line()) + ": " + e.what());
  }
}

std::vector<layout::LayoutLine> cfg::DescribeModbusCfgLayout() {
  layout::Describer d;
  Tables tables;
  ModbusCfgLayout(d, tables);
  return d.Take();
}

// Reads Modbus.cfg through its layout (polling/modbus_cfg_layout.h): one value per line, blocks
// in a fixed order, each going over all devices.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // The reader keeps a view: the bytes must outlive it.
  explicit CfgReader(std::string_view data) : s_(data) {}

  std::string Text() {
    valueLine_ = line_;
    if (AtEnd()) {
      MarkPastEnd();
      return std::string();
    }
    size_t e = s_.find('\n', pos_);
    size_t end = e == std::string::npos ? s_.size() : e;
    std::string line(s_.substr(pos_, end - pos_));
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
  // Some read found nothing left (it read as empty or 0): the line where the file ended.
  bool ReadPastEnd() const { return pastEnd_; }
  int PastEndLine() const { return pastEndLine_; }

 private:
  void MarkPastEnd() {
    if (!pastEnd_) {
      pastEnd_ = true;
      pastEndLine_ = line_;
    }
  }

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
    if (AtEnd()) {
      MarkPastEnd();
      return false;
    }
    size_t b = pos_;
    while (pos_ < s_.size() && !Blank(s_[pos_]) && s_[pos_] != '\n') ++pos_;
    tok = std::string(s_.substr(b, pos_ - b));
    size_t e = s_.find('\n', pos_);
    NextLine(e == std::string::npos ? s_.size() : e);
    if (tok.size() > maxLen) Fail("\"" + tok.substr(0, 40) + "...\" слишком длинное число");
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  int valueLine_ = 1;
  bool pastEnd_ = false;
  int pastEndLine_ = 0;
};

// Where one reading of the file puts what it reads: the device table, or scratch tables of
// the same shape for a check that must leave the running daemon's tables alone.
struct TCfgTables {
  std::array<TModBus_dev, kMaxModBusDev + 1>& devs;
  int32_t& devCount;
  std::atomic<int32_t>& timeout;
  std::array<TNomerTelefona, kMaxNomerTelefona + 1>& phones;
  std::string& sepamFolder;
  std::array<TList_Of_Sootv, kMaxListOfSootv + 1>& channels;
  int32_t& channelCount;
};

struct TCfgScratch {
  std::array<TModBus_dev, kMaxModBusDev + 1> devs{};
  int32_t devCount = 0;
  std::atomic<int32_t> timeout{0};
  std::array<TNomerTelefona, kMaxNomerTelefona + 1> phones{};
  std::string sepamFolder;
  std::array<TList_Of_Sootv, kMaxListOfSootv + 1> channels{};
  int32_t channelCount = 0;
  TCfgTables Tables() { return {devs, devCount, timeout, phones, sepamFolder, channels, channelCount}; }
};

TCfgTables LiveTables() {
  return {ModBus_dev, Kol_ModBus_dev, ModBus_Devs_Timeout, NomerTelefona, folder_files_sepam, List_Of_Sootv,
          Kol_List_Of_Sootv};
}

// No more groups in the whole file than there are places in the value store.
constexpr int64_t kMaxGroupsInFile = kMaxRegPosition;

using layout::Skipped;

// ---------------------------------------------------------------- the tables as the loader fills them

struct DeviceTable {
  using Entry = TModBus_dev;
  std::array<TModBus_dev, kMaxModBusDev + 1>& devs;
  int32_t& count;
  void Accept(CfgReader& r, int32_t n) {
    if (n < 0 || n > kMaxModBusDev) r.Fail("число устройств " + std::to_string(n) + " вне 0.." + std::to_string(kMaxModBusDev));
    count = n;
  }
  int32_t Size() const { return count; }
  TModBus_dev& Slot(int32_t d) { return devs[static_cast<size_t>(d)]; }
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
  std::array<TList_Of_Sootv, kMaxListOfSootv + 1>& channels;
  int32_t& count;
  void Accept(CfgReader& r, int32_t n) {
    if (n < 0 || n > kMaxListOfSootv)
      r.Fail("число прозрачных каналов " + std::to_string(n) + " вне 0.." + std::to_string(kMaxListOfSootv));
    count = n;
  }
  int32_t Size() const { return count; }
  TList_Of_Sootv& Slot(int32_t c) { return channels[static_cast<size_t>(c)]; }
};

// Where the layout's names lead: the tables of one reading.
struct Binding {
  const TCfgTables& t;
  DeviceTable devices{t.devs, t.devCount};
  Skipped reserved{};
  std::string& folder_files_sepam = t.sepamFolder;
  ChannelTable channels{t.channels, t.channelCount};
  int64_t groupsInFile = 0;
  // The first group-count line is read and dropped: the group count line sizes the group
  // table and sets the count together, so a reading stopped between the two never leaves a
  // count without its table (which binding the tags would index past).
  Skipped firstGroupCount{};

  Skipped& FirstGroupCount(TModBus_dev&) { return firstGroupCount; }
  GroupTable Groups(TModBus_dev& d, int32_t device) { return {d, device, groupsInFile}; }
  static TagTable Tags(TREG_MB& g, int32_t device, int32_t group) { return {g, device, group}; }
  static int32_t& Period(TModBus_dev& d, TREG_MB&, int32_t group) { return d.Takt_Oprosa[static_cast<size_t>(group)]; }
  std::string& Phone(TModBus_dev&, int32_t device) { return t.phones[static_cast<size_t>(device)].NomerTelefona; }
  std::atomic<int32_t>& DevsTimeout(TModBus_dev&) { return t.timeout; }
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

enum class TCfgEnd { kWhole, kFileEnded, kStopped };

// Reads the file into `t`, as far as it goes; when it was not read whole, `why` names the
// line and the reason: the reading stopped (an invalid value, a count out of range), or the
// file ended before all was read (the rest then reads as 0 and empty texts).
TCfgEnd ReadCfg(std::string_view data, const TCfgTables& t, std::string& why) {
  CfgReader r(data);
  LoadVisitor v(r);
  Binding b{t};
  try {
    cfg::ModbusCfgLayout(v, b);
  } catch (const StopReading& s) {
    why = "Modbus.cfg: чтение остановлено на строке " + std::to_string(r.Line()) + ": " + s.why;
    return TCfgEnd::kStopped;
  } catch (const std::exception& e) {
    why = "Modbus.cfg: чтение остановлено на строке " + std::to_string(r.Line()) + ": " + e.what();
    return TCfgEnd::kStopped;
  }
  if (!r.ReadPastEnd()) return TCfgEnd::kWhole;
  why = "Modbus.cfg: файл кончается на строке " + std::to_string(r.PastEndLine());
  return TCfgEnd::kFileEnded;
}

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
  // A file that ends early is read as far as it goes, as always; a stop is logged.
  std::string why;
  if (ReadCfg(data, LiveTables(), why) == TCfgEnd::kStopped) LogService(why);
}

bool Check_Modbus_cfg(std::string_view data, std::string& why) {
  // One check at a time: the scratch tables are the size of the live ones.
  static std::mutex one;
  std::lock_guard<std::mutex> g(one);
  auto scratch = std::make_unique<TCfgScratch>();
  return ReadCfg(data, scratch->Tables(), why) == TCfgEnd::kWhole;
}

std::vector<layout::LayoutLine> cfg::DescribeModbusCfgLayout() {
  layout::Describer d;
  const TCfgTables live = LiveTables();
  Binding b{live};
  ModbusCfgLayout(d, b);
  return d.Take();
}

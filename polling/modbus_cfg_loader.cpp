// Reads Modbus.cfg: one value per line, blocks in a fixed order, column-major over devices.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/service_log.h"
#include "platform/file_io.h"
#include "platform/number_text.h"
#include "polling/device_table.h"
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

// No more groups in the whole file than there are places in the value store.
constexpr int64_t kMaxGroupsInFile = kMaxRegPosition;

std::string PortText(std::string port) {
  if (port.size() == 5 && port.compare(0, 3, "Com") == 0 && port[3] >= '1' && port[3] <= '9' && port[4] == ':')
    return std::string("\\\\.\\COM") + port[3];
  return port;
}

void ReadFile(CfgReader& r, const TCfgTables& t) {
  // The names of the device table's globals stand for this reading's tables.
  auto& ModBus_dev = t.devs;
  auto& Kol_ModBus_dev = t.devCount;
  auto& ModBus_Devs_Timeout = t.timeout;
  auto& NomerTelefona = t.phones;
  auto& folder_files_sepam = t.sepamFolder;
  auto& List_Of_Sootv = t.channels;
  auto& Kol_List_Of_Sootv = t.channelCount;
  const int32_t n = r.Int("число устройств");
  if (n < 0 || n > kMaxModBusDev) {
    r.Fail("число устройств " + std::to_string(n) + " вне 0.." + std::to_string(kMaxModBusDev));
  }
  Kol_ModBus_dev = n;
  int64_t groupsInFile = 0;

  // Block 2: devices with their groups.
  for (int d = 1; d <= n; ++d) {
    TModBus_dev& dev = ModBus_dev[d];
    dev.Name = r.Text();
    dev.Kol_Groups_REG_MB = r.Int("число групп");
    dev.Port = PortText(r.Text());
    dev.Nomer_dev = r.Int("Nomer_dev");
    dev.Adress = static_cast<uint16_t>(r.Int("Adress"));
    ModBus_Devs_Timeout = r.Int("таймаут");
    dev.skorost = r.Int("скорость");
    dev.KolBit = r.Int("биты данных");
    dev.OneOrTwo = static_cast<uint8_t>(r.Int("стоповые биты"));
    dev.EON = r.Text();
    dev.AdressOfUstr = r.Int("адрес устройства");
    const int32_t g = r.Int("число групп");
    if (g < 0 || groupsInFile + g > kMaxGroupsInFile)
      r.Fail("число групп " + std::to_string(g) + " устройства " + std::to_string(d) + " вне допустимого");
    groupsInFile += g;
    dev.SetGroupCount(g);
    for (int k = 1; k <= g; ++k) {
      TREG_MB& grp = dev.Group_of_REG[k];
      grp.Name = r.Text();
      grp.NachReg_Xxxx = r.Int("начальный регистр");
      grp.DlinaZaprosa_Xxxx = r.Int("длина запроса");
      grp.Type_OF_REG = r.Int("тип регистров");
      grp.Type_of4XXX = r.Int("тип данных группы");
    }
  }
  // Block 3: link of each device.
  for (int d = 1; d <= n; ++d) {
    TModBus_dev& dev = ModBus_dev[d];
    NomerTelefona[d].NomerTelefona = r.Text();
    dev.ValueREG5_TRUE = r.Int("ValueREG5_TRUE");
    dev.ValueREG5_FALSE = r.Int("ValueREG5_FALSE");
    dev.RTU_TCP = r.Int("RTU_TCP");
    dev.PortTCP = r.Int("порт TCP");
    dev.IP_adress = r.Text();
  }
  // Block 4: retry delays.
  for (int d = 1; d <= n; ++d) ModBus_dev[d].Timeout_Vosstan_Svyaz = r.Int("время восстановления связи");
  // Block 5: one value, not used.
  r.Int("резерв");
  // Blocks 6 and 7: group periods and word orders.
  for (int d = 1; d <= n; ++d)
    for (int k = 1; k <= ModBus_dev[d].Kol_Groups_REG_MB; ++k) ModBus_dev[d].Takt_Oprosa[k] = r.Int("период опроса");
  for (int d = 1; d <= n; ++d)
    for (int k = 1; k <= ModBus_dev[d].Kol_Groups_REG_MB; ++k)
      ModBus_dev[d].Group_of_REG[k].Rasp_WORDS = r.Int("порядок слов группы");
  // Block 8: register tags.
  for (int d = 1; d <= n; ++d) {
    for (int k = 1; k <= ModBus_dev[d].Kol_Groups_REG_MB; ++k) {
      TREG_MB& grp = ModBus_dev[d].Group_of_REG[k];
      const int32_t t = r.Int("число тегов");
      if (t < 0 || t > kMaxTagsInGroup)
        r.Fail("число тегов " + std::to_string(t) + " группы " + std::to_string(k) + " устройства " +
               std::to_string(d) + " вне 0.." + std::to_string(kMaxTagsInGroup));
      grp.SetTagCount(t);
      for (int i = 1; i <= t; ++i) {
        TTAG_REG& tag = grp.TagS[i];
        tag.Name_Tag = r.Text();
        tag.Comment_Tag = r.Text();
        tag.Nomer_Regist = r.Int("номер регистра");
        tag.Mnogitel = r.Real("множитель");
        tag.Smeshenie = r.Real("смещение");
        tag.Nomer_bita = static_cast<uint8_t>(r.Int("номер бита"));
        tag.Type_4xxx = r.Int("тип данных");
        tag.Rasp_WORDS_r = r.Int("порядок слов");
        tag.Invers = r.Int("инверсия");
      }
    }
  }
  // Blocks 9 and 10: client mode, oscillogram download, device model.
  for (int d = 1; d <= n; ++d) ModBus_dev[d].tcp_client_mode_c = r.Int("режим клиента") == 1;
  for (int d = 1; d <= n; ++d) {
    ModBus_dev[d].Download_oscill = r.Int("загрузка осциллограмм") == 1;
    ModBus_dev[d].Type_device = r.Int("тип устройства");
  }
  // Block 11.
  folder_files_sepam = r.Text();
  // Block 12: prepared command frames.
  for (int d = 1; d <= n; ++d)
    for (int k = 1; k <= ModBus_dev[d].Kol_Groups_REG_MB; ++k) {
      TREG_MB& grp = ModBus_dev[d].Group_of_REG[k];
      for (int i = 1; i <= grp.Kol_TagS; ++i) {
        grp.TagS[i].Data_for_On = r.Text();
        grp.TagS[i].Data_for_Off = r.Text();
      }
    }
  // Block 13: protection-unit passwords.
  for (int d = 1; d <= n; ++d) ModBus_dev[d].pwd_bzp = r.Text();
  // Block 14: transparent channels.
  const int32_t kch = r.Int("число прозрачных каналов");
  if (kch < 0 || kch > kMaxListOfSootv)
    r.Fail("число прозрачных каналов " + std::to_string(kch) + " вне 0.." + std::to_string(kMaxListOfSootv));
  Kol_List_Of_Sootv = kch;
  for (int c = 1; c <= kch; ++c) {
    TList_Of_Sootv& ch = List_Of_Sootv[c];
    ch.Name = r.Text();
    ch.TCPPort_OUT = r.Int("порт канала");
    ch.TimeOut = r.Int("таймаут канала");
    if (ch.TimeOut < 5000) ch.TimeOut = 5000;
    ch.Comment = r.Text();
  }
}

enum class TCfgEnd { kWhole, kFileEnded, kStopped };

// Reads the file into `t`, as far as it goes; when it was not read whole, `why` names the
// line and the reason: the reading stopped (an invalid value, a count out of range), or the
// file ended before all was read (the rest then reads as 0 and empty texts).
TCfgEnd ReadCfg(std::string_view data, const TCfgTables& t, std::string& why) {
  CfgReader r(data);
  try {
    ReadFile(r, t);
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
  const TCfgTables live{ModBus_dev, Kol_ModBus_dev, ModBus_Devs_Timeout, NomerTelefona, folder_files_sepam,
                        List_Of_Sootv, Kol_List_Of_Sootv};
  if (ReadCfg(data, live, why) == TCfgEnd::kStopped) LogService(why);
}

bool Check_Modbus_cfg(std::string_view data, std::string& why) {
  // One check at a time: the scratch tables are the size of the live ones.
  static std::mutex one;
  std::lock_guard<std::mutex> g(one);
  auto scratch = std::make_unique<TCfgScratch>();
  return ReadCfg(data, scratch->Tables(), why) == TCfgEnd::kWhole;
}

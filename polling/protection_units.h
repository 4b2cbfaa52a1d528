// Relay-protection units of a polling line: their parameter files, their clocks and the
// download of their disturbance records; and the record time-stamp texts and the pure pieces
// of the download (record list, exchange-zone bytes, configuration replacements), kept apart
// from the wire so that they can be tested and fuzzed alone.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "polling/device_table.h"
#include "polling/modbus_master.h"
#include "polling/polling_line.h"
#include "polling/write_path.h"

// One protection-unit type: its record list zone, request registers and exchange zone.
struct TTypes_devs {
  uint16_t REG_List_Oscill_in_dev = 0;
  uint16_t Words_count_List_Oscill_in_dev = 0;
  uint16_t REG_Write16_for_download_osc = 0;
  uint16_t REG_File_in_dev = 0;
  uint16_t Words_count_File_in_dev = 0;
  int32_t smesh_data_zapis_in_zone_ind = 0;
};

class TProtectionUnits {
 public:
  TProtectionUnits(TPollingLine& line, TLinePacer& pacer, TModbusMaster& master, TWritePath& writes)
      : line_(line), pacer_(pacer), master_(master), writes_(writes) {}

  void Init_Types_devs();
  // Reads the parameter files of the line's devices marked for record download.
  void LoadParamSEPAM(int32_t Number_of_Thread2);
  // Reads the clock of the unit at device position `position` and, when it is off, writes the
  // password and the clock.
  void Synchr_time_BZP(int32_t position, int32_t password);
  // Downloads at most one disturbance record of device position `Tek_nom`.
  void Download_oscill_sepam(int32_t Tek_nom);

  std::array<TTypes_devs, 31> Types_devs_{};
  std::vector<uint8_t> buf_osc;            // received record bytes from position 1 (sized on first use)
  std::array<int32_t, kImageSize> REG4{};  // the words of the units' last register read

 private:
  // Reads `count` holding registers from `first` of the unit at position `pos` into REG4.
  void ReadWords(int32_t pos, int32_t first, int32_t count);

  TPollingLine& line_;
  TLinePacer& pacer_;
  TModbusMaster& master_;
  TWritePath& writes_;
};

// Decimal value with leading zeros to 2 or 3 digits (a longer value is not cut); any other
// digit count gives "".
std::string int_to_str_zero_before(int32_t val_1, int32_t digs);
// A record's time stamp as text: yymmdd_hhmmssmmm from its four words.
std::string sepam_date_str(int32_t i1, int32_t i2, int32_t i3, int32_t i4);

namespace Sepam {

// Largest record the download keeps, and the largest configuration text.
constexpr int32_t kMaxRecordBytes = 591000;
constexpr int32_t kMaxCfgBytes = 160000;

struct RecordList {
  int32_t cfgSize = 0;
  int32_t dataSize = 0;
  int32_t count = 0;
  // Records whose four time-stamp words lie inside the list zone.
  int32_t usable = 0;
  int64_t Expected() const { return static_cast<int64_t>(cfgSize) + dataSize; }
  // A record the unit cannot hand out whole: no configuration, more than the download keeps,
  // or a configuration larger than its text may be.
  bool Impossible() const { return cfgSize <= 0 || Expected() > kMaxRecordBytes || cfgSize > kMaxCfgBytes; }
};

// Reads the list words w[1..n] of a unit of type 1..6; the first record's stamp starts at
// word `first`.
RecordList ReadRecordList(int32_t type, const int32_t* w, int32_t n, int32_t first);

// Appends the bytes that exchange zone z[1..words] carries (header word z[1]: byte count in
// its low byte) to buf at `received`, keeping at most `cap` bytes. Gives the zone's byte
// count, or -1 when the count exceeds what the zone holds.
int32_t AppendZoneBytes(const int32_t* z, int32_t words, std::vector<uint8_t>& buf, size_t& received, size_t cap);

// The configuration text after the replacement pairs (UTF-8 texts, matched against the
// bytes as Latin-1 characters): each pair replaces its first occurrence only, in order.
// `applied` receives the indexes of the pairs that replaced something.
std::string ApplyReplacements(std::string text, const TParam_cfg_sepam* pairs, int32_t count,
                              std::vector<int32_t>* applied = nullptr);

// UTF-8 text as Latin-1 bytes; a character above 255 becomes '?' and sets *lossy.
std::string Utf8ToLatin1(const std::string& s, bool* lossy);

}  // namespace Sepam

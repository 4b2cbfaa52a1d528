// Disturbance-record download from a protection unit: one record per call, handed out by the
// unit in chunks through its exchange zone, written as the unit's own .CFG and .DAT bytes.
#include <chrono>
#include <exception>

#include "core/arrays_vars.h"
#include "core/service_log.h"
#include "platform/file_io.h"
#include "polling/protection_units.h"

namespace {

constexpr int32_t kZoneNotReady = 0xFFFF;
// Not-ready answers tolerated for one chunk; the 51st in a row abandons the download.
constexpr int kMaxNotReadyAnswers = 50;
// Chunk size that counts as full: a chunk of this size does not end the download by its length.
constexpr int32_t kFullZone = 248;

std::string Words(const std::array<int32_t, 5>& w) {
  return std::to_string(w[1]) + " " + std::to_string(w[2]) + " " + std::to_string(w[3]) + " " + std::to_string(w[4]);
}

// A record is recognized by its four time-stamp words alone, so all four must match.
bool Remembered(const TModBus_dev& D, const std::array<int32_t, 5>& w) {
  for (int32_t k = 1; k <= D.Kol_Oscills_; ++k) {
    const auto& r = D.Oscills_sepam[k].date;
    if (r[1] == w[1] && r[2] == w[2] && r[3] == w[3] && r[4] == w[4]) return true;
  }
  return false;
}

// Keeps the newest 69 records. When full, entries 2..69 move down to 1..68, the oldest is lost and
// the new one becomes entry 69.
void Remember(TModBus_dev& D, const std::array<int32_t, 5>& w) {
  if (D.Kol_Oscills_ >= kMaxOscillsRemembered) {
    for (int32_t k = 1; k < kMaxOscillsRemembered; ++k) D.Oscills_sepam[k] = D.Oscills_sepam[k + 1];
    D.Kol_Oscills_ = kMaxOscillsRemembered - 1;
  }
  D.Kol_Oscills_ += 1;
  D.Oscills_sepam[D.Kol_Oscills_].date = w;
}

// The configured folder gets a closing slash if it lacks one, since the file name is appended
// directly.
std::string RecordFolder() {
  if (folder_files_sepam.empty()) return platform::ExtractFilePath(Application_exename);
  return folder_files_sepam.back() == '/' ? folder_files_sepam : folder_files_sepam + "/";
}

}  // namespace

// Works on the line's own device copy and blocks that line until it returns. An exit before the
// record is remembered leaves it eligible, so a later call starts it again from its first chunk.
// Standard exceptions are logged and stop here, so they do not reach the caller.
void TProtectionUnits::Download_oscill_sepam(int32_t Tek_nom) {
  if (Tek_nom < 1 || Tek_nom > line_.Kol_Devices_In_Thread) return;
  TModBus_dev& D = line_.ModBus_dev_Thread[Tek_nom];
  try {
    line_.ExchangeLog(" start scan sepam for Oscill ");
    const int32_t type = D.Type_device;
    // The type indexes Types_devs_, which supplies the register addresses and zone lengths used
    // below, so it is checked first.
    if (type < 1 || type > 6) {
      line_.ExchangeLog(" typ_dev<=0 / EXIT ");
      return;
    }
    // The record files are named after the device: a name that could leave the folder is
    // never used.
    if (!platform::IsSafeFileName(D.Name)) {
      line_.ExchangeLog(" имя устройства не годится для имени файла / EXIT ");
      return;
    }
    const TTypes_devs& T = Types_devs_[type];
    const int32_t unit = D.AdressOfUstr;
    ReadWords(Tek_nom, T.REG_List_Oscill_in_dev, T.Words_count_List_Oscill_in_dev);
    if (master_.Alarm || pacer_.Terminated()) {
      line_.ExchangeLog(" Error in answer of device / EXIT ");
      return;
    }
    const int32_t s = T.smesh_data_zapis_in_zone_ind;
    const Sepam::RecordList list = Sepam::ReadRecordList(type, REG4.data(), T.Words_count_List_Oscill_in_dev, s);
    D.sepam_sz_files_cfg = list.cfgSize;
    D.sepam_sz_files_data = list.dataSize;
    D.sepam_count_zapis = list.count;
    // The byte count that ends the loop when reached and that the final check demands exactly.
    const int64_t E = list.Expected();
    line_.ExchangeLog(" размер файлов конфигурации записей = " + std::to_string(list.cfgSize));
    line_.ExchangeLog(" размер файлов данных записей = " + std::to_string(list.dataSize));
    line_.ExchangeLog(" количество записей = " + std::to_string(list.count));
    line_.ExchangeLog(" Сверка со списком скачанных осц ");
    if (list.count < 1) {
      line_.ExchangeLog(" В сепаме нет осциллограмм ");
      return;
    }
    std::array<int32_t, 5> w{};
    bool chosen = false;
    // Takes the first record in list order that is not remembered. Each stamp fills four words:
    // record 2 starts at REG4[s + 4]. The loop stops on a match, so w keeps the chosen stamp; it
    // must be a copy, because later reads reuse REG4.
    for (int32_t r = 1; r <= list.usable && !chosen; ++r) {
      for (int32_t j = 1; j <= 4; ++j) w[j] = REG4[s + 4 * (r - 1) + j - 1];
      chosen = !Remembered(D, w);
    }
    if (!chosen) return;
    line_.ExchangeLog(" найдена дата для скачивания " + Words(w));
    // This is the stamp at the head of the list, which may differ from the chosen one. The loop
    // compares it with fresh reads to notice that the list has changed.
    for (int32_t j = 1; j <= 4; ++j) D.sepam_date_Last_zapis[j] = static_cast<uint16_t>(REG4[s + j - 1]);

    if (list.Impossible()) {
      // The unit cannot hand this record out whole: remembered, so it is not asked for again.
      line_.ExchangeLog(" размер записи невозможен, запись пропущена " + Words(w));
      LogService("Осциллограмма устройства " + D.Name + " (" + sepam_date_str(w[1], w[2], w[3], w[4]) +
                 ") пропущена: размер конфигурации " + std::to_string(list.cfgSize) + ", данных " +
                 std::to_string(list.dataSize) + " байт");
      Remember(D, w);
      return;
    }

    // The four stamp words tell the unit which record to hand out.
    const int32_t request[4] = {w[1], w[2], w[3], w[4]};
    writes_.Out_To_Mb_4xxx_fn16_Th(D, unit, T.REG_Write16_for_download_osc, 4, request);
    const auto t0 = std::chrono::steady_clock::now();
    line_.ExchangeLog(" Начинаю скачивание осц " + Words(w));

    const size_t cap = static_cast<size_t>(Sepam::kMaxRecordBytes);
    // Record bytes start at index 1, hence the extra byte. The buffer is kept between calls and
    // grows only when too small.
    if (buf_osc.size() < cap + 1) buf_osc.assign(cap + 1, 0);
    size_t received = 0;
    // No transfer number has been seen yet; -1 cannot equal one taken from the high byte of a
    // register word.
    int32_t lastTransfer = -1;
    int32_t zoneCount = 1;
    // Both sizes start as full so that the first pass does not look like the end of the record.
    int32_t prevSize = kFullZone, curSize = kFullZone;
    const int32_t zoneWords = T.Words_count_File_in_dev;
    while (true) {
      if (pacer_.Terminated()) {
        line_.ExchangeLog(" остановка потока, выходим ");
        return;
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      // A chunk shorter than the one before it is the last: after 248, 248, 100 the loop stops. An
      // empty chunk, enough bytes or the time limit also stop it. These are breaks and not
      // returns, so the length check after the loop decides whether the record is kept.
      if ((curSize < prevSize && curSize != kFullZone) || zoneCount <= 0 || static_cast<int64_t>(received) >= E ||
          elapsed >= Polling_timings().oscillMaxMs)
        break;
      // The list is read again before every chunk, which overwrites REG4; the chunk read below
      // then overwrites it in turn, so the head must be compared in between.
      ReadWords(Tek_nom, T.REG_List_Oscill_in_dev, T.Words_count_List_Oscill_in_dev);
      if (master_.Alarm || pacer_.Terminated()) {
        line_.ExchangeLog(" Ошибка в ответе от устройства. выходим ");
        return;
      }
      bool sameHead = true;
      for (int32_t j = 1; j <= 4; ++j) sameHead = sameHead && REG4[s + j - 1] == D.sepam_date_Last_zapis[j];
      if (!sameHead) {
        line_.ExchangeLog(" появилась новая запись. выходим ");
        return;
      }
      ReadWords(Tek_nom, T.REG_File_in_dev, zoneWords);
      if (master_.Alarm || pacer_.Terminated()) {
        line_.ExchangeLog(" Ошибка при считывании осциллограммы. Выходим ");
        return;
      }
      int notReady = 0;
      // Only the zone is read again while the unit prepares the chunk. The count starts afresh for
      // each chunk, and the loop's time limit is not tested here.
      while (REG4[1] == kZoneNotReady) {
        line_.ExchangeLog(" \"кадр запроса\" учтен, но результат в \"зоне ответа\" еще не готов ");
        if (++notReady > kMaxNotReadyAnswers || pacer_.Terminated()) return;
        ReadWords(Tek_nom, T.REG_File_in_dev, zoneWords);
        if (master_.Alarm || pacer_.Terminated()) {
          line_.ExchangeLog(" Ошибка при считывании осциллограммы. Выходим ");
          return;
        }
      }
      const int32_t h = REG4[1];
      if (h == 0) {
        line_.ExchangeLog(" ни один \"кадр запроса считывания\" еще не сформулирован. EXIT  All_buf_data " +
                    std::to_string(E));
        return;
      }
      // The high byte of the head word numbers the transfer: 0x0300 gives 3.
      const int32_t transfer = h >> 8;
      // Tested before the bytes are appended, since taking the same chunk twice would shift
      // everything after it.
      if (transfer == lastTransfer) {
        line_.ExchangeLog(" Повторяется номер передачи= " + std::to_string(transfer) + " Выходим ");
        return;
      }
      line_.ExchangeLog(" Номер передачи  = " + std::to_string(transfer));
      // Appends at received and advances it, bounded by cap; a negative result means that the
      // zone's byte count was refused.
      const int32_t n = Sepam::AppendZoneBytes(REG4.data(), zoneWords, buf_osc, received, cap);
      if (n < 0) {
        line_.ExchangeLog(" Кол-во байтов в зоне передачи больше зоны. Выходим ");
        return;
      }
      // The old size must move to prevSize before curSize is replaced, or the end test would
      // compare a chunk with itself.
      prevSize = curSize;
      curSize = n;
      zoneCount = n;
      if (n == 0) line_.ExchangeLog(" Кол-во байтов в зоне передачи = 0");
      // Returns the number just taken in the high byte with a zero low byte, so 3 goes out as 768.
      // The next pass expects a different number in the zone.
      writes_.Out_To_Mb_4xxx_fn6_Th(D, unit, T.REG_File_in_dev, transfer << 8);
      lastTransfer = transfer;
    }

    line_.ExchangeLog(" окончание скачиван осц ");
    line_.ExchangeLog(" разбор осциллограммы ");
    line_.ExchangeLog(" Count_buf_osc = " + std::to_string(received) + " All_buf_data = " + std::to_string(E));
    // Only a complete record is split and saved; a short one, for example after the time limit, is
    // dropped and stays unremembered.
    if (static_cast<int64_t>(received) != E) {
      line_.ExchangeLog(" Количество байт, принятых от устройства не совпадает с тем, что должно быть ");
      return;
    }

    const std::string base = RecordFolder() + D.Name + "_" + sepam_date_str(w[1], w[2], w[3], w[4]);
    // Configuration bytes come first, data right after: with cfgSize 300, indexes 1..300 make the
    // .CFG and the .DAT starts at 301. The split uses the unit's size, not the length of the text
    // after replacements.
    const size_t cfg = static_cast<size_t>(list.cfgSize);
    std::vector<int32_t> applied;
    const std::string cfgText =
        Sepam::ApplyReplacements(std::string(reinterpret_cast<const char*>(buf_osc.data()) + 1, cfg),
                                 &D.Param_cfg_sepam[1], D.Kol_Param_cfg_sepam, &applied);
    for (int32_t k : applied)
      line_.ExchangeLog(" Заменен " + D.Param_cfg_sepam[k].before1 + " на " + D.Param_cfg_sepam[k].after1);
    platform::WriteFileAtomically(base + ".CFG", cfgText);
    platform::WriteFileAtomically(
        base + ".DAT",
        std::string_view(reinterpret_cast<const char*>(buf_osc.data()) + 1 + cfg, static_cast<size_t>(list.dataSize)));

    // Comes after both writes, so an exception from either leaves the record to be fetched again,
    // under the same file names.
    Remember(D, w);
    line_.ExchangeLog(" Занесение в память, что осцил считана " + Words(w));
    line_.ExchangeLog(" Kol_Oscills_= " + std::to_string(D.Kol_Oscills_));
    for (int32_t k = 1; k <= D.Kol_Oscills_; ++k)
      line_.ExchangeLog(" ModBus_dev_Thread[Tek_nom].Oscills_sepam.date= " + Words(D.Oscills_sepam[k].date));
    line_.ExchangeLog(" END scan sepam for Oscill ");
  } catch (const std::exception& e) {
    line_.ExchangeLog(" ошибка в Download_oscill_sepam ");
    LogService("Ошибка скачивания осциллограммы устройства " + D.Name + ": " + e.what());
  }
}

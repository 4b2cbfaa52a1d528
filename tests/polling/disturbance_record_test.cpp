// Disturbance-record download from a scripted protection unit: records handed out in chunks,
// written byte for byte as .CFG and .DAT, and every way a transfer can go wrong.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/arrays_vars.h"
#include "platform/file_io.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "polling/protection_units.h"
#include "tests/polling/fake_protection_unit.h"
#include "tests/polling/polling_fixture.h"
#include "tests/support/test_util.h"

using namespace std::chrono_literals;
using polltest::FakeProtectionUnit;
using testutil::WaitFor;

namespace {

// Points the program's global settings at a fresh temporary directory for each test. Thread()
// builds a polling thread object connected to the scripted unit; the tests then call the download
// directly and compare the unit's counters, the files and the logs.
class DisturbanceRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    Application_path = dir.path();
    Application_exename = dir.path() + "/app";
    // The shared fast timings come first, as the lines below then set three of the waits to zero.
    polltest::FastTimings();
    PollingTimings& t = Polling_timings();
    t.afterTcpSendMs = 0;
    t.beforeTcpReadMs = 0;
    t.afterReceiveMs = 0;
    ModBus_Devs_Timeout = 0;
    Use_Indy = true;
    Save_Obmen_v_File = true;
    folder_files_sepam = dir.file("osc");
    // The folder has to exist: Files() returns 0 for one it cannot open, which would look like
    // "nothing written".
    platform::ForceDirectories(folder_files_sepam);
  }
  // Also runs after tests that never started the service, and a second time after the one that
  // stops it itself.
  void TearDown() override { Stop_RM4471(); }
  // A polling thread object driven on the test thread, with one unit.
  std::unique_ptr<TOpros_device> Thread(const FakeProtectionUnit& u, int type, const std::string& name = "Unit1") {
    auto th = std::make_unique<TOpros_device>();
    th->Number_of_Thread = 1;
    th->RTU_TCP_Thread = 1;
    th->Host_Thread = "127.0.0.1";
    th->Port_Thread = u.Port();
    // The device table is used from index 1, so the single unit is entry 1, the number passed to
    // Download_oscill_sepam. Size the table before taking the reference to the entry.
    th->SizeDeviceTables(1);
    th->Kol_Devices_In_Thread = 1;
    TModBus_dev& D = th->ModBus_dev_Thread[1];
    D.Name = name;
    D.AdressOfUstr = 7;
    D.Type_device = type;
    D.Download_oscill = true;
    th->units.Init_Types_devs();
    // Connects last, once host, port and the unit's entry are filled in.
    th->ConnectTcpAtStart();
    return th;
  }
  // Builds the expected path from the unit's name and the four words of the record's stamp, so
  // records with different stamps get different files.
  std::string File(const FakeProtectionUnit::Record& r, const char* ext, const std::string& name = "Unit1") {
    return folder_files_sepam + "/" + name + "_" + sepam_date_str(r.stamp[0], r.stamp[1], r.stamp[2], r.stamp[3]) + ext;
  }
  // Counts directory entries that do not start with a dot. A complete record counts as two, its
  // .CFG and its .DAT.
  int Files() {
    int n = 0;
    if (DIR* d = ::opendir(folder_files_sepam.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
      ::closedir(d);
    }
    return n;
  }
  std::string ExchangeLog() { return testutil::ReadFile(dir.file("Thread1.txt")); }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
  testutil::TempDir dir;
};

}  // namespace

TEST_F(DisturbanceRecords, RecordsComeInChunksAndAreWrittenByteForByte) {
  FakeProtectionUnit u(1);
  const auto r1 = FakeProtectionUnit::MakeRecord(1, 1000, 3000);
  const auto r2 = FakeProtectionUnit::MakeRecord(2, 1000, 3000);
  u.AddRecord(r1);
  u.AddRecord(r2);
  auto th = Thread(u, 1);
  TModBus_dev& D = th->ModBus_dev_Thread[1];
  D.Kol_Param_cfg_sepam = 1;
  D.Param_cfg_sepam[1] = {"ST1", "STATION"};

  // One call fetches at most one record, so two records need two calls and a third call finds
  // nothing new.
  th->units.Download_oscill_sepam(1);
  EXPECT_EQ(u.requests.load(), 1);
  // Configuration and data travel as one run of 1000 + 3000 = 4000 bytes: 16 x 248 = 3968, and 32
  // remain. Sent separately they would take 5 + 13 = 18 chunks.
  EXPECT_EQ(u.acks.load(), 17) << "16 chunks of 248 bytes and one of 32";
  std::string cfg = r1.cfg;
  cfg.replace(cfg.find("ST1"), 3, "STATION");
  EXPECT_EQ(testutil::ReadFile(File(r1, ".CFG")), cfg) << "only the first occurrence is replaced";
  EXPECT_EQ(testutil::ReadFile(File(r1, ".DAT")), r1.dat);
  EXPECT_EQ(D.Kol_Oscills_, 1);

  th->units.Download_oscill_sepam(1);
  EXPECT_EQ(u.requests.load(), 2);
  EXPECT_EQ(testutil::ReadFile(File(r2, ".DAT")), r2.dat);
  th->units.Download_oscill_sepam(1);
  EXPECT_EQ(u.requests.load(), 2) << "both records are remembered";
  EXPECT_EQ(Files(), 4);

  const std::string log = ExchangeLog();
  EXPECT_NE(log.find(" размер файлов конфигурации записей = 1000\n"), std::string::npos);
  EXPECT_NE(log.find(" Заменен ST1 на STATION\n"), std::string::npos);
  EXPECT_NE(log.find(" Count_buf_osc = 4000 All_buf_data = 4000\n"), std::string::npos);
  EXPECT_NE(log.find(" Kol_Oscills_= 2\n"), std::string::npos);
}

TEST_F(DisturbanceRecords, OddByteCountsAndAThirtyTwoBitDataSize) {
  FakeProtectionUnit u(5);
  const auto r = FakeProtectionUnit::MakeRecord(3, 250, 249);
  u.AddRecord(r);
  auto th = Thread(u, 5);
  th->units.Download_oscill_sepam(1);
  // 250 + 249 = 499 bytes. The second chunk holds the last 2 bytes of the configuration and the
  // first 246 of the data, so the split between the files falls inside a chunk.
  EXPECT_EQ(u.acks.load(), 3) << "248, 248 and 3 bytes";
  EXPECT_EQ(testutil::ReadFile(File(r, ".CFG")), r.cfg);
  EXPECT_EQ(testutil::ReadFile(File(r, ".DAT")), r.dat);
}

TEST_F(DisturbanceRecords, AnswersNotReadyAreWaitedForFiftyTimes) {
  FakeProtectionUnit u(1);
  // 200 bytes fit into one chunk, so the count of "not ready" answers below concerns a single
  // chunk.
  const auto r = FakeProtectionUnit::MakeRecord(4, 100, 100);
  u.AddRecord(r);
  auto th = Thread(u, 1);
  u.notReadyPerChunk = 51;
  th->units.Download_oscill_sepam(1);
  EXPECT_EQ(u.zoneReads.load(), 51) << "the 51st 0xFFFF ends the download";
  EXPECT_EQ(Files(), 0);
  EXPECT_EQ(th->ModBus_dev_Thread[1].Kol_Oscills_, 0) << "tried again on the next call";
  // With 50 refusals the next read brings the chunk, so this is the largest number that still
  // succeeds. The same thread object is used again, which shows that the failed attempt does not
  // block a later one.
  u.notReadyPerChunk = 50;
  th->units.Download_oscill_sepam(1);
  EXPECT_EQ(testutil::ReadFile(File(r, ".DAT")), r.dat);
}

TEST_F(DisturbanceRecords, ANewRecordAtTheHeadOrARepeatedTransferEndsTheDownload) {
  {
    FakeProtectionUnit u(1);
    u.AddRecord(FakeProtectionUnit::MakeRecord(5, 1000, 1000));
    // The whole record would take 9 chunks (8 x 248 + 16), so two acknowledgements mean the
    // transfer was dropped midway.
    u.newHeadAfterChunks = 2;
    auto th = Thread(u, 1);
    th->units.Download_oscill_sepam(1);
    EXPECT_EQ(u.acks.load(), 2);
    EXPECT_NE(ExchangeLog().find(" появилась новая запись. выходим \n"), std::string::npos);
  }
  {
    FakeProtectionUnit u(1);
    u.AddRecord(FakeProtectionUnit::MakeRecord(6, 1000, 1000));
    u.repeatTransfer = true;
    auto th = Thread(u, 1);
    th->units.Download_oscill_sepam(1);
    EXPECT_EQ(u.acks.load(), 1);
    EXPECT_NE(ExchangeLog().find(" Повторяется номер передачи= 1 Выходим \n"), std::string::npos);
  }
  // Neither broken transfer may leave a partial .CFG or .DAT behind.
  EXPECT_EQ(Files(), 0);
}

TEST_F(DisturbanceRecords, ImpossibleSizesAreSkippedAndRemembered) {
  FakeProtectionUnit u(2);
  const auto r1 = FakeProtectionUnit::MakeRecord(7, 10, 10);
  const auto r2 = FakeProtectionUnit::MakeRecord(8, 10, 10);
  u.AddRecord(r1);
  u.AddRecord(r2);
  // The data size is the impossible one here; the second call below meets an empty configuration
  // instead.
  u.SetSizes(1000, 600000);
  auto th = Thread(u, 2);
  th->units.Download_oscill_sepam(1);
  EXPECT_EQ(u.requests.load(), 0) << "validated before the request";
  EXPECT_NE(ServiceLog().find("Осциллограмма устройства Unit1 (" +
                              sepam_date_str(r1.stamp[0], r1.stamp[1], r1.stamp[2], r1.stamp[3]) +
                              ") пропущена: размер конфигурации 1000, данных 600000 байт"),
            std::string::npos);
  u.SetSizes(0, 20);
  th->units.Download_oscill_sepam(1);
  EXPECT_EQ(u.requests.load(), 0);
  // Skipped records take a place in the memory just like downloaded ones, otherwise each later
  // call would try them again.
  EXPECT_EQ(th->ModBus_dev_Thread[1].Kol_Oscills_, 2);
  th->units.Download_oscill_sepam(1);
  EXPECT_EQ(u.zoneReads.load(), 0) << "both are remembered: nothing more is asked for";
}

TEST_F(DisturbanceRecords, StopRequestEndsALongTransfer) {
  FakeProtectionUnit u(2);
  // 590000 bytes make 2380 chunks, long enough to be interrupted. The 589000 data bytes are still
  // accepted, while 600000 are refused in the test above.
  u.AddRecord(FakeProtectionUnit::MakeRecord(9, 1000, 589000));
  auto th = Thread(u, 2);
  std::thread stopper([&] {
    // Waits until the transfer is well under way, then stops it from a second thread while the
    // download runs on the test thread.
    WaitFor([&] { return u.acks.load() >= 30; });
    th->Terminate();
  });
  const auto t0 = std::chrono::steady_clock::now();
  th->units.Download_oscill_sepam(1);
  stopper.join();
  // Leaves room for chunks exchanged between the 30th acknowledgement and the moment the stop is
  // noticed, yet stays far below 2380.
  EXPECT_LT(u.acks.load(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(Files(), 0);
}

TEST_F(DisturbanceRecords, DeviceNamesNeverBuildAPath) {
  FakeProtectionUnit u(1);
  u.AddRecord(FakeProtectionUnit::MakeRecord(10, 10, 10));
  // The last name contains a NUL byte; the explicit length 3 keeps it and the "b" behind it, where
  // a plain literal would end at "a".
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "..", std::string("a\0b", 3)}) {
    auto th = Thread(u, 1, name);
    th->units.Download_oscill_sepam(1);
  }
  // One unit serves all four names, so a zero total proves that each was turned down before any
  // record data was requested.
  EXPECT_EQ(u.zoneReads.load(), 0);
  EXPECT_EQ(u.requests.load(), 0);
  EXPECT_EQ(Files(), 0);
}

TEST_F(DisturbanceRecords, TheSeventiethRememberedRecordPushesOutTheOldest) {
  FakeProtectionUnit u(1);
  for (int n = 0; n < 3; ++n) u.AddRecord(FakeProtectionUnit::MakeRecord(static_cast<uint16_t>(200 + n), 4, 4));
  // Dates in download order, counted from 0, while the unit's own memory is counted from 1.
  u.rolling = true;
  auto th = Thread(u, 1);
  std::vector<std::array<int32_t, 5>> seen;
  for (int k = 0; k < 70; ++k) {
    th->units.Download_oscill_sepam(1);
    const TModBus_dev& D = th->ModBus_dev_Thread[1];
    // Every call must fetch a record; without this check a skipped one would put the same date
    // into the list twice.
    ASSERT_EQ(u.requests.load(), k + 1);
    seen.push_back(D.Oscills_sepam[D.Kol_Oscills_].date);
  }
  const TModBus_dev& D = th->ModBus_dev_Thread[1];
  EXPECT_EQ(D.Kol_Oscills_, 69);
  // The memory holds 69 records. The 70th drops seen[0] and moves the rest down one place, so slot
  // 1 now holds seen[1] and slot 69 the newest, seen[69].
  EXPECT_EQ(D.Oscills_sepam[1].date, seen[1]);
  EXPECT_EQ(D.Oscills_sepam[69].date, seen[69]);
}

// Runs the real service instead of a direct call: the unit is set up in full before Start_RM4471,
// and the download has to happen without further help.
TEST_F(DisturbanceRecords, PollingThreadDownloadsAfterTheUnitsPass) {
  Start_opros = true;
  Polling_timings().bzpSyncPeriodMs = 3600 * 1000;
  FakeProtectionUnit u(3);
  const auto r = FakeProtectionUnit::MakeRecord(11, 300, 700);
  u.AddRecord(r);
  TModBus_dev& dev = polltest::AddDevice("Feeder", 1, "127.0.0.1", u.Port(), 7);
  dev.Type_device = 3;
  dev.Download_oscill = true;
  polltest::AddGroup(dev, 4, 1, 1, {});
  ASSERT_EQ(Start_RM4471(), "");
  EXPECT_TRUE(WaitFor([&] { return platform::FileExists(File(r, ".DAT", "Feeder")); }));
  // The file can be visible before all its bytes are written, so the content is waited for as
  // well.
  EXPECT_TRUE(WaitFor([&] { return testutil::ReadFile(File(r, ".DAT", "Feeder")) == r.dat; }));
  Stop_RM4471();
  // Checked after the stop, when no further pass can add a request: the record was asked for
  // exactly once.
  EXPECT_EQ(u.requests.load(), 1);
}

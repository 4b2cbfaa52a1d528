// The write path over a scripted line, without sockets: the frames of each kind of write, the
// once-more on a silent serial line, what a failed write is logged as, the slot freed whatever
// happened, and the protection unit's password before each command frame (masked).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/arrays_vars.h"
#include "polling/device_table.h"
#include "polling/polling_service.h"
#include "polling/polling_thread.h"
#include "tests/polling/fake_link.h"
#include "tests/polling/polling_fixture.h"
#include "tests/support/test_util.h"

using polltest::Bytes;
using polltest::FakeLink;
using polltest::TagSpec;
using Fault = polltest::FakeLink::Fault;

namespace {

// Device 1 of the table ("PLC", unit 1) with a register, a float and a coil tag, served by a
// polling thread that is not started and talks over a scripted line.
class WritePath : public ::testing::Test {
 protected:
  void SetUp() override {
    Application_path = dir.path();
    Application_exename = dir.path() + "/app";
    Start_opros = true;
    TModBus_dev& dev = polltest::AddDevice("PLC", 1, "127.0.0.1", 502, 1);
    polltest::AddGroup(dev, 4, 1, 4, {TagSpec{"u16", 1, 0}, TagSpec{"f32", 2, 5, 0, 0, 0, 2}});
    polltest::AddGroup(dev, 0, 1, 20, {TagSpec{"coil", 17}});
    for (const char* n : {"u16", "f32", "coil"}) polltest::AddTag(n, "PLC", n);
    Create_link_tx();
    Dev_polled[1] = true;
    th.Number_of_Thread = 1;
    polltest::ServeDevice(th, 1);
  }
  FakeLink& Line(bool serial) {
    auto link = std::make_unique<FakeLink>(th.pacer, false, serial);
    FakeLink& f = *link;
    th.SetLink(std::move(link));
    return f;
  }
  // The Modbus write request for the tag, then the thread's pending-write step.
  void Write(const std::string& tag, const std::string& value) {
    Nomer_dev_WRITE = 0;
    int i = 1;
    while (i <= kolTXT && Tx[i].perem != tag) ++i;
    Write_To_MB(i, value);
    ASSERT_EQ(Nomer_dev_WRITE.load(), 1) << tag << " = " << value;
    th.writes.CheckForWriete();
  }
  std::string ServiceLog() { return testutil::ReadFile(dir.file("log_service.txt")); }
  testutil::TempDir dir;
  TOpros_device th;
};

}  // namespace

TEST_F(WritePath, FramesOfEachWrite) {
  struct Case {
    const char* tag;
    const char* value;
    Bytes frame;
  } cases[] = {
      {"u16", "1000", {0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0xE8}},
      {"f32", "100", {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x42, 0xC8, 0x00, 0x00}},
      {"coil", "1", {0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}},
      {"coil", "0", {0x01, 0x05, 0x00, 0x10, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    FakeLink& line = Line(false);
    // The slave echoes the head of a write as its answer.
    const Bytes head(c.frame.begin(), c.frame.begin() + 6);
    line.Answer(c.frame, head);
    Write(c.tag, c.value);
    EXPECT_EQ(line.requests, std::vector<Bytes>{polltest::WithCrc(c.frame)}) << c.tag << " = " << c.value;
    EXPECT_EQ(line.setups, std::vector<int>{1}) << "the line is set for the written device";
    EXPECT_EQ(Nomer_dev_WRITE.load(), 0);
    EXPECT_FALSE(th.master.Alarm);
  }
  EXPECT_EQ(ServiceLog().find("не выполнена"), std::string::npos);
}

// A failed write: how often it went out, the reason logged, the slot freed, the line's failure
// flag left clear by a register write.
TEST_F(WritePath, FailedWrites) {
  const Bytes frame = {0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07};
  struct Case {
    const char* what;
    bool serial;
    bool ready;
    Bytes reply;
    Fault fault;
    size_t sent;
    std::string reason;
  } cases[] = {
      {"silent serial line", true, true, {}, Fault::kTimeout, 2, "нет ответа после повтора"},
      {"silent TCP line", false, true, {}, Fault::kTimeout, 1, "нет ответа"},
      {"error reply", false, true, {0x01, 0x90, 0x02}, Fault::kNone, 1, "ответ с ошибкой 144"},
      {"reply of another unit", false, true, {0x01, 0x10, 0x00, 0x00, 0x00, 0x01}, Fault::kWrongUnit, 1,
       "неверный ответ"},
      {"bad CRC on a serial line", true, true, {0x01, 0x10, 0x00, 0x00, 0x00, 0x01}, Fault::kBadCrc, 1,
       "неверный ответ"},
      {"line not ready", true, false, {}, Fault::kNone, 0, "линия не готова"},
  };
  Polling_timings().writeLogPeriodMs = 0;
  for (const Case& c : cases) {
    FakeLink& line = Line(c.serial);
    line.ready = c.ready;
    line.Answer(frame, c.reply, c.fault);
    const size_t logged = ServiceLog().size();
    Write("u16", "7");
    EXPECT_EQ(line.requests.size(), c.sent) << c.what;
    for (const Bytes& r : line.requests) EXPECT_EQ(r, polltest::WithCrc(frame)) << c.what;
    EXPECT_NE(ServiceLog().find("Запись Modbus не выполнена (тэг u16, устройство PLC, регистр 1): " + c.reason + "\n",
                                logged),
              std::string::npos)
        << c.what;
    EXPECT_EQ(Nomer_dev_WRITE.load(), 0) << c.what;
    EXPECT_FALSE(th.master.Alarm) << c.what;
  }
}

TEST_F(WritePath, CommandFramesOfAProtectionUnitEachAfterItsPassword) {
  TModBus_dev& unit = th.ModBus_dev_Thread[1];
  unit.Type_device = 5;
  unit.pwd_bzp = "4321";
  Tx[3].Data_for_On = "050010FF00;050011FF00";
  FakeLink& line = Line(true);
  const Bytes pwd = {0x01, 0x06, 0x02, 0xF8, 0x10, 0xE1};
  line.Answer(pwd, pwd);
  line.Answer({0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}, {0x01, 0x05, 0x00, 0x10, 0xFF, 0x00});
  line.Answer({0x01, 0x05, 0x00, 0x11, 0xFF, 0x00}, {0x01, 0x05, 0x00, 0x11, 0xFF, 0x00}, Fault::kTimeout);
  Write("coil", "1");
  EXPECT_EQ(line.requests, (std::vector<Bytes>{polltest::WithCrc(pwd),
                                               polltest::WithCrc({0x01, 0x05, 0x00, 0x10, 0xFF, 0x00}),
                                               polltest::WithCrc(pwd),
                                               polltest::WithCrc({0x01, 0x05, 0x00, 0x11, 0xFF, 0x00})}))
      << "command frames go once each, even on a serial line";
  EXPECT_EQ(line.masked, (std::vector<bool>{true, false, true, false})) << "the password is masked in the log";
  EXPECT_EQ(Nomer_dev_WRITE.load(), 0);
  EXPECT_NE(ServiceLog().find("(тэг coil, устройство PLC, регистр 17): кадры ТУ без ответа или с ошибкой"),
            std::string::npos);
}

// The daemon's binding of the server library: which file is loaded, the calls that build
// the address space (seen from inside a recording library), the server thread, the write
// callback into the core's write request, and the real library serving the tag table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/arrays_vars.h"
#include "core/hand_offs.h"
#include "core/login_guard.h"
#include "core/project_records.h"
#include "core/tag_lookup.h"
#include "opcua/server_binding.h"
#include "tests/opcua/node_runner.h"
#include "tests/opcua/opcua_host.h"
#include "tests/opcua/ua_test_client.h"
#include "tests/support/test_util.h"

using namespace opcuatest;

namespace {

class BindingTest : public ::testing::Test {
 protected:
  testutil::TempDir app;

  void SetUp() override {
    ResetArraysVars();
    ResetProjectRecords();
    Application_path = app.path();
    Application_exename = app.file("dedirar");
    Library_so_path = app.path();
    OPC_UA_use = true;
    Ua_server_push = {&Push_value_to_ua_server, &Push_quality_to_ua_server};  // as the daemon wires it
    ClearResidentFake();
  }

  // A function of the recording library once it is loaded (by the binding, under the name
  // of a server library); null before.
  static void* FakeSymbol(const char* name) {
    void* h = ::dlopen(DEDIRAR_OPCUA_FAKE_LIB, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return nullptr;
    void* fn = ::dlsym(h, name);
    ::dlclose(h);  // drops only the reference taken here
    return fn;
  }

  // The recording library stays resident once loaded (it has unique symbols); tests that
  // run in one process start from an empty log.
  static void ClearResidentFake() {
    if (auto fn = reinterpret_cast<void (*)()>(FakeSymbol("fake_clear"))) fn();
  }

  void TearDown() override {
    if (Stop_OPC_UA_server() || !OPCUAThread) Unload_OPC_UA_server_library();
  }

  void LinkLibrary(const std::string& target, const char* name) {
    std::filesystem::create_symlink(target, app.file(name));
  }
  void LinkFake(const char* name) { LinkLibrary(DEDIRAR_OPCUA_FAKE_LIB, name); }

  void AddTag(int i, const std::string& name, bool discrete, uint8_t slot = 1) {
    Tx[i].perem = name;
    Tx[i].diskr_perem = discrete;
    Tx[i].slot = slot;
    kolTXT = std::max(kolTXT, i);
  }

  // The recording library's log, once it holds `until`.
  std::string FakeLog(const std::string& until = "") {
    auto fn = reinterpret_cast<const char* (*)()>(FakeSymbol("fake_log"));
    if (!fn) return "";
    if (!until.empty()) testutil::WaitFor([&] { return std::string(fn()).find(until) != std::string::npos; });
    return fn();
  }
  void FakeClear() { ClearResidentFake(); }
};

std::string Hex(const std::string& s) { return ua::ToHex(s); }

}  // namespace

TEST_F(BindingTest, LoadsTheFileOfTheLoginMode) {
  LinkFake("libopcua.so");
  OPC_UA_by_pwd = true;
  ASSERT_TRUE(Load_UA_serv_Lib(Library_so_path));
  EXPECT_NE(DLL_UAServ_H, 0u);
  EXPECT_TRUE(DLL_add && UA_ServerNetworkLayerTCP_dll && setrunning_bool && getrunning_bool && add_new_group &&
              Add_new_perem && Add_All_perem_to_serv && Set_new_val_to_perem && get_int32_valwrite_by_index &&
              get_double_valwrite_by_index && get_bool_valwrite_by_index && Set_new_quality_to_perem &&
              create_din_arrays);
  Unload_OPC_UA_server_library();
  EXPECT_EQ(DLL_UAServ_H, 0u);
  EXPECT_EQ(Set_new_val_to_perem, nullptr);
  EXPECT_EQ(create_din_arrays, nullptr);

  // Anonymous mode wants libopcua3.so, which is not there.
  OPC_UA_by_pwd = false;
  EXPECT_FALSE(Load_UA_serv_Lib(Library_so_path));
  EXPECT_FALSE(OPC_UA_use);
  EXPECT_EQ(DLL_UAServ_H, 0u);
}

TEST_F(BindingTest, MissingLibraryLeavesTheServerUnused) {
  AddTag(1, "A", false);
  create_groups_vars(0);
  EXPECT_FALSE(OPC_UA_use);
  EXPECT_EQ(OPCUAThread, nullptr);
  EXPECT_EQ(Set_new_val_to_perem, nullptr);
  EXPECT_EQ(Set_new_quality_to_perem, nullptr);
  EXPECT_FALSE(Stop_OPC_UA_server());
}

TEST_F(BindingTest, AddressSpaceCallsCarryNamesTypesAccessAndCredentials) {
  LinkFake("libopcua.so");
  OPC_UA_by_pwd = true;
  OPC_UA_writable = false;
  OPC_UA_Port = 4841;
  OPC_UA_username = "ab";
  OPC_UA_password = "secret";
  AddTag(1, std::string(120, 'a'), false);
  AddTag(2, "\xD0\x90", true);            // U+0410 reaches the library as the byte 0x10
  AddTag(3, "T\xF0\x9F\x98\x80", false);  // outside the BMP: two UTF-16 units
  AddTag(4, "x", true);
  Tx[1].Text = "12.5";
  Tx[2].Text = "1";
  Tx[4].Text = "??";
  create_groups_vars(0);
  const std::string log = FakeLog("run ");
  const std::string expected =
      "arrays 7 3\n"
      "group len=9 id=80000 high=100 bytes=" + Hex("varevazad") + "\n"
      "var len=99 idx=1 type=10 group=80000 r=1 w=0 high=100 bytes=" + Hex(std::string(99, 'a')) + "\n"
      "val type=10 idx=1 b=0 d=12.5 q=0 ts=0,0\n"
      "var len=1 idx=2 type=0 group=80000 r=1 w=0 high=100 bytes=10\n"
      "val type=0 idx=2 b=1 d=1 q=0 ts=0,0\n"
      "var len=3 idx=3 type=10 group=80000 r=1 w=0 high=100 bytes=543d00\n"
      "quality idx=3 q=0x80000000 ts=0,0\n"
      "var len=1 idx=4 type=0 group=80000 r=1 w=0 high=100 bytes=78\n"
      "quality idx=4 q=0x80000000 ts=0,0\n"
      "run port=4841 pwd=1 lu=2 lp=6 cb=1 high=100 bytes=" + Hex("absecret") + "\n";
  EXPECT_EQ(log, expected);
  EXPECT_EQ(UaTextBytes(std::string(120, 'a')).size(), 99u);

  // Stop: asked whether it runs, told to stop, joined; then the library may go.
  FakeClear();
  EXPECT_TRUE(Stop_OPC_UA_server());
  EXPECT_EQ(FakeLog(), "getrunning 1\nsetrunning 0\n");
  EXPECT_EQ(OPCUAThread, nullptr);
  Unload_OPC_UA_server_library();
  EXPECT_EQ(DLL_UAServ_H, 0u);
}

TEST_F(BindingTest, EmptyTagTableStillRunsTheServerWritableWhenAsked) {
  LinkFake("libopcua3.so");
  OPC_UA_writable = true;
  OPC_UA_Port = 4842;
  create_groups_vars(0);
  EXPECT_EQ(FakeLog("run "),
            "arrays 3 3\ngroup len=9 id=80000 high=100 bytes=" + Hex("varevazad") +
                "\nrun port=4842 pwd=0 lu=0 lp=0 cb=1 high=100 bytes=\n");
  ASSERT_TRUE(Stop_OPC_UA_server());
  Unload_OPC_UA_server_library();

  ResetArraysVars();
  Library_so_path = Application_path = app.path();
  ClearResidentFake();
  OPC_UA_use = true;
  AddTag(1, "w", false);
  create_groups_vars(0);
  EXPECT_NE(FakeLog("run ").find("var len=1 idx=1 type=10 group=80000 r=1 w=1 high=100 bytes=77\n"),
            std::string::npos);
}

TEST_F(BindingTest, CredentialsTooLongForTheBufferStartNoLoginServer) {
  LinkFake("libopcua.so");
  OPC_UA_by_pwd = true;
  OPC_UA_username = std::string(60, 'u');
  OPC_UA_password = std::string(60, 'P');
  create_groups_vars(0);
  ASSERT_TRUE(testutil::WaitFor([] { return OPCUAThread && !OPCUAThread->Running(); }));
  EXPECT_EQ(FakeLog().find("run "), std::string::npos);
  const std::string serviceLog = testutil::ReadFile(app.file("log_service.txt"));
  EXPECT_NE(serviceLog.find("OPC UA"), std::string::npos);
  EXPECT_EQ(serviceLog.find(std::string(10, 'P')), std::string::npos);  // never the password
  EXPECT_TRUE(Stop_OPC_UA_server());
}

TEST_F(BindingTest, LoginTextsAreCheckedNotCutOrFolded) {
  // A cut or folded password would let another text log in: no log-in server instead, and a
  // line naming the setting (never its value).
  struct Case {
    std::string user, password, log;
  } cases[] = {
      {"op", std::string(100, 'P'), "OPC_UA_password длиннее 99 байт"},
      {"op", "Пароль", "OPC_UA_password содержит знак вне Latin-1"},
      {"Оператор", "secret", "OPC_UA_username содержит знак вне Latin-1"},
  };
  struct Text {
    std::string in, out;
    bool ok;
  } texts[] = {
      {"caf\xC3\xA9", "caf\xE9", true},  // a Latin-1 letter is one byte
      {std::string(99, 'p'), std::string(99, 'p'), true},
      {std::string(100, 'p'), "", false},
      {"\xD0\x9F", "", false},
  };
  for (const Text& t : texts) {
    std::string out, why;
    EXPECT_EQ(UaLoginTextBytes(t.in, out, why), t.ok) << t.in;
    EXPECT_EQ(out, t.out);
  }
  for (const Case& c : cases) {
    ::unlink(app.file("log_service.txt").c_str());
    LinkFake("libopcua.so");
    OPC_UA_by_pwd = true;
    OPC_UA_username = c.user;
    OPC_UA_password = c.password;
    create_groups_vars(0);
    ASSERT_TRUE(testutil::WaitFor([] { return OPCUAThread && !OPCUAThread->Running(); }));
    EXPECT_EQ(FakeLog().find("run "), std::string::npos);
    const std::string serviceLog = testutil::ReadFile(app.file("log_service.txt"));
    EXPECT_NE(serviceLog.find(c.log), std::string::npos) << serviceLog;
    EXPECT_EQ(serviceLog.find(c.password), std::string::npos);
    EXPECT_TRUE(Stop_OPC_UA_server());
    Unload_OPC_UA_server_library();
    ::unlink(app.file("libopcua.so").c_str());
    ClearResidentFake();
  }
}

TEST_F(BindingTest, WriteCallbackReadsThreeValuesAndRequestsTheWrite) {
  LinkFake("libopcua3.so");
  AddTag(1, "A", false);
  AddTag(2, "D", true);
  AddTag(3, "A", false);      // same name: writes reach the first tag of that name
  AddTag(4, "K", false, 14);  // a write request changes nothing for this kind
  Rebuild_tag_index();
  ASSERT_TRUE(Load_UA_serv_Lib(Library_so_path));
  auto setWritten = reinterpret_cast<void (*)(int32_t, double, bool)>(FakeSymbol("fake_set_written"));
  ASSERT_NE(setWritten, nullptr);
  struct Case {
    int index;
    int32_t i;
    double d;
    bool b;
    int tag;  // 0: no tag changes
    std::string text;
  };
  const Case cases[] = {
      {1, 3, 3.75, true, 1, "3.75"}, {1, 0, 1e-7, true, 1, "1E-7"}, {1, -2, -2, true, 1, "-2"},
      {2, 0, 0, true, 2, "1"},       {2, 1, 1, false, 2, "0"},      {3, 9, 9, true, 1, "9"},
      {4, 5, 5, true, 0, ""},        {0, 1, 1, true, 0, ""},        {5, 1, 1, true, 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.index);
    for (int t = 1; t <= 4; ++t) Tx[t].Text = "old";
    setWritten(k.i, k.d, k.b);
    FakeClear();
    Proc_write_callb(k.index);
    const std::string n = std::to_string(k.index);
    EXPECT_EQ(FakeLog().rfind("get_int32 " + n + "\nget_double " + n + "\nget_bool " + n + "\n", 0), 0u);
    for (int t = 1; t <= 4; ++t) EXPECT_EQ(Tx[t].Text.get(), t == k.tag ? k.text : "old") << "tag " << t;
  }
  // An internal tag's new value goes back to the library through the change pipeline.
  setWritten(0, 12.5, true);
  FakeClear();
  Proc_write_callb(1);
  EXPECT_NE(FakeLog().find("val type=10 idx=1 b=0 d=12.5 q=0 ts=0,0"), std::string::npos) << FakeLog();
}

TEST_F(BindingTest, RealLibraryServesTheTagTableAndTakesWrites) {
  LinkLibrary(LibraryDir() + "/libopcua3.so", "libopcua3.so");
  OPC_UA_writable = true;
  OPC_UA_Port = FreePort();
  AddTag(1, "Pressure", false);
  AddTag(2, "Pump\xC3\xA9", true);  // é: one byte 0xE9, read back as Latin-1
  Tx[1].Text = "1";
  Tx[2].Text = "0";
  Rebuild_tag_index();
  create_groups_vars(0);
  ASSERT_NE(OPCUAThread, nullptr);
  // The variables start with the tags' texts.
  auto readBack = [](UaTestClient& cl, uint32_t i) {
    ua::ReadRequest rr;
    rr.nodesToRead = {ua::ReadValueId{ua::NodeId(1, i), ua::attr::Value, "", {}}};
    ua::ReadResponse resp;
    return cl.Call(ua::msg::ReadRequest, rr, resp) ? resp.results.at(0) : ua::DataValue();
  };
  ASSERT_TRUE(testutil::WaitFor([] { return PortOpen(OPC_UA_Port); }));
  EXPECT_TRUE(getrunning_bool(true));

  UaTestClient c;
  ASSERT_TRUE(c.Connect(OPC_UA_Port));
  ASSERT_TRUE(c.Hello());
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.CreateSession());
  ASSERT_EQ(c.ActivateAnonymous(), ua::status::Good);
  EXPECT_EQ(readBack(c, 1).value.reals, std::vector<double>{1});
  EXPECT_EQ(readBack(c, 2).value.ints, std::vector<int64_t>{0});
  ua::BrowseRequest br;
  ua::BrowseDescription d;
  d.nodeId = ua::NodeId(1, 80000);
  d.referenceTypeId = ua::NodeId(0, ua::id::Organizes);
  br.nodesToBrowse = {d};
  ua::BrowseResponse bresp;
  ASSERT_TRUE(c.Call(ua::msg::BrowseRequest, br, bresp));
  ASSERT_EQ(bresp.results[0].references.size(), 2u);
  EXPECT_EQ(bresp.results[0].references[0].browseName.name, "Pressure");
  EXPECT_EQ(bresp.results[0].references[1].browseName.name, "Pump\xC3\xA9");

  ua::WriteRequest wr;
  ua::WriteValue wv;
  wv.nodeId = ua::NodeId(1, 1);
  wv.attributeId = ua::attr::Value;
  wv.value = ua::DataValue::Of(ua::Variant::Double(2.5));
  ua::WriteValue wb = wv;
  wb.nodeId = ua::NodeId(1, 2);
  wb.value = ua::DataValue::Of(ua::Variant::Boolean(true));
  wr.nodesToWrite = {wv, wb};
  ua::WriteResponse wresp;
  ASSERT_TRUE(c.Call(ua::msg::WriteRequest, wr, wresp));
  EXPECT_EQ(wresp.results, (std::vector<ua::StatusCode>{ua::status::Good, ua::status::Good}));
  EXPECT_EQ(Tx[1].Text.get(), "2.5");
  EXPECT_EQ(Tx[2].Text.get(), "1");

  // The change pipeline pushed the new values back before the write was answered.
  ua::ReadRequest rr;
  rr.nodesToRead = {ua::ReadValueId{ua::NodeId(1, 1), ua::attr::Value, "", {}},
                    ua::ReadValueId{ua::NodeId(1, 2), ua::attr::Value, "", {}}};
  ua::ReadResponse rresp;
  ASSERT_TRUE(c.Call(ua::msg::ReadRequest, rr, rresp));
  EXPECT_EQ(rresp.results[0].value.reals, std::vector<double>{2.5});
  EXPECT_EQ(rresp.results[1].value.ints, std::vector<int64_t>{1});

  EXPECT_TRUE(Stop_OPC_UA_server());
  EXPECT_FALSE(PortOpen(OPC_UA_Port));
  Unload_OPC_UA_server_library();
  EXPECT_EQ(DLL_UAServ_H, 0u);
}

TEST_F(BindingTest, FailedLoginsReachTheServiceLogOnceAMinutePerAddress) {
  LinkFake("libopcua.so");
  OPC_UA_by_pwd = true;
  ASSERT_TRUE(Load_UA_serv_Lib(Library_so_path));
  auto audit = reinterpret_cast<bool (*)(const char*, const char*, int32_t, int32_t)>(FakeSymbol("fake_audit"));
  ASSERT_NE(audit, nullptr);
  ASSERT_TRUE(audit("127.0.0.2", "op\r\n01.01.2026 00:00:00 Сервис остановлен", 1, 0));  // handed over on load
  for (int k = 2; k <= 10; ++k) audit("127.0.0.2", "op", k, 0);
  audit("127.0.0.2", "op", 10, 60);
  audit("127.0.0.3", std::string(300, 'u').c_str(), 1, 0);
  const std::string log = testutil::ReadFile(app.file("log_service.txt"));
  // Each line stays one line: the peer's user name escaped and cut.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("OPC UA: неудачный вход с адреса 127.0.0.2, пользователь \"op\\r\\n01.01.2026 00:00:00 Сервис "
                     "остановлен\" (за минуту: 1)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("OPC UA: адрес 127.0.0.2 отклоняется 60 с после 10 неудачных входов за минуту\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("пользователь \"" + std::string(200, 'u') + "…(обрезано)\" (за минуту: 1)"), std::string::npos)
      << log;
  Unload_OPC_UA_server_library();
}

// The library asks the process's pacer when a failed log-in may be answered (the web servers'
// failures count against it too): at once while few failed, then in turns, then refused
// (negative: the channel closes after that long). Connections it closed for newcomers reach
// the service log.
TEST_F(BindingTest, FailedLoginsTakeTheirTurnFromTheProcessPacer) {
  TLoginPacer::TParams p;
  p.FreePerMinute = 3;
  p.AnswersPerSecond = 5;
  p.MaxWait = std::chrono::milliseconds(1000);
  Login_pacer().SetParams(p);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Proc_login_pace("127.0.0.2"), 0) << k;
  EXPECT_EQ(Proc_login_pace("127.0.0.3"), 0);  // the first turn is now
  const int32_t second = Proc_login_pace("127.0.0.4");
  EXPECT_GT(second, 0);
  EXPECT_LE(second, 200);
  int32_t refused = 0;
  for (int k = 0; k < 10 && refused >= 0; ++k) refused = Proc_login_pace("127.0.0.5");
  EXPECT_LT(refused, 0);
  EXPECT_GE(refused, -1000);
  Proc_shed_report(5, 2);
  const std::string log = testutil::ReadFile(app.file("log_service.txt"));
  EXPECT_NE(log.find("Подбор паролей с многих адресов: неудачных входов за минуту со всех адресов: 4;"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(последний: OPC UA)"), std::string::npos) << log;
  EXPECT_NE(log.find("OPC UA: таблица соединений полна, закрыто ожидавших соединений: 5, адресов: 2"),
            std::string::npos)
      << log;
}

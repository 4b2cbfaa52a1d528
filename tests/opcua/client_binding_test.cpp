// The daemon's binding of the client library, seen from inside a recording library: the file
// loaded, kind-124 tags bound to their connections, the buffers and numbers of each call, the
// client thread's turns (values into tags, the type cache, "??" on a loss, delete and
// reconnect), the stop, the lost and back lines, and writes with their three readings.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/arrays_vars.h"
#include "core/engine.h"
#include "core/hand_offs.h"
#include "core/project_records.h"
#include "opcua/client_threads.h"
#include "opcua/opcua_service.h"
#include "platform/file_io.h"
#include "tests/support/test_util.h"

namespace {

class ClientBindingTest : public ::testing::Test {
 protected:
  testutil::TempDir app;
  const char* fake = DEDIRAR_OPCUA_FAKE_CLIENT_LIB;

  void SetUp() override {
    ResetArraysVars();
    ResetProjectRecords();
    Application_path = app.path();
    Application_exename = app.file("varevazad");
    Engine_sinks.write_ua_cli = &Write_To_OPC_UA_cli;  // as the daemon wires it
    Ua_client_timings = TUaClientTimings{0, 0, 20, 10, 0, 0, 60000};
    OPCUA_clienst_drivers.assign(3, TOPCUA_clienst_drivers{});
  }
  void TearDown() override {
    Stop_UA_clients("");
    if (held_) ::dlclose(held_);
  }

  // The recording library as the application directory's client library; loaded here too, so
  // its controls work before the binding loads it and its log outlives the binding's unload.
  void UseFake(const char* path) {
    fake = path;
    std::filesystem::create_symlink(path, app.file("libopcuacli4.so"));
    held_ = ::dlopen(path, RTLD_LAZY);
  }
  void Connection(const std::string& name, const std::string& url = "opc.tcp://127.0.0.1:4840",
                  const std::string& user = "", const std::string& pwd = "", bool byPwd = false) {
    TOPCUA_clienst_drivers d;
    d.Name = name;
    d.ConnectionString1 = url;
    d.user1 = user;
    d.pwd1 = pwd;
    d.IS_PWD = byPwd;
    OPCUA_clienst_drivers.insert(OPCUA_clienst_drivers.end() - 2, d);
    Kol_UA_Clients = Kol_UA_Clients + 1;
  }
  void Tag(int i, const std::string& name, const std::string& connection, const std::string& topic,
           const std::string& path = "", uint8_t slot = 124) {
    Tx[i].perem = name;
    Tx[i].slot = slot;
    Tx[i].AppName = connection;
    Tx[i].TopicName = topic;
    Tx[i].Path = path;
    Tx[i].Text = "init";
    kolTXT = std::max(kolTXT, i);
  }
  TUA_tag_th& Bound(int c, int k) { return *OPCUA_clienst_drivers[c].UA_tags_th[k]; }

  // A function of the recording library once the binding has loaded it.
  void* Fake(const char* name) {
    void* h = ::dlopen(fake, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return nullptr;
    void* fn = ::dlsym(h, name);
    ::dlclose(h);
    return fn;
  }
  std::string Log() {
    auto fn = reinterpret_cast<const char* (*)()>(Fake("fake_cli_log"));
    return fn ? fn() : "";
  }
  bool LogHas(const std::string& line) {
    return testutil::WaitFor([&] { return Log().find(line + "\n") != std::string::npos; });
  }
  void Set(int32_t connect, int32_t state, int32_t delayMs = 0) {
    reinterpret_cast<void (*)(int32_t, int32_t, int32_t)>(Fake("fake_cli_set"))(connect, state, delayMs);
  }
  void Value(int32_t c, int32_t k, int32_t type, int32_t status, bool b, int32_t i, double d) {
    reinterpret_cast<void (*)(int32_t, int32_t, int32_t, int32_t, bool, int32_t, double)>(Fake("fake_cli_tag"))(
        c, k, type, status, b, i, d);
  }
  bool TextIs(int i, const std::string& want) {
    return testutil::WaitFor([&] { return Tx[i].Text == want; });
  }
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
  static std::string Hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : s) {
      out.push_back(digits[ch >> 4]);
      out.push_back(digits[ch & 15]);
    }
    return out;
  }
  std::string ServiceLog() { return testutil::ReadFile(app.file("log_service.txt")); }

 private:
  void* held_ = nullptr;
};

}  // namespace

TEST_F(ClientBindingTest, LoadsTheLibraryFromTheApplicationDirectory) {
  EXPECT_FALSE(Load_UA_client_Lib(platform::ExtractFilePath(Application_exename)));
  EXPECT_FALSE(Is_load_OPCUA_cli);
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_NOPUBLISH_LIB);
  // The directory part ends with "/", and one more goes before the name.
  ASSERT_TRUE(Load_UA_client_Lib(app.path() + "/"));
  EXPECT_TRUE(Is_load_OPCUA_cli);
  EXPECT_NE(DLL_H_cli, 0u);
  EXPECT_NE(create_new_client_dll, nullptr);
  EXPECT_NE(UA_free_client_dll, nullptr);
  EXPECT_EQ(Subscriptions_manuallySendPublishRequest_dll, nullptr) << "a name the library lacks stays unset";
  Unload_UA_client_Lib();
  EXPECT_EQ(create_new_client_dll, nullptr);
  EXPECT_FALSE(Is_load_OPCUA_cli);
}

TEST_F(ClientBindingTest, BindsKind124TagsToTheirConnectionsByName) {
  Connection("A");
  Connection("B");
  Connection("D");
  Connection("D");
  Tag(1, "x", "A", "n=2258");
  Tag(2, "y", "B", "N=2258", "3");
  Tag(3, "z", "A", "ns=2;i=2258", "x");
  Tag(4, "w", "A", "n=1", "", 1);  // not kind 124
  Tag(5, "d", "D", "n=abc");
  Tag(6, "o", "Nowhere", "n=1");
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_LIB);
  Set(1, 0);
  Prepare_OPC_UA_Tags();
  EXPECT_EQ(OPCUA_clienst_drivers[1].Kol_tags, 2);
  EXPECT_EQ(OPCUA_clienst_drivers[2].Kol_tags, 1);
  EXPECT_EQ(OPCUA_clienst_drivers[3].Kol_tags, 1);
  EXPECT_EQ(OPCUA_clienst_drivers[4].Kol_tags, 1);
  EXPECT_EQ(Bound(1, 1).nom_tx_t, 1);
  EXPECT_EQ(Bound(1, 2).nom_tx_t, 3);
  EXPECT_EQ(Bound(1, 1).UA_NODEIDTYPE, 1);
  EXPECT_EQ(Bound(1, 1).nodeId_numeric, 2258);
  EXPECT_EQ(Bound(1, 1).namespaceIndex, 1);
  EXPECT_EQ(Bound(2, 1).UA_NODEIDTYPE, 0);
  EXPECT_EQ(Bound(2, 1).nodeId_identifier_string, "N=2258");
  EXPECT_EQ(Bound(2, 1).namespaceIndex, 3);
  EXPECT_EQ(Bound(1, 2).nodeId_identifier_string, "ns=2;i=2258");
  EXPECT_EQ(Bound(1, 2).namespaceIndex, 1) << "a Path that is no integer";
  EXPECT_EQ(Bound(3, 1).nodeId_numeric, 0) << "n= and no integer";
  EXPECT_EQ(Bound(1, 1).nameperem_tx_t, "x");
  for (int i : {1, 2, 3, 5}) EXPECT_TRUE(Tx[i].Text == "??") << i;
  EXPECT_TRUE(Tx[4].Text == "init");
  EXPECT_TRUE(Tx[6].Text == "init");
  EXPECT_EQ(Tx[1].Nomer_cli_OPC_UA, 1);
  EXPECT_EQ(Tx[3].Nomer_tag_OPC_UA, 2);
  EXPECT_EQ(Tx[5].Nomer_cli_OPC_UA, 4) << "the last connection of that name";
  EXPECT_EQ(Tx[6].Nomer_cli_OPC_UA, 0);
  // Numbered from 0 in the library: connection 1 is client 0, its tag 2 is tag 1.
  EXPECT_TRUE(LogHas("create_din_arrays_cli 4"));
  EXPECT_TRUE(LogHas("create_din_array_tag 0 2"));
  EXPECT_TRUE(LogHas("add_tag 0 0 1 1 2258 0 350 "));
  EXPECT_TRUE(LogHas("add_tag 0 1 1 0 0 11 350 " + Hex("ns=2;i=2258")));
  EXPECT_TRUE(LogHas("add_tag 1 0 3 0 0 6 350 " + Hex("N=2258")));
  EXPECT_TRUE(LogHas("add_tag 2 0 1 1 0 0 350 "));
  EXPECT_TRUE(LogHas("add_tag 3 0 1 1 0 0 350 "));
}

TEST_F(ClientBindingTest, PacksLoginAndAddressIntoOneBuffer) {
  const std::string url = "opc.tcp://10.1.2.3:4840/abcdef";  // 30 characters
  ASSERT_EQ(url.size(), 30u);
  Connection("P", url, "user", "pass5", true);
  Connection("Q", url, "user", "pass5", false);
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_LIB);
  Set(1, 0);
  Prepare_OPC_UA_Tags();
  EXPECT_TRUE(LogHas("create_new_client 1 0 250 4 5 30 1 0 350 " + Hex("user" "pass5" + url)));
  // Without the login flag the texts still travel, with their lengths.
  EXPECT_TRUE(LogHas("create_new_client 0 1 250 4 5 30 1 0 350 " + Hex("user" "pass5" + url)));
  EXPECT_TRUE(LogHas("create_din_array_tag 1 0")) << "a connection without tags still connects";
}

TEST_F(ClientBindingTest, ChangedValuesBecomeTagTextsAndALossMakesThemAllUnknown) {
  Connection("C");
  Tag(1, "b", "C", "n=1");
  Tag(2, "i", "C", "n=2");
  Tag(3, "d", "C", "n=3");
  Tag(4, "bad", "C", "n=4");
  Tag(5, "s", "C", "n=5");
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_LIB);
  Set(0, 0);
  Prepare_OPC_UA_Tags();
  ASSERT_TRUE(LogHas("publish 0"));
  Value(0, 0, 0, 0, true, 0, 0);
  Value(0, 1, 5, 0, false, -5, 0);
  Value(0, 2, 10, 0, false, 0, 0.1);
  Value(0, 3, 10, static_cast<int32_t>(0x80000000u), false, 0, 2.5);
  Value(0, 4, 11, 0, false, 0, 0);
  EXPECT_TRUE(TextIs(1, "1"));
  EXPECT_TRUE(TextIs(2, "-5"));
  EXPECT_TRUE(TextIs(3, "0.1"));
  EXPECT_TRUE(TextIs(4, "??"));
  ASSERT_TRUE(LogHas("type 0 4"));
  EXPECT_TRUE(Tx[5].Text == "??") << "a String tag is never updated";
  // The type is read once per connection.
  Value(0, 2, 10, 0, false, 0, 7.25);
  EXPECT_TRUE(TextIs(3, "7.25"));
  EXPECT_EQ(Count(Log(), "type 0 2\n"), 1u);
  // Lost: every tag "??", the client deleted, connected again, types read again.
  Set(0, 2);
  ASSERT_TRUE(LogHas("delete_server 0"));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(TextIs(i, "??")) << i;
  Set(0, 0);
  testutil::WaitFor([&] { return Count(Log(), "create_new_client 0 0") >= 2; });
  Value(0, 2, 10, 0, false, 0, 3);
  EXPECT_TRUE(TextIs(3, "3"));
  EXPECT_EQ(Count(Log(), "type 0 2\n"), 2u);
}

TEST_F(ClientBindingTest, ALibraryWithoutThePublishCallLosesTheConnectionEveryTurn) {
  Connection("C");
  Tag(1, "t", "C", "n=1");
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_NOPUBLISH_LIB);
  Set(0, 0);
  Prepare_OPC_UA_Tags();
  EXPECT_TRUE(testutil::WaitFor([&] { return Count(Log(), "delete_server 0") >= 2; }));
  EXPECT_GE(Count(Log(), "create_new_client 0 0"), 2u);
}

TEST_F(ClientBindingTest, NoConnectionStillLoadsTheLibraryAndTheStopClearsTheCount) {
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_LIB);
  Prepare_OPC_UA_Tags();
  EXPECT_TRUE(OPCUA_cli_is_start);
  EXPECT_TRUE(LogHas("create_din_arrays_cli 0"));
  EXPECT_FALSE(opc_ua_cli_th[1]);
  Stop_UA_clients("");
  EXPECT_FALSE(OPCUA_cli_is_start);
  EXPECT_EQ(Kol_UA_Clients, 0);
  EXPECT_FALSE(Is_load_OPCUA_cli);
}

TEST_F(ClientBindingTest, WithoutTheLibraryNothingStartsAndTheStopStillClearsTheCount) {
  Connection("C");
  Tag(1, "t", "C", "n=1");
  Prepare_OPC_UA_Tags();
  EXPECT_TRUE(Tx[1].Text == "??");
  EXPECT_FALSE(OPCUA_cli_is_start);
  EXPECT_FALSE(opc_ua_cli_th[1]);
  SetNewValueToPerem("t", "1");  // ignored
  Stop_UA_clients("");
  EXPECT_EQ(Kol_UA_Clients, 0);
}

TEST_F(ClientBindingTest, TheStopEndsTheThreadsBeforeDeletingSubscriptionsAndSessions) {
  Connection("A");
  Connection("B");
  Tag(1, "a", "A", "n=1");
  Tag(2, "b", "B", "n=1");
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_LIB);
  Set(0, 0);
  Prepare_OPC_UA_Tags();
  ASSERT_TRUE(LogHas("publish 0"));
  ASSERT_TRUE(LogHas("publish 1"));
  Stop_UA_clients("");
  const std::string all = Log();
  const size_t lastPublish = all.rfind("publish ");
  EXPECT_LT(lastPublish, all.find("delete_subscription 0"));
  EXPECT_LT(all.find("delete_subscription 0"), all.find("delete_subscription 1"));
  EXPECT_LT(all.find("delete_subscription 1"), all.rfind("delete_server 1"));
  EXPECT_EQ(Kol_UA_Clients, 0);
  EXPECT_EQ(Subscriptions_manuallySendPublishRequest_dll, nullptr);
  EXPECT_FALSE(opc_ua_cli_th[1]);
}

TEST_F(ClientBindingTest, TheLostLineComesOnceAMinuteAndTheBackLineAfterIt) {
  Ua_client_timings.lostLineEvery = 400;
  Connection("C", "opc.tcp://user:secret@10.0.0.5:4840");
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_LIB);
  Set(1, 0);
  Prepare_OPC_UA_Tags();
  const std::string who = "OPC UA клиент C (opc.tcp://10.0.0.5:4840)";
  ASSERT_TRUE(testutil::WaitFor([&] { return ServiceLog().find(who + ": нет связи (сервер недоступен)") != std::string::npos; }));
  Set(0, 0);
  ASSERT_TRUE(testutil::WaitFor([&] { return ServiceLog().find(who + ": связь восстановлена") != std::string::npos; }));
  Set(0, 2);  // lost again at once: its line waits for the interval
  ASSERT_TRUE(LogHas("delete_server 0"));
  EXPECT_EQ(Count(ServiceLog(), who + ": нет связи"), 1u);
  EXPECT_TRUE(testutil::WaitFor([&] { return Count(ServiceLog(), who + ": нет связи (") == 2; }));
  EXPECT_EQ(ServiceLog().find("secret"), std::string::npos);
}

TEST_F(ClientBindingTest, WritesCarryTheValueAsNumberWholeNumberAndBoolean) {
  Connection("C");
  Connection("D");
  Connection("D");
  Tag(1, "flag", "C", "n=1");
  Tag(2, "level", "C", "n=2");
  Tag(3, "count", "C", "n=3");
  Tag(4, "fresh", "C", "n=4");
  Tag(5, "twice", "D", "n=5");
  Tag(6, "loose", "Nowhere", "n=6");
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_LIB);
  Set(0, 0);
  Prepare_OPC_UA_Tags();
  // Connected: a write waits for the client's turn and is then handed over.
  ASSERT_TRUE(LogHas("publish 0"));
  ASSERT_TRUE(LogHas("publish 2"));
  {
    std::lock_guard<std::mutex> lk(Ua_cli_lock(1));
    Bound(1, 1).UA_TYPE_t = 0;
    Bound(1, 2).UA_TYPE_t = 10;
    Bound(1, 3).UA_TYPE_t = 5;
  }
  const struct {
    const char* tag;
    const char* value;
    const char* call;
  } cases[] = {
      {"flag", "True", "write 0 0 0 1 1 true"},
      {"flag", "False", "write 0 0 0 0 0 false"},
      {"level", "21.7", "write 0 1 10 21.699999999999999 21 false"},
      {"level", "2", "write 0 1 10 2 2 false"},
      {"level", "1.9", "write 0 1 10 1.8999999999999999 1 true"},
      {"level", "-1", "write 0 1 10 -1 -1 false"},
      {"level", "-1.5", "write 0 1 10 -1.5 -1 false"},
      {"level", "1e3", "write 0 1 10 1000 1000 false"},
      {"count", "-2147483648", "write 0 2 5 -2147483648 -2147483648 false"},
      {"fresh", "5", "write 0 3 0 5 5 false"},  // the type is not known yet
      {"twice", "1", "write 2 0 0 1 1 true"},   // the connection the tag names: the last one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.value);
    SetNewValueToPerem(c.tag, c.value);
    const std::string log = Log();
    EXPECT_NE(log.find(std::string(c.call) + "\n"), std::string::npos) << log;
  }
  const size_t writes = Count(Log(), "write ");
  for (const char* v : {"??", "???", "", "abc", "2147483648", "2147483648", "-2147483649"})
    SetNewValueToPerem("count", v);
  SetNewValueToPerem("loose", "1");
  EXPECT_EQ(Count(Log(), "write "), writes) << "nothing of these reached the library";
  EXPECT_TRUE(Tx[3].Text == "??") << "a write leaves the text to the server's report";
  const std::string svc = ServiceLog();
  EXPECT_EQ(Count(svc, "Ошибка SetNewValueToPerem "), 2u) << svc;
  EXPECT_NE(svc.find("Ошибка SetNewValueToPerem значение \"abc\" не число"), std::string::npos) << svc;
  EXPECT_NE(svc.find("OPC UA клиент C: значение 2147483648 тэга count вне диапазона Int32, запись не выполнена"),
            std::string::npos)
      << svc;
  EXPECT_EQ(Count(svc, "вне диапазона Int32"), 1u) << "repeated refusals of one tag: one line a minute";
  // After the stop nothing reaches the library.
  Stop_UA_clients("");
  SetNewValueToPerem("level", "3");
  EXPECT_EQ(write_tag_dll, nullptr);
}

TEST_F(ClientBindingTest, ACommandDoesNotWaitForAConnectInProgress) {
  Connection("C");
  Tag(1, "t", "C", "n=1");
  UseFake(DEDIRAR_OPCUA_FAKE_CLIENT_LIB);
  Set(1, 0, 3000);  // a connect that takes three seconds and fails
  Prepare_OPC_UA_Tags();
  ASSERT_TRUE(testutil::WaitFor([&] { return Log().find("create_new_client 0 0") != std::string::npos; }));
  SetNewValueToPerem("t", "1");
  const std::string log = Log();
  EXPECT_EQ(log.find("create_new_client done"), std::string::npos) << "the command waited for the connect";
  EXPECT_EQ(log.find("write "), std::string::npos) << "a client that is not connected sends nothing";
}

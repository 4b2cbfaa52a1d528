// The real daemon reading tags from other OPC UA servers (kind 124): node-opcua servers with
// variables of many types under numeric and string node ids, anonymous and with a login whose
// password goes encrypted; operator commands written back by the node's type; refusals of
// values that are no number or do not fit; "??" when the server goes and values again when it
// is back; our own daemon as the remote server of a second one; and the stop with connections
// up, connecting and lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/opcua/opcua_host.h"
#include "tests/opcua/remote_server.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/project_writer.h"
#include "tests/support/test_util.h"
#include "tests/web/http_client.h"

using namespace std::chrono_literals;
using opcuatest::FreePort;
using opcuatest::RemoteServer;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopLimit = 15s;  // the sanitizers slow every step of the stop down
#else
constexpr auto kStopLimit = 3s;
#endif

// Binds a tag of kind 124 to a connection by name: the connection text must equal the name given
// to AddUaClient. The topic is the node id as the project writes it, "n=1003" for a numeric id or
// a bare text such as "Plant.Speed" for a string id.
void AddUaTag(testproj::ProjectSpec& p, const std::string& name, const std::string& connection,
              const std::string& topic, const std::string& path = "") {
  testproj::TagSpec& t = p.AddTag(name, "", 124);
  t.AppName = connection;
  t.TopicName = topic;
  t.Path = path;
}

// The tests build a project with WebProject, add connections and tags, call Install and then start
// the daemon. Values are read from the web feed and commands go in through the web form, so
// WebProject must run before ValuesAre or Post: it picks the port both use.
class UaClientDaemon : public testutil::DaemonTest {
 protected:
  int web = 0;

  // A project with the mimic server (user op, password pw, may send commands).
  testproj::ProjectSpec WebProject() {
    testproj::ProjectSpec p;
    web = FreePort();
    p.UseWebServer_svg = true;
    p.Port_WebServ_svg = web;
    p.AddUser("op", "pw", true);
    return p;
  }

  // Puts the project file and the links to the OPC UA libraries into a daemon's application
  // directory. Call it once per directory and before the start: create_symlink throws when the
  // link already exists. A failed ASSERT here returns from this helper, not from the test that
  // called it.
  void Install(const testproj::ProjectSpec& p, const std::string& dir) {
    testproj::WriteProject(p, dir + "/main.gprutf8");
    std::filesystem::create_symlink(opcuatest::BuiltLibraryDir() + "/libopcuacli4.so", dir + "/libopcuacli4.so");
    ASSERT_TRUE(opcuatest::LinkServerLibraries(dir));
  }

  // The tags' texts as the mimic server's feed of all tags gives them.
  static std::map<std::string, std::string> Feed(int port) {
    std::map<std::string, std::string> out;
    auto r = webtest::Exchange(port, webtest::Request("GET", "/all.json", webtest::BasicAuth("op", "pw")));
    std::string body = r.body;
    // The byte order mark is three bytes long and goes before the text is parsed.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
    // With exceptions off, a body that is no JSON gives a discarded value, which is no object. The
    // map then stays empty and a caller that polls just tries again, for example while the daemon
    // is still starting.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("val"))
      for (auto& [k, v] : j["val"].items()) out[k] = v.get<std::string>();
    return out;
  }
  // Polls until one single reading of the feed holds the wanted texts together; matches spread
  // over different readings do not count. Port 0 stands for the port chosen by WebProject. On a
  // timeout the texts of the last reading are reported.
  bool ValuesAre(const std::map<std::string, std::string>& want, int port = 0,
                 std::chrono::milliseconds timeout = 60s) {
    std::map<std::string, std::string> last;
    const bool ok = testutil::WaitFor(
        [&] {
          // A tag absent from the feed reads as an empty text through last[k], so it differs from
          // any non-empty wanted text and the wait goes on.
          last = Feed(port ? port : web);
          for (const auto& [k, v] : want)
            if (last[k] != v) return false;
          return true;
        },
        timeout, 100ms);
    if (!ok)
      for (const auto& [k, v] : want) ADD_FAILURE() << k << " is \"" << last[k] << "\", not \"" << v << "\"";
    return ok;
  }
  // Sends "tag&value" as an operator and gives the HTTP status alone. Refused commands are
  // answered with 200 as well, so the effect has to be checked in the log, in the feed or at the
  // server.
  int Post(const std::string& body) {
    return webtest::Exchange(web, webtest::Request("POST", "/control.php",
                                                   webtest::BasicAuth("op", "pw") +
                                                       "Content-Type: application/x-www-form-urlencoded\r\n",
                                                   body))
        .status;
  }
  // Reads the log anew at each poll, because the connections write their lines some time after the
  // action that causes them.
  bool LogHas(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return testutil::WaitFor([&] { return ServiceLog().find(text) != std::string::npos; }, timeout);
  }
  // The search resumes one byte after the last match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
};

}  // namespace

// Follows values from the server to the tags, then commands from the web form to the server, and
// compares the server's own record of writes with the accepted commands.
TEST_F(UaClientDaemon, ValuesOfANodeOpcuaServerReachTheTagsAndCommandsReachTheServer) {
  RemoteServer remote;
  ASSERT_TRUE(remote.Start(0)) << remote.Failure();
  testproj::ProjectSpec p = WebProject();
  p.AddUaClient("Plant", remote.Url());
  const std::vector<std::pair<std::string, std::string>> tags = {
      {"Flag", "n=1001"},  {"Count", "n=1002"}, {"Level", "n=1003"},    {"Speed", "Plant.Speed"},
      {"Name", "Plant.Name"}, {"Small", "n=1004"}, {"Octet", "n=1005"}, {"Short", "n=1006"},
      {"Word", "n=1007"},  {"Big", "n=1008"},   {"Huge", "n=1009"},     {"Real", "n=1010"},
      {"Setpoint", "n=1011"}, {"Switch", "n=1012"}, {"Mode", "Plant.Mode"}};
  for (const auto& [name, topic] : tags) AddUaTag(p, name, "Plant", topic, name == "Level" ? "1" : "");
  AddUaTag(p, "Missing", "Plant", "n=4040");
  p.AddTag("Orphan", "5", 124).AppName = "Nowhere";
  Install(p, app);
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(WaitForFullStart());
  EXPECT_NE(ServiceLog().find("Cозданы OPC_UA тэги "), std::string::npos);

  // Integer types arrive widened, a String node is never read, an unknown node stays "??".
  ASSERT_TRUE(ValuesAre({{"Flag", "1"}, {"Count", "-5"}, {"Level", "0.1"}, {"Speed", "12.5"}, {"Small", "-7"},
                         {"Octet", "200"}, {"Short", "-300"}, {"Word", "60000"}, {"Big", "4000000000"},
                         {"Huge", "-9000000000"}, {"Real", "1.5"}, {"Setpoint", "20"}, {"Switch", "0"},
                         {"Mode", "1"}, {"Name", "??"}, {"Missing", "??"}, {"Orphan", "5"}}));
  // The server side uses full node ids: "n=1003" in the project is "ns=1;i=1003" here, and
  // "Plant.Speed" is "ns=1;s=Plant.Speed".
  ASSERT_TRUE(remote.Command({{"set", {{"ns=1;i=1003", 2.5}, {"ns=1;s=Plant.Speed", 33}}}}));
  ASSERT_TRUE(remote.Command({{"status", {{"ns=1;i=1002", "BadSensorFailure"}}}}));
  EXPECT_TRUE(ValuesAre({{"Level", "2.5"}, {"Speed", "33"}, {"Count", "??"}}));

  // Commands by the node's type; refused values never reach the server, and each refusal is
  // logged.
  EXPECT_EQ(Post("Setpoint&21.75"), 200);
  // The text "True" must become a Boolean at the server, and the tag then reads back as "1".
  EXPECT_EQ(Post("Switch&True"), 200);
  // The numbers lie just outside what the nodes can hold: 40000 is above the signed 16-bit maximum
  // 32767, 256 above 255, 200 above 127, 70000 above 65535, and 1e19 above the signed 64-bit
  // maximum of about 9.22e18. Mode has its own wording with Int32 in it, Name is refused for its
  // type, and "abc" fails as a number with a line that names no connection.
  const struct {
    const char* post;
    const char* line;  // in the service log
  } refused[] = {
      {"Short&40000", "OPC UA клиент Plant: значение 40000 тэга Short вне диапазона типа узла, запись не выполнена"},
      {"Octet&256", "OPC UA клиент Plant: значение 256 тэга Octet вне диапазона типа узла, запись не выполнена"},
      {"Small&200", "OPC UA клиент Plant: значение 200 тэга Small вне диапазона типа узла, запись не выполнена"},
      {"Word&70000", "OPC UA клиент Plant: значение 70000 тэга Word вне диапазона типа узла, запись не выполнена"},
      {"Big&-1", "OPC UA клиент Plant: значение -1 тэга Big вне диапазона типа узла, запись не выполнена"},
      {"Huge&1e19", "OPC UA клиент Plant: значение 1e19 тэга Huge вне диапазона типа узла, запись не выполнена"},
      {"Mode&3000000000",
       "OPC UA клиент Plant: значение 3000000000 тэга Mode вне диапазона Int32, запись не выполнена"},
      {"Name&5", "OPC UA клиент Plant: значение 5 тэга Name для узла не числового типа, запись не выполнена"},
      {"Setpoint&abc", "Ошибка SetNewValueToPerem значение \"abc\" не число"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(Post(r.post), 200) << r.post;
    EXPECT_TRUE(LogHas(r.line, 10s)) << r.post;
  }
  EXPECT_EQ(Post("Setpoint&??"), 200);       // never written
  EXPECT_EQ(Post("Orphan&7"), 200);          // bound to no connection
  EXPECT_EQ(Post("Count&7"), 200);
  // Count was posted last, so waiting for its 7 to come back gives the earlier commands time to
  // reach the server before its record of writes is read.
  ASSERT_TRUE(ValuesAre({{"Setpoint", "21.75"}, {"Switch", "1"}, {"Count", "7"}}));
  std::vector<std::pair<std::string, std::string>> writes;
  for (const auto& w : remote.Writes()) writes.emplace_back(w["node"], w["type"].get<std::string>() + " " + w["value"].dump());
  EXPECT_EQ(writes, (std::vector<std::pair<std::string, std::string>>{{"ns=1;i=1011", "Double 21.75"},
                                                                       {"ns=1;i=1012", "Boolean true"},
                                                                       {"ns=1;i=1002", "Int32 7"}}));
  EXPECT_EQ(Feed(web)["Orphan"], "5");

  EXPECT_EQ(StopDaemon(), 0);
  // The stop closed the session: the server holds none.
  EXPECT_TRUE(testutil::WaitFor([&] { return remote.State()["sessions"] == 0; }));
}

// Three connections to one server differ in the password alone, so a working login is seen beside
// a rejected one and one that is too long to be tried.
TEST_F(UaClientDaemon, LogsInWithTheEncryptedPasswordAndRefusesTextsThatDoNotFit) {
  RemoteServer remote;
  ASSERT_TRUE(remote.Start(0, "operator", "Pa55-word!")) << remote.Failure();
  testproj::ProjectSpec p = WebProject();
  auto login = [&](const std::string& name, const std::string& password) {
    TOPCUA_clienst_drivers& c = p.AddUaClient(name, remote.Url());
    c.user1 = "operator";
    c.pwd1 = password;
    c.IS_PWD = true;
  };
  login("Good", "Pa55-word!");
  login("Wrong", "Guessed-pass");
  // "operator" has 8 characters, which with 340 makes 348. That leaves 3 of the 351 bytes, fewer
  // than an opc.tcp address needs.
  login("Long", std::string(340, 'x'));  // with the address beyond the 351 bytes
  AddUaTag(p, "GoodLevel", "Good", "n=1003");
  AddUaTag(p, "WrongLevel", "Wrong", "n=1003");
  AddUaTag(p, "LongLevel", "Long", "n=1003");
  // One character above the limit of 349. The tag sits on the working connection, where GoodLevel
  // must still get its value.
  AddUaTag(p, "LongNode", "Good", std::string(350, 'n'));
  Install(p, app);
  ASSERT_GT(StartDaemon(), 0);
  // This wait also serves as the wait for the daemon's start.
  ASSERT_TRUE(ValuesAre({{"GoodLevel", "0.1"}}));
  ASSERT_TRUE(LogHas("OPC UA клиент Wrong (" + remote.Url() + "): нет связи (вход отклонён)"));
  EXPECT_TRUE(ValuesAre({{"WrongLevel", "??"}, {"LongLevel", "??"}, {"LongNode", "??"}}, 0, 5s));
  EXPECT_TRUE(LogHas("OPC UA клиент Long (" + remote.Url() +
                     "): имя пользователя, пароль и адрес вместе длиннее 351 байт, подключение не выполняется"));
  EXPECT_TRUE(LogHas("OPC UA клиент Good: идентификатор узла тэга LongNode длиннее 349 байт, тэг не подключается"));
  EXPECT_EQ(StopDaemon(), 0);
  // Read after the stop, so lines written while the daemon ends are searched too.
  const std::string svc = ServiceLog();
  // Secrets reach no log.
  for (const std::string secret : {"Pa55-word!", "Guessed-pass", "xxxxxxxxxx"}) {
    // Ten x's in a row also catch a shortened piece of the 340-character password.
    EXPECT_EQ(svc.find(secret), std::string::npos) << secret;
    for (const auto& t : log.Texts()) EXPECT_EQ(t.find(secret), std::string::npos) << secret;
  }
  // The text has no address or reason in it, so a line of any kind about this connection counts.
  EXPECT_EQ(Count(svc, "OPC UA клиент Wrong"), 1u) << "one line a minute at most";
}

TEST_F(UaClientDaemon, TagsShowTheLossWithinTheLifetimeAndValuesAgainWhenTheServerIsBack) {
  // Held by pointer so that a second server can take the place of the first during the test.
  auto remote = std::make_unique<RemoteServer>();
  ASSERT_TRUE(remote->Start(0)) << remote->Failure();
  // Kept because the project stores the address: the new server must listen on the same port to be
  // found again.
  const int port = remote->Port();
  testproj::ProjectSpec p = WebProject();
  p.AddUaClient("Plant", remote->Url());
  AddUaTag(p, "Level", "Plant", "n=1003");
  AddUaTag(p, "Speed", "Plant", "Plant.Speed");
  Install(p, app);
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(ValuesAre({{"Level", "0.1"}, {"Speed", "12.5"}}));
  remote->Kill();
  ASSERT_TRUE(ValuesAre({{"Level", "??"}, {"Speed", "??"}}, 0, 30s));
  const std::string who = "OPC UA клиент Plant (opc.tcp://127.0.0.1:" + std::to_string(port) + ")";
  EXPECT_TRUE(LogHas(who + ": нет связи (соединение разорвано)"));
  // The assignment destroys the old server before Start below binds its port again.
  remote = std::make_unique<RemoteServer>();
  ASSERT_TRUE(remote->Start(port)) << remote->Failure();
  ASSERT_TRUE(ValuesAre({{"Level", "0.1"}, {"Speed", "12.5"}}));
  EXPECT_TRUE(LogHas(who + ": связь восстановлена"));
  EXPECT_EQ(Count(ServiceLog(), who + ": нет связи"), 1u) << "the failed reconnects add no lines";
  EXPECT_EQ(StopDaemon(), 0);
}

// Chains two daemons: the first serves its tags, the second reads them as a client. The web port
// belongs to the second, so ValuesAre and Post speak to that one.
TEST_F(UaClientDaemon, EveryTagOfOneDaemonAppearsInAnotherThroughItsServer) {
  // The first daemon serves its tags over OPC UA.
  const int uaPort = FreePort();
  testproj::ProjectSpec a;
  a.OPC_UA_use = true;
  a.OPC_UA_writable = true;
  a.OPC_UA_Port = uaPort;
  constexpr int kTags = 40;
  for (int i = 1; i <= kTags; ++i) {
    // Each fifth tag is discrete with the text "0" or "1", the others carry a fraction: T5 is "1",
    // T10 is "0", T7 is "7.25".
    testproj::TagSpec& t = a.AddTag("T" + std::to_string(i), i % 5 == 0 ? std::to_string(i % 2) : std::to_string(i) + ".25");
    t.diskr_perem = i % 5 == 0;
  }
  Install(a, app);
  ASSERT_GT(StartDaemon(), 0);
  // The second daemon is launched once the first one's server port accepts connections.
  ASSERT_TRUE(testutil::WaitFor([&] { return opcuatest::PortOpen(uaPort); }));

  // The second reads them all as kind-124 tags.
  testutil::TempDir home2;
  const std::string app2 = home2.path() + "/varevazad";
  std::filesystem::create_directory(app2);
  testproj::ProjectSpec b = WebProject();
  b.AddUaClient("First", "opc.tcp://127.0.0.1:" + std::to_string(uaPort));
  std::map<std::string, std::string> want;
  for (int i = 1; i <= kTags; ++i) {
    // The first daemon's numeric node ids follow the order in which its tags were added, from 1,
    // so R7 reads T7.
    AddUaTag(b, "R" + std::to_string(i), "First", "n=" + std::to_string(i), "1");
    want["R" + std::to_string(i)] = i % 5 == 0 ? std::to_string(i % 2) : std::to_string(i) + ".25";
  }
  Install(b, app2);
  // Its own HOME gives the second daemon its own application directory. The fixture's pid stays
  // with the first, so this one has to be stopped by the number returned here.
  const int second = LaunchDaemon({testutil::DedirarBinary()}, {"HOME=" + home2.path()});
  ASSERT_GT(second, 0);
  EXPECT_TRUE(ValuesAre(want));
  // A command on the second reaches the first's tag through its server, and comes back.
  EXPECT_EQ(Post("R7&8.5"), 200);
  EXPECT_TRUE(ValuesAre({{"R7", "8.5"}}));
  EXPECT_EQ(StopDaemonPid(second), 0);
  EXPECT_EQ(StopDaemon(), 0);
}

TEST_F(UaClientDaemon, StopsPromptlyWithConnectionsUpConnectingAndLost) {
  RemoteServer remote;
  ASSERT_TRUE(remote.Start(0)) << remote.Failure();
  // A peer that takes connections and never answers: its client stays inside its connect.
  int silentPort = 0;
  // The test does not accept on this socket. The kernel still completes the TCP handshake for a
  // listening socket, so the client connects and then waits for an answer. The socket stays open
  // until the daemon has ended, which keeps that wait going through the stop.
  const int silentFd = opcuatest::ListenOnLoopback(silentPort);
  // Nobody listens on this port, so connecting to it fails.
  const int closedPort = FreePort();

  testproj::ProjectSpec p = WebProject();
  p.AddUaClient("Up", remote.Url());
  p.AddUaClient("Connecting", "opc.tcp://127.0.0.1:" + std::to_string(silentPort));
  p.AddUaClient("Lost", "opc.tcp://127.0.0.1:" + std::to_string(closedPort));
  AddUaTag(p, "UpLevel", "Up", "n=1003");
  AddUaTag(p, "SilentLevel", "Connecting", "n=1003");
  AddUaTag(p, "LostLevel", "Lost", "n=1003");
  Install(p, app);
  ASSERT_GT(StartDaemon(), 0);
  ASSERT_TRUE(ValuesAre({{"UpLevel", "0.1"}, {"SilentLevel", "??"}, {"LostLevel", "??"}}));
  ASSERT_TRUE(LogHas("OPC UA клиент Lost"));
  // A listening socket becomes readable when a connection is pending. Without this wait SIGTERM
  // could come before the client has entered its connect, and the hard case would go untested.
  pollfd pf{silentFd, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 30000), 1) << "the silent peer was never called";

  const auto t0 = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  // Waits 30 s beyond the limit, so a stop that is merely slow still gives its exit status and
  // fails the time check below alone: with a limit of 3 s, a stop after 5 s ends here with 0.
  EXPECT_EQ(WaitDaemon(kStopLimit + 30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStopLimit);
  const std::string svc = ServiceLog();
  EXPECT_NE(svc.find("Stop_UA_clients "), std::string::npos);
  EXPECT_NE(svc.find("Сервис остановлен"), std::string::npos);
  // The connection that was up must have closed its session even though the other two were still
  // trying.
  EXPECT_TRUE(testutil::WaitFor([&] { return remote.State()["sessions"] == 0; }));
  ::close(silentFd);
}

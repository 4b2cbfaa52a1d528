/*
 * Runs a private Firebird server out of a root folder that borrows the installed engine through
 * links. Start takes a security database that already holds the test user from a cached template,
 * writes the settings for a free port, copies that database in and launches the server.
 * CreateDatabase, Params and Isql then reach it over loopback TCP through port_, so they need a
 * completed Start.
 */
#include "tests/support/firebird_server.h"

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testutil {

namespace {

const char* const kEngineRoot = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
const char* const kServer = "/usr/sbin/firebird";
const char* const kIsql = "/usr/bin/isql-fb";

// A root folder for the engine: links to the installed plugins and messages, our settings.
void MakeRoot(const std::string& root, int port) {
  fs::create_directories(root + "/lock");
  fs::create_directories(root + "/db");
  for (const char* item : {"plugins", "intl", "firebird.msg", "plugins.conf", "UDF"}) {
    // symlink_status looks at the link itself, so even a link whose target is absent counts as
    // present. Creating it again would throw.
    const std::string link = root + "/" + item;
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(std::string(kEngineRoot) + "/" + item, link);
  }
  // The port is also part of IpcName, which keeps servers running side by side apart: port 3055
  // gives "dedirar_fb_3055".
  WriteFile(root + "/firebird.conf", "RemoteServicePort = " + std::to_string(port) +
                                         "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = " + root +
                                         "/security3.fdb\nServerMode = Super\nIpcName = dedirar_fb_" +
                                         std::to_string(port) + "\n");
  WriteFile(root + "/databases.conf", "");
}

// Lock and temporary files go into the private root, away from those of an installed server.
std::vector<std::string> RootEnv(const std::string& root) {
  return {"FIREBIRD=" + root, "FIREBIRD_LOCK=" + root + "/lock", "FIREBIRD_TMP=" + root + "/lock"};
}

}  // namespace

bool FirebirdServer::Available(std::string* why) {
  if (fs::exists(kServer) && fs::exists(kIsql) && fs::exists(std::string(kEngineRoot) + "/plugins")) return true;
  if (why) *why = "Firebird server programs not installed (firebird3.0-server, firebird3.0-utils)";
  return false;
}

void FirebirdServer::Start() {
  const std::string tmpl = CachedFolder("firebird", [](const std::string& dir) {
    // The security database with the test user, made by the embedded engine.
    MakeRoot(dir, 0);
    // The path has no host part, so isql opens it with the embedded engine: no server has to run
    // and the user name needs no password. That is why the template's root can do with port 0.
    const std::string sql = "CREATE DATABASE '" + dir + "/security3.fdb';\nCREATE USER " + kUser + " PASSWORD '" +
                            kPassword + "' USING PLUGIN Srp;\nCOMMIT;\n";
    TempDir work;
    const int st = RunProgram({kIsql, "-q", "-user", kUser}, RootEnv(dir), RunAs(), work.file("isql.log"), sql);
    // isql can end with status 0 although a statement failed, so the file itself is checked too.
    if (st != 0 || !fs::exists(dir + "/security3.fdb"))
      throw std::runtime_error("Firebird security database not made: " + ReadFile(work.file("isql.log")));
  });
  port_ = FreeLoopbackPort();
  MakeRoot(dir_.path(), port_);
  // Each server gets its own copy. copy_file throws when the target exists, so Start works once
  // per object.
  fs::copy_file(tmpl + "/security3.fdb", dir_.path() + "/security3.fdb");
  Launch();
}

void FirebirdServer::Launch() {
  proc_.Start({kServer}, RootEnv(dir_.path()), RunAs(), dir_.file("server.log"));
  // An open port is the sign of readiness; no login is tried. After 60 seconds the server's log
  // becomes the exception's text.
  if (!WaitFor([&] { return TcpPortOpen(port_); }, std::chrono::seconds(60), std::chrono::milliseconds(50)))
    throw std::runtime_error("Firebird did not start: " + ReadFile(dir_.file("server.log")));
}


std::string FirebirdServer::CreateDatabase(const std::string& name) {
  const std::string path = dir_.path() + "/db/" + name + ".fdb";
  const std::string sql = "CREATE DATABASE '127.0.0.1/" + std::to_string(port_) + ":" + path + "' USER '" + kUser +
                          "' PASSWORD '" + kPassword + "' DEFAULT CHARACTER SET UTF8;\n";
  TempDir out;
  const int st = RunProgram({kIsql, "-q"}, {}, RunAs(), out.file("out"), sql);
  if (st != 0 || !fs::exists(path)) throw std::runtime_error("CREATE DATABASE failed: " + ReadFile(out.file("out")));
  return path;
}

std::vector<std::string> FirebirdServer::Params(const std::string& path) const {
  return {"Server=127.0.0.1", "Port=" + std::to_string(port_), "Database=" + path, std::string("User_Name=") + kUser,
          std::string("Password=") + kPassword, "CharacterSet=UTF8"};
}

// The exit status is dropped: a failed statement shows only in the returned text. Only a line end
// is added, so `sql` must bring its own terminator.
std::string FirebirdServer::Isql(const std::string& path, const std::string& sql) const {
  TempDir out;
  RunProgram({kIsql, "-q", "-user", kUser, "-password", kPassword, "127.0.0.1/" + std::to_string(port_) + ":" + path},
             {}, RunAs(), out.file("out"), sql + "\n");
  return ReadFile(out.file("out"));
}

}  // namespace testutil

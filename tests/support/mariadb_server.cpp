/*
 * Runs a private MariaDB server on a copy of a prepared data folder. The template is made by
 * installing an empty system database and then running a short-lived server on it, where root
 * creates the test database and user through the socket. Start copies the template, picks a port
 * and launches; from then on Sql and Params use TCP as the test user. Launch itself relies on Sql
 * to find out whether the server answers.
 */
#include "tests/support/mariadb_server.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testutil {

namespace {

const char* const kServer = "/usr/sbin/mariadbd";
const char* const kInstall = "/usr/bin/mariadb-install-db";
const char* const kClient = "/usr/bin/mariadb";

std::vector<std::string> ServerArgs(const std::string& data, const std::string& run, int port) {
  // --no-defaults has to come first, or the server would not accept it and the machine's own
  // option files would count. Socket, pid file and error log go to `run`, the tables to `data`.
  std::vector<std::string> a = {kServer, "--no-defaults", "--datadir=" + data, "--port=" + std::to_string(port),
                                "--bind-address=127.0.0.1", "--socket=" + run + "/sock", "--pid-file=" + run + "/pid",
                                "--log-error=" + run + "/error.log", "--skip-name-resolve", "--skip-log-bin",
                                "--innodb-buffer-pool-size=16M", "--character-set-server=utf8mb4", "--innodb-log-file-size=8M",
                                "--innodb-flush-log-at-trx-commit=2", "--max-connections=40"};
  // mariadbd refuses to run as root unless told so explicitly.
  if (::geteuid() == 0) a.push_back("--user=root");
  return a;
}

// The client through the server's socket as root (set-up) or over TCP as the test user.
std::vector<std::string> ClientArgs(const std::string& socket, int port) {
  // A non-empty socket path selects root and ignores the port; an empty one selects the test user
  // over TCP.
  if (!socket.empty()) return {kClient, "--no-defaults", "--socket=" + socket, "-u", "root", "--batch"};
  // The password is joined to -p because a separate word would be read as the database name.
  // Without column names the output begins with the first row, which Launch depends on.
  return {kClient, "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u", MariadbServer::kUser,
          std::string("-p") + MariadbServer::kPassword, "--batch", "--skip-column-names", MariadbServer::kDatabase};
}

}  // namespace

bool MariadbServer::Available(std::string* why) {
  if (fs::exists(kServer) && fs::exists(kInstall) && fs::exists(kClient)) return true;
  if (why) *why = "MariaDB server programs not installed (mariadb-server)";
  return false;
}

void MariadbServer::Start() {
  const std::string tmpl = CachedFolder("mariadb", [](const std::string& dir) {
    TempDir work;
    // The "normal" method leaves root without a password, which the socket login of ClientArgs
    // needs.
    std::vector<std::string> install = {kInstall, "--no-defaults", "--datadir=" + dir + "/data",
                                        "--auth-root-authentication-method=normal", "--skip-test-db"};
    if (::geteuid() == 0) install.push_back("--user=root");
    if (RunProgram(install, {}, RunAs(), work.file("install.log")) != 0)
      throw std::runtime_error("mariadb-install-db failed: " + ReadFile(work.file("install.log")));
    // The test user and database, made once on a server of the new folder.
    ServerProcess server;
    server.Start(ServerArgs(dir + "/data", work.path(), FreeLoopbackPort()), {}, RunAs(), work.file("server.log"));
    const std::string setup = std::string("CREATE DATABASE ") + kDatabase + " CHARACTER SET utf8mb4; CREATE USER '" + kUser +
                              "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "'; GRANT ALL ON *.* TO '" + kUser +
                              "'@'127.0.0.1';\n";
    // This is both the wait and the set-up: the client fails while the server is still starting,
    // and the first run that succeeds ends the loop.
    const bool done = WaitFor(
        [&] { return RunProgram(ClientArgs(work.path() + "/sock", 0), {}, RunAs(), work.file("setup.log"), setup) == 0; },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    // Stopped before the outcome is checked, so the template's files are no longer in use when
    // they are copied.
    server.Stop();
    if (!done) throw std::runtime_error("MariaDB set-up failed: " + ReadFile(work.file("setup.log")));
  });
  CopyTree(tmpl + "/data", dir_.path() + "/data", RunAs());
  port_ = FreeLoopbackPort();
  Launch();
}

void MariadbServer::Launch() {
  proc_.Start(ServerArgs(dir_.path() + "/data", dir_.path(), port_), {}, RunAs(), dir_.file("server.log"));
  // The output must begin with "1"; a refused connection gives an error text instead, and the next
  // try follows 50 ms later.
  const bool up = WaitFor([&] { return Sql("SELECT 1").rfind("1", 0) == 0; }, std::chrono::seconds(60),
                          std::chrono::milliseconds(50));
  // --log-error sends the server's messages to error.log, so the reason is there and not in
  // server.log.
  if (!up) throw std::runtime_error("MariaDB did not start: " + ReadFile(dir_.file("error.log")));
}


std::vector<std::string> MariadbServer::Params() const {
  return {"Server=127.0.0.1", "Port=" + std::to_string(port_), std::string("Database=") + kDatabase,
          std::string("User_Name=") + kUser, std::string("Password=") + kPassword};
}

// A failed statement does not throw; its message is part of the returned text.
std::string MariadbServer::Sql(const std::string& sql) const {
  TempDir out;
  RunProgram(ClientArgs("", port_), {}, RunAs(), out.file("out"), sql + "\n");
  return ReadFile(out.file("out"));
}

}  // namespace testutil

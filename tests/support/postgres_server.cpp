/*
 * Runs a private PostgreSQL server from the installed programs, as the system user postgres. Start
 * has initdb build a password-protected template, copies it into the test's folder, picks a port
 * and launches; Launch polls with Psql until a query is answered. Ownership and modes of the
 * folders matter along the way, since the server and initdb run under another account than the
 * test may have.
 */
#include "tests/support/postgres_server.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testutil {

namespace {

// The bin folder of the newest PostgreSQL installed.
std::string BinDir() {
  std::string best;
  // With an error code, an absent folder gives an empty loop and so an empty result, where the
  // plain form would throw.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = e.path().string() + "/bin";
    // Paths compare as text, so .../16/bin wins over .../15/bin.
    if (fs::exists(bin + "/postgres") && fs::exists(bin + "/initdb") && (best.empty() || bin > best)) best = bin;
  }
  return best;
}

}  // namespace

bool PostgresServer::Available(std::string* why) {
  const std::string bin = BinDir();
  if (!bin.empty() && fs::exists(bin + "/psql")) return true;
  if (why) *why = "PostgreSQL server programs not installed (postgresql)";
  return false;
}

void PostgresServer::Start() {
  bin_ = BinDir();
  if (bin_.empty()) throw std::runtime_error("PostgreSQL not installed");
  // Both initdb and postgres refuse to run as root, hence the separate account.
  const RunAs pg = RunAs::User("postgres");
  const std::string tmpl = CachedFolder("postgres", [&](const std::string& dir) {
    // initdb works in a folder handed over to postgres; the result is copied to the cache
    // afterwards.
    TempDir work;
    ChownTree(work.path(), pg);
    WriteFile(work.file("pw"), kPassword);
    // The file was written after the folder changed hands, so it needs its own change of owner
    // before initdb can read it.
    ChownTree(work.file("pw"), pg);
    const int st = RunProgram({bin_ + "/initdb", "-D", work.path() + "/data", "-U", kUser, "-A", "scram-sha-256",
                               "--pwfile=" + work.file("pw"), "-E", "UTF8", "--no-locale", "--no-sync"},
                              {}, pg, work.file("initdb.log"));
    if (st != 0) throw std::runtime_error("initdb failed: " + ReadFile(work.file("initdb.log")));
    CopyTree(work.path() + "/data", dir + "/data", RunAs());
  });
  ChownTree(dir_.path(), pg);
  ::chmod(dir_.path().c_str(), 0755);
  // The data folder is then closed to others (0700), because the server will not start on one that
  // is open to everybody.
  CopyTree(tmpl + "/data", dir_.path() + "/data", pg);
  ::chmod((dir_.path() + "/data").c_str(), 0700);
  port_ = FreeLoopbackPort();
  Launch();
}

void PostgresServer::Launch() {
  // fsync=off trades durability for speed, which suits data that is thrown away. -k puts the Unix
  // socket into the test's folder.
  proc_.Start({bin_ + "/postgres", "-D", dir_.path() + "/data", "-p", std::to_string(port_), "-k", dir_.path(), "-c",
               "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "shared_buffers=16MB", "-c",
               "max_connections=30"},
              {"LC_ALL=C"}, RunAs::User("postgres"), dir_.file("server.log"), cpu_);
  const bool up = WaitFor([&] { return Psql("SELECT 1").rfind("1", 0) == 0; }, std::chrono::seconds(60),
                          std::chrono::milliseconds(50));
  if (!up) throw std::runtime_error("PostgreSQL did not start: " + ReadFile(dir_.file("server.log")));
}

// SIGQUIT is an immediate shutdown without a checkpoint; a later Launch on the same folder begins
// with crash recovery.
void PostgresServer::Stop() { proc_.Stop(SIGQUIT); }

std::vector<std::string> PostgresServer::Params(const std::string& database) const {
  return {"Server=127.0.0.1", "Port=" + std::to_string(port_), "Database=" + database,
          std::string("User_Name=") + kUser, std::string("Password=") + kPassword};
}

std::vector<std::string> PostgresServer::PsqlArgs(const std::string& database, std::vector<std::string>& env) const {
  // Variables are appended, so what the caller already put into `env` stays.
  env.push_back(std::string("PGPASSWORD=") + kPassword);
  env.push_back("PGCONNECT_TIMEOUT=5");
  // -X skips the user's psqlrc, and ON_ERROR_STOP=0 lets psql go on after a failed statement.
  return {BinDir() + "/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=0", "-h", "127.0.0.1", "-p", std::to_string(port_),
          "-U", kUser, "-d", database};
}

std::string PostgresServer::Psql(const std::string& sql, const std::string& database) const {
  std::vector<std::string> env;
  // Has to run before RunProgram, as it also fills `env` with the password.
  std::vector<std::string> argv = PsqlArgs(database, env);
  TempDir out;
  RunProgram(argv, env, RunAs(), out.file("out"), sql);
  return ReadFile(out.file("out"));
}

}  // namespace testutil

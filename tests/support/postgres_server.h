// A PostgreSQL server of a test: its own data folder (copied from one made by initdb once per
// build), on a free loopback port, password login, stopped at the end.
#pragma once
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace testutil {

class PostgresServer : public DatabaseServer {
 public:
  static constexpr const char* kUser = "postgres";
  static constexpr const char* kPassword = "dedirar-test-pg";

  // Whether the server's programs are installed; `why` says what is missing.
  static bool Available(std::string* why);
  // `cpu` >= 0 pins the server to that core (benchmarks).
  explicit PostgresServer(int cpu = -1) : cpu_(cpu) {}

  void Start() override;
  void Stop() override;  // a fast shutdown

  // Connection parameters of driver "PG" for `database`.
  std::vector<std::string> Params(const std::string& database = "postgres") const;
  // Runs SQL with psql (unaligned rows, '|' between fields); gives its output, errors included.
  std::string Psql(const std::string& sql, const std::string& database = "postgres") const;
  // The psql command line for `database` (benchmarks run it themselves); PGPASSWORD in `env`.
  std::vector<std::string> PsqlArgs(const std::string& database, std::vector<std::string>& env) const;

 private:
  void Launch() override;
  std::string bin_;
  int cpu_ = -1;
};

}  // namespace testutil

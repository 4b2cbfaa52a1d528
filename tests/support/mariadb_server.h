// A MariaDB server of a test: its own data folder (copied from one made by mariadb-install-db
// once per build, with a password user), on a free loopback port, stopped at the end.
#pragma once
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace testutil {

class MariadbServer : public DatabaseServer {
 public:
  static constexpr const char* kUser = "dedirar";
  static constexpr const char* kPassword = "dedirar-test-my";
  static constexpr const char* kDatabase = "dedirar";

  static bool Available(std::string* why);
  void Start() override;

  // Connection parameters of driver "MySQL".
  std::vector<std::string> Params() const;
  // Runs SQL with the mariadb client (tab-separated rows); gives its output, errors included.
  std::string Sql(const std::string& sql) const;

 private:
  void Launch() override;
};

}  // namespace testutil

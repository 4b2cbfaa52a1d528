// A Firebird server of a test: a private root folder (configuration, security database made
// once per build, lock folder) beside the installed engine, on a free loopback port, stopped
// at the end. The server's programs are the installed ones; only their settings are ours.
#pragma once
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace testutil {

class FirebirdServer : public DatabaseServer {
 public:
  static constexpr const char* kUser = "SYSDBA";
  static constexpr const char* kPassword = "fbtestpw";

  static bool Available(std::string* why);
  void Start() override;

  // Creates an empty UTF8 database `name` in the server's folder; gives its path.
  std::string CreateDatabase(const std::string& name);
  // Connection parameters of driver "FB" for a database made by CreateDatabase.
  std::vector<std::string> Params(const std::string& path) const;
  // Runs SQL with isql on that database; gives its output, errors included.
  std::string Isql(const std::string& path, const std::string& sql) const;

 private:
  void Launch() override;
};

}  // namespace testutil

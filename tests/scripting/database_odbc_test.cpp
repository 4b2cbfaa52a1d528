// The MS SQL driver through FreeTDS, its default ODBC driver. No MS SQL server runs here: it
// meets a refused connection only (the ODBC path itself is tested against PostgreSQL's ODBC
// driver in database_postgres_test.cpp). The project chooses drivers by name only.
#include "tests/scripting/database_fixture.h"

namespace dbtest {
namespace {

using testutil::WaitFor;

TEST_F(DatabaseTest, MsSqlThroughFreeTdsToARefusedPortGivesOneLine) {
  const int port = testutil::FreeLoopbackPort();
  Add("mssql", "MSSQL", {"Server=127.0.0.1", "Port=" + std::to_string(port), "Database=plant", "User_Name=sa",
                         "Password=Secret-123"});
  Connect_to_all_bd();
  ASSERT_TRUE(WaitFor([&] { return !Log("mssql").empty(); }));
  const std::string log = Log("mssql");
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-9:]{8}   0 Script= \n   Error = ODBC: [^\n]*FreeTDS[^\n]+\n")))
      << log;
  EXPECT_EQ(log.find("Secret-123"), std::string::npos) << log;
}

TEST_F(DatabaseTest, TheProjectNamesOdbcDriversButNeverLoadsALibraryByPath) {
  testutil::WriteFile(app.file("evil.so"), "not a library");
  Add("path", "MSSQL", {"ODBCDriver=" + app.file("evil.so"), "Server=127.0.0.1"});
  Add("advanced", "MSSQL", {"Server=127.0.0.1", "ODBCAdvanced=TDS_Version=7.4; driver=" + app.file("evil.so")});
  Add("dsn", "MSSQL", {"ODBCAdvanced=DSN=other"});
  OpenDriven();
  EXPECT_NE(Log("path").find("ODBCDriver должен быть именем драйвера"), std::string::npos) << Log("path");
  EXPECT_NE(Log("advanced").find("в ODBCAdvanced не допускается driver"), std::string::npos) << Log("advanced");
  EXPECT_NE(Log("dsn").find("в ODBCAdvanced не допускается DSN"), std::string::npos) << Log("dsn");
}

}  // namespace
}  // namespace dbtest

// The MS SQL driver through FreeTDS, its default ODBC driver. No MS SQL server runs here: it
// meets a refused connection only (the ODBC path itself is tested against PostgreSQL's ODBC
// driver in database_postgres_test.cpp).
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

}  // namespace
}  // namespace dbtest

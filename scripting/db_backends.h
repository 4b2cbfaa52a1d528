// The back-ends of the connection layer, made by db::MakeConnection.
#pragma once
#include <memory>
#include <string>

#include "scripting/db_connection.h"

namespace db {

std::unique_ptr<Connection> MakeSqliteConnection(const Params& p, const std::string& appDir);
std::unique_ptr<Connection> MakePostgresConnection(const Params& p);
std::unique_ptr<Connection> MakeMysqlConnection(const Params& p);
std::unique_ptr<Connection> MakeFirebirdConnection(const Params& p);
std::unique_ptr<Connection> MakeOdbcConnection(const Params& p);

}  // namespace db

/*
 * Turns a driver name and its "name=value" items into a connection, and holds what the back-ends
 * share: parameter lookup and error building. MakeConnection parses the items once and hands them
 * to the matching factory. A name that matches none still gives an object, which throws on Open or
 * on a query, so a wrong setting shows at first use and not at creation. Messages built with
 * Connection::Error pass through HideSecret, so the password is masked in one place.
 */
#include "scripting/db_connection.h"

#include <strings.h>

#include "platform/number_text.h"
#include "scripting/db_backends.h"

namespace db {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view need not end in a zero byte; strncasecmp
  // then stays inside both.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The connection of a driver identifier that names no back-end: every open fails.
class UnknownDriverConnection final : public Connection {
 public:
  explicit UnknownDriverConnection(std::string driver) : Connection(""), driver_(std::move(driver)) {}
  void Open(int) override { throw Error("Неизвестный драйвер БД \"" + driver_ + "\"; известны SQLite, PG, MySQL, FB, MSSQL"); }
  bool Connected() override { return false; }
  void Close() override {}

 protected:
  void Run(const std::string&, ResultSet*) override { Open(0); }
  void Interrupt() override {}

 private:
  std::string driver_;
};

}  // namespace

Params::Params(const platform::StringList& items) {
  for (const std::string& item : items) {
    // Only the first '=' splits: "Password=a=b" gives the value "a=b". An item without '=' is
    // dropped.
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    items_.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
}

std::string Params::Get(std::string_view name, std::string_view def) const {
  for (const auto& [n, v] : items_)
    if (SameName(n, name)) return v;
  return std::string(def);
}

bool Params::Has(std::string_view name) const {
  for (const auto& item : items_)
    if (SameName(item.first, name)) return true;
  return false;
}

int32_t Params::GetInt(std::string_view name, int32_t def) const {
  int32_t v;
  return Has(name) && platform::TryTextToInt(Get(name), v) ? v : def;
}

std::string HideSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "***");
    // Skips the three characters just written; otherwise a secret of "*" would be found again in
    // its own replacement without end.
    pos += 3;
  }
  return text;
}

DbError Connection::Error(const std::string& message) const { return DbError(HideSecret(message, password_)); }

DbError Connection::CancelledError() const { return DbError("Операция с БД отменена: служба останавливается"); }

std::unique_ptr<Connection> MakeConnection(const std::string& driver, const platform::StringList& items,
                                           const std::string& appDir) {
  const Params p(items);
  if (SameName(driver, "SQLite")) return MakeSqliteConnection(p, appDir);
  if (SameName(driver, "PG")) return MakePostgresConnection(p);
  if (SameName(driver, "MySQL")) return MakeMysqlConnection(p);
  if (SameName(driver, "FB")) return MakeFirebirdConnection(p);
  if (SameName(driver, "MSSQL")) return MakeOdbcConnection(p);
  return std::make_unique<UnknownDriverConnection>(driver);
}

}  // namespace db

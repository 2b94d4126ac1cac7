/*
 * Each key operation is one SQL statement run through the executer the repository was built over,
 * so the same code serves an open database and a transaction. SQLConfig adds the transaction
 * itself: it builds a fresh repository over the transaction's executer and hands that to the
 * action.
 */
#include "pkg/sinkkit/config.h"

namespace sinkkit {

base::Status SQLConfigRepository::DeleteConfig() {
  return exec_.Exec("DELETE FROM config").status();
}

base::Status SQLConfigRepository::DeleteConfigValue(std::string_view key) {
  return exec_.Exec("DELETE FROM config WHERE key = $1", {key}).status();
}

base::Result<std::string> SQLConfigRepository::GetConfigValue(std::string_view key) {
  std::string value;
  base::Status st = exec_.QueryRow("SELECT value FROM config WHERE key = $1", {key}).Scan(&value);
  // This test has to come before the general error return, or an absent key would reach callers as
  // a plain database error.
  if (Is(st, kErrNoRows)) return base::Status::FromKind(kErrConfigNoValue);
  if (!st.ok()) return st;
  return value;
}

base::Status SQLConfigRepository::SetConfigValue(std::string_view key, std::string_view value) {
  // REPLACE finds the old row through the UNIQUE constraint on key; without that constraint a
  // second set would add a second row.
  return exec_.Exec("REPLACE INTO config(key, value) VALUES($1, $2)", {key, value}).status();
}

std::unique_ptr<ConfigRepository> CreateSQLConfigRepository(SQLQueryExecuter& exec) {
  return std::make_unique<SQLConfigRepository>(exec);
}

base::Status SQLConfig::WithTransaction(const ConfigTransactionAction& action,
                                        const std::vector<TransactionOption>& options) {
  return db_->WithTransaction(
      [&](SQLQueryExecuter& tx) {
        SQLConfigRepository repo(tx);
        return action(repo);
      },
      options);
}

std::unique_ptr<Config> CreateSQLConfig(std::unique_ptr<SQLDatabase> db) {
  return std::make_unique<SQLConfig>(std::move(db));
}

}  // namespace sinkkit

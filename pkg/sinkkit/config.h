// A text key/value store over the table `config` (key TEXT NOT NULL UNIQUE, value TEXT NOT NULL)
// of an SQLite database. The table itself is created by each database's own migrations.
#ifndef ORVEL_PKG_SINKKIT_CONFIG_H_
#define ORVEL_PKG_SINKKIT_CONFIG_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/status.h"
#include "pkg/sinkkit/sqlite.h"

namespace sinkkit {

// The key is absent. Callers apply their defaults on it.
inline constexpr base::Kind kErrConfigNoValue{"value is not presented in the config"};

// The four key operations. Every other error comes from the database unchanged.
class ConfigRepository {
 public:
  virtual ~ConfigRepository() = default;
  // Removes every key.
  virtual base::Status DeleteConfig() = 0;
  // Removes one key; a missing key is no error.
  virtual base::Status DeleteConfigValue(std::string_view key) = 0;
  // The stored value (possibly empty), or kErrConfigNoValue when the key is absent.
  virtual base::Result<std::string> GetConfigValue(std::string_view key) = 0;
  // Inserts the key or replaces its value.
  virtual base::Status SetConfigValue(std::string_view key, std::string_view value) = 0;
};

// The repository over an executer: an open database or a transaction. It does not own the
// executer, which must outlive it. Thread-safety is the executer's.
class SQLConfigRepository final : public ConfigRepository {
 public:
  explicit SQLConfigRepository(SQLQueryExecuter& exec) : exec_(exec) {}
  base::Status DeleteConfig() override;
  base::Status DeleteConfigValue(std::string_view key) override;
  base::Result<std::string> GetConfigValue(std::string_view key) override;
  base::Status SetConfigValue(std::string_view key, std::string_view value) override;

 private:
  SQLQueryExecuter& exec_;
};

std::unique_ptr<ConfigRepository> CreateSQLConfigRepository(SQLQueryExecuter& exec);

using ConfigTransactionAction = std::function<base::Status(ConfigRepository& repo)>;

// The store over a whole database. Thread-safe: writes are serialised by the database's write
// lock and reads run beside them.
class Config : public ConfigRepository {
 public:
  // Closes the database.
  virtual base::Status Close() = 0;
  // Runs `action` in one database transaction, handing it a repository bound to that
  // transaction (valid only during the action): its changes commit together or not at all.
  // Returns the database's WithTransaction result.
  virtual base::Status WithTransaction(const ConfigTransactionAction& action,
                                       const std::vector<TransactionOption>& options = {}) = 0;
};

// The store that owns `db` and closes it with its own Close (or when destroyed).
class SQLConfig final : public Config {
 public:
  explicit SQLConfig(std::unique_ptr<SQLDatabase> db) : db_(std::move(db)), repo_(*db_) {}

  base::Status Close() override { return db_->Close(); }
  base::Status DeleteConfig() override { return repo_.DeleteConfig(); }
  base::Status DeleteConfigValue(std::string_view key) override {
    return repo_.DeleteConfigValue(key);
  }
  base::Result<std::string> GetConfigValue(std::string_view key) override {
    return repo_.GetConfigValue(key);
  }
  base::Status SetConfigValue(std::string_view key, std::string_view value) override {
    return repo_.SetConfigValue(key, value);
  }
  base::Status WithTransaction(const ConfigTransactionAction& action,
                               const std::vector<TransactionOption>& options = {}) override;

  SQLDatabase& db() { return *db_; }

 private:
  const std::unique_ptr<SQLDatabase> db_;
  SQLConfigRepository repo_;
};

std::unique_ptr<Config> CreateSQLConfig(std::unique_ptr<SQLDatabase> db);

}  // namespace sinkkit

#endif  // ORVEL_PKG_SINKKIT_CONFIG_H_

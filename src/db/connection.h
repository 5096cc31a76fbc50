#pragma once
// One connection to PostgreSQL through libpq, the rows it returns and the
// transactions it runs.
//
//   auto connection = GRELK_TRY(Connection::open(url));
//   auto rows = GRELK_TRY(connection.query("SELECT ca_id, serial_counter FROM ca_state WHERE ca_type = $1",
//                                          Params().text("root")));
//   for (const Row& row : rows) {
//     std::string id = GRELK_TRY(row.get<std::string>("ca_id"));
//     std::int64_t counter = GRELK_TRY(row.get<std::int64_t>("serial_counter"));
//   }
//
// Results come in binary and are read by column name with the exact type the
// caller names; a missing column, a column of another type or an unexpected
// NULL is a decode error that names the column.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "db/client_error.h"
#include "db/params.h"

struct pg_conn;
struct pg_result;

namespace grelk::db {

// The JSON text of a json or jsonb column.
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

class Row {
 public:
  // T is one of: std::string (TEXT, VARCHAR, CHAR, NAME), Bytes or
  // SecretBytes (BYTEA), std::int64_t (BIGINT), std::int32_t (INTEGER), bool
  // (BOOLEAN), core::UtcDateTime (TIMESTAMPTZ), JsonText (JSON, JSONB),
  // std::vector<std::string> (TEXT[]), std::vector<std::int32_t>
  // (INTEGER[]); or std::optional of one of them, which reads NULL as
  // nothing. Arrays must be one-dimensional without NULL elements.
  template <typename T>
  Result<T, ClientError> get(std::string_view column) const;

 private:
  friend class Rows;
  Row(std::shared_ptr<const pg_result> result, int index) : result_(std::move(result)), index_(index) {}

  std::shared_ptr<const pg_result> result_;
  int index_ = 0;
};

class Rows {
 public:
  // A result set built in memory the way libpq hands one over, each cell in
  // binary form, NULL where it holds nothing: rows decoded without a server.
  struct Column {
    std::string name;
    unsigned type_oid = 0;
  };
  static Result<Rows, ClientError> in_memory(const std::vector<Column>& columns,
                                             const std::vector<std::vector<std::optional<Bytes>>>& rows);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t index) const { return Row(result_, static_cast<int>(index)); }
  // The number of rows an INSERT, UPDATE or DELETE changed.
  std::uint64_t affected() const;

  class Iterator {
   public:
    Row operator*() const { return (*rows_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class Rows;
    Iterator(const Rows* rows, std::size_t index) : rows_(rows), index_(index) {}
    const Rows* rows_;
    std::size_t index_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  friend class Connection;
  explicit Rows(std::shared_ptr<const pg_result> result) : result_(std::move(result)) {}

  std::shared_ptr<const pg_result> result_;
};

class Transaction;

class Connection {
 public:
  // Opens a connection from a "postgres://" or "postgresql://" URL and waits
  // until it works. Anything else is refused before libpq sees it (libpq
  // would take it for a database name on the local server). The URL's
  // connect_timeout holds, else 30 seconds; its sslmode holds, else libpq's
  // default. A password in the URL never appears in the error; a raw "@"
  // in the user information (libpq would misread it) is refused.
  static Result<Connection, ClientError> open(std::string_view url);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Every row of the statement.
  Result<Rows, ClientError> query(std::string_view sql, const Params& params = {});
  // The first row; RowNotFound when there is none.
  Result<Row, ClientError> query_one(std::string_view sql, const Params& params = {});
  // The first row, or nothing.
  Result<std::optional<Row>, ClientError> query_optional(std::string_view sql, const Params& params = {});
  // The number of rows changed.
  Result<std::uint64_t, ClientError> execute(std::string_view sql, const Params& params = {});

  // BEGIN, or inside an open transaction a SAVEPOINT: a nested transaction
  // whose rollback undoes only its own statements and leaves the outer one
  // usable. Statements run through the transaction until it is committed;
  // one abandoned without commit() is rolled back before the connection's
  // next statement (or by the server when the connection closes): its
  // destructor sends nothing. Nested transactions end before the one they
  // are in (as scopes do).
  Result<Transaction, ClientError> begin();

 private:
  friend class Transaction;
  struct Finish {
    void operator()(pg_conn* connection) const;
  };
  explicit Connection(pg_conn* connection) : connection_(connection) {}
  // Ends the transaction at `level` (1: the outermost) without its changes.
  void roll_back(int level);
  // Notes that the transaction at `level` was dropped without commit: it is
  // rolled back by settle(), before the next statement. Sends nothing.
  void abandon(int level) noexcept;
  // Rolls back what was abandoned, if anything.
  void settle();

  std::unique_ptr<pg_conn, Finish> connection_;
  int transaction_depth_ = 0;
  // The outermost transaction level abandoned and not yet rolled back; 0
  // for none.
  int abandoned_level_ = 0;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : connection_(other.connection_), level_(other.level_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<Rows, ClientError> query(std::string_view sql, const Params& params = {}) {
    return connection_->query(sql, params);
  }
  Result<Row, ClientError> query_one(std::string_view sql, const Params& params = {}) {
    return connection_->query_one(sql, params);
  }
  Result<std::optional<Row>, ClientError> query_optional(std::string_view sql, const Params& params = {}) {
    return connection_->query_optional(sql, params);
  }
  Result<std::uint64_t, ClientError> execute(std::string_view sql, const Params& params = {}) {
    return connection_->execute(sql, params);
  }

  // COMMIT (RELEASE of a nested one); afterwards the transaction is over
  // either way. One in which a statement failed is rolled back and reported.
  Result<void, ClientError> commit();

 private:
  friend class Connection;
  Transaction(Connection& connection, int level) : connection_(&connection), level_(level) {}

  Connection* connection_;  // null once committed or moved from
  int level_;               // 1 for BEGIN, 2 and up for savepoints
};

}  // namespace grelk::db

#include "db/connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "db/libpq_library.h"
#include "db/url.h"
#include "db/wire.h"

namespace grelk::db {
namespace {

// libpq's messages end in a line feed and may go on with hint lines
// ("\tIs the server running ...?"): the first line is the message.
std::string first_line(const char* text) {
  std::string_view view = text ? text : "";
  view = view.substr(0, view.find('\n'));
  while (!view.empty() && (view.back() == '\r' || view.back() == ' ')) view.remove_suffix(1);
  return std::string(view.empty() ? "unknown error" : view);
}

void ignore_notice(void*, const char*) {}

std::shared_ptr<const pg_result> hold(PGresult* result) {
  return std::shared_ptr<const pg_result>(result, [](const pg_result* r) { PQclear(const_cast<PGresult*>(r)); });
}

ClientError server_error(PGconn* connection, const PGresult* result) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // Without a primary message the failure is libpq's own (a lost connection).
  return ClientError::server(sqlstate ? sqlstate : "", primary ? first_line(primary) : first_line(PQerrorMessage(connection)));
}

Result<std::shared_ptr<const pg_result>, ClientError> run(PGconn* connection, std::string_view sql,
                                                          const Params& params) {
  if (params.error()) return unexpected(*params.error());
  const std::size_t count = params.size();
  std::vector<const char*> values(count);
  std::vector<int> lengths(count);
  std::vector<int> formats(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    const SecretBytes& value = params.values()[i];
    // A present empty value still needs a non-null pointer: null means NULL.
    static const char kEmpty = 0;
    values[i] = params.nulls()[i] ? nullptr : value.empty() ? &kEmpty : reinterpret_cast<const char*>(value.data());
    lengths[i] = static_cast<int>(value.size());
  }
  static_assert(std::is_same_v<Oid, unsigned int>);
  const std::string statement(sql);
  auto result = hold(PQexecParams(connection, statement.c_str(), static_cast<int>(count), params.types().data(),
                                  values.data(), lengths.data(), formats.data(), 1));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return unexpected(server_error(connection, result.get()));
  return result;
}

// ---- decoding one value ----

struct Cell {
  const std::uint8_t* data;
  std::size_t size;
};

template <typename T>
struct Decoder;

template <>
struct Decoder<std::string> {
  static bool accepts(unsigned oid) {
    return oid == wire::kText || oid == wire::kVarchar || oid == wire::kBpchar || oid == wire::kName;
  }
  static unsigned expected() { return wire::kText; }
  static Result<std::string, std::string> decode(Cell cell) {
    return std::string(reinterpret_cast<const char*>(cell.data), cell.size);
  }
};

template <>
struct Decoder<Bytes> {
  static bool accepts(unsigned oid) { return oid == wire::kBytea; }
  static unsigned expected() { return wire::kBytea; }
  static Result<Bytes, std::string> decode(Cell cell) { return Bytes(cell.data, cell.data + cell.size); }
};

template <>
struct Decoder<SecretBytes> {
  static bool accepts(unsigned oid) { return oid == wire::kBytea; }
  static unsigned expected() { return wire::kBytea; }
  static Result<SecretBytes, std::string> decode(Cell cell) { return SecretBytes(ByteView(cell.data, cell.size)); }
};

template <typename Int, unsigned Oid>
struct IntegerDecoder {
  static bool accepts(unsigned oid) { return oid == Oid; }
  static unsigned expected() { return Oid; }
  static Result<Int, std::string> decode(Cell cell) {
    if (cell.size != sizeof(Int)) return unexpected("malformed value of " + std::to_string(cell.size) + " bytes");
    if constexpr (sizeof(Int) == 8) {
      return wire::get_int64(cell.data);
    } else {
      return wire::get_int32(cell.data);
    }
  }
};
template <>
struct Decoder<std::int64_t> : IntegerDecoder<std::int64_t, wire::kInt8> {};
template <>
struct Decoder<std::int32_t> : IntegerDecoder<std::int32_t, wire::kInt4> {};

template <>
struct Decoder<bool> {
  static bool accepts(unsigned oid) { return oid == wire::kBool; }
  static unsigned expected() { return wire::kBool; }
  static Result<bool, std::string> decode(Cell cell) {
    if (cell.size != 1) return unexpected(std::string("malformed BOOLEAN"));
    return cell.data[0] != 0;
  }
};

template <>
struct Decoder<core::UtcDateTime> {
  static bool accepts(unsigned oid) { return oid == wire::kTimestamptz; }
  static unsigned expected() { return wire::kTimestamptz; }
  static Result<core::UtcDateTime, std::string> decode(Cell cell) {
    if (cell.size != 8) return unexpected(std::string("malformed TIMESTAMPTZ"));
    const std::int64_t micros = wire::get_int64(cell.data);
    // 'infinity' and '-infinity' name no instant.
    if (micros == INT64_MAX || micros == INT64_MIN) return unexpected(std::string("infinite TIMESTAMPTZ"));
    return wire::from_postgres_micros(micros);
  }
};

template <>
struct Decoder<JsonText> {
  static bool accepts(unsigned oid) { return oid == wire::kJson || oid == wire::kJsonb; }
  static unsigned expected() { return wire::kJsonb; }
  static Result<JsonText, std::string> decode(Cell cell, unsigned oid) {
    if (oid == wire::kJson) return JsonText{std::string(reinterpret_cast<const char*>(cell.data), cell.size)};
    if (cell.size == 0 || cell.data[0] != 1) return unexpected(std::string("unknown jsonb version"));
    return JsonText{std::string(reinterpret_cast<const char*>(cell.data) + 1, cell.size - 1)};
  }
};

// A one-dimensional array of a fixed element type without NULL elements.
template <typename Element, unsigned ArrayOid, unsigned ElementOid>
struct ArrayDecoder {
  static bool accepts(unsigned oid) { return oid == ArrayOid; }
  static unsigned expected() { return ArrayOid; }
  static Result<std::vector<Element>, std::string> decode(Cell cell) {
    std::size_t at = 0;
    auto need = [&](std::size_t n) { return cell.size - at >= n; };
    auto next_int32 = [&] {
      const std::int32_t value = wire::get_int32(cell.data + at);
      at += 4;
      return value;
    };
    if (!need(12)) return unexpected(std::string("malformed array"));
    const std::int32_t dimensions = next_int32();
    next_int32();  // has NULLs: each element says so itself
    if (static_cast<unsigned>(next_int32()) != ElementOid) return unexpected(std::string("array of another type"));
    std::vector<Element> elements;
    if (dimensions == 0) return elements;
    if (dimensions != 1) return unexpected("array of " + std::to_string(dimensions) + " dimensions");
    if (!need(8)) return unexpected(std::string("malformed array"));
    const std::int32_t count = next_int32();
    next_int32();  // lower bound
    if (count < 0) return unexpected(std::string("malformed array"));
    for (std::int32_t i = 0; i < count; ++i) {
      if (!need(4)) return unexpected(std::string("malformed array"));
      const std::int32_t length = next_int32();
      if (length < 0) return unexpected("NULL array element " + std::to_string(i + 1));
      if (!need(static_cast<std::size_t>(length))) return unexpected(std::string("malformed array"));
      auto element = Decoder<Element>::decode(Cell{cell.data + at, static_cast<std::size_t>(length)});
      if (!element) return unexpected(std::move(element).error());
      elements.push_back(std::move(*element));
      at += static_cast<std::size_t>(length);
    }
    if (at != cell.size) return unexpected(std::string("malformed array"));
    return elements;
  }
};
template <>
struct Decoder<std::vector<std::string>> : ArrayDecoder<std::string, wire::kTextArray, wire::kText> {};
template <>
struct Decoder<std::vector<std::int32_t>> : ArrayDecoder<std::int32_t, wire::kInt4Array, wire::kInt4> {};

template <typename T>
struct Column {
  using Value = T;
  static constexpr bool kOptional = false;
};
template <typename T>
struct Column<std::optional<T>> {
  using Value = T;
  static constexpr bool kOptional = true;
};

template <typename T>
Result<T, ClientError> decode_column(const PGresult* result, int row, std::string_view column) {
  using Reader = Decoder<typename Column<T>::Value>;
  const int index = PQfnumber(result, std::string(column).c_str());
  if (index < 0) return unexpected(ClientError::decode(column, "no such column"));
  // The type is checked before NULL: a column of the wrong type is wrong in
  // every row, NULL or not.
  const unsigned oid = PQftype(result, index);
  if (!Reader::accepts(oid)) {
    return unexpected(ClientError::decode(
        column, "expected " + wire::type_name(Reader::expected()) + ", found " + wire::type_name(oid)));
  }
  if (PQgetisnull(result, row, index) == 1) {
    if constexpr (Column<T>::kOptional) {
      return T{};
    } else {
      return unexpected(ClientError::decode(column, "unexpected NULL"));
    }
  }
  const Cell cell{reinterpret_cast<const std::uint8_t*>(PQgetvalue(result, row, index)),
                  static_cast<std::size_t>(PQgetlength(result, row, index))};
  auto decoded = [&] {
    if constexpr (std::is_same_v<Reader, Decoder<JsonText>>) {
      return Reader::decode(cell, oid);
    } else {
      return Reader::decode(cell);
    }
  }();
  if (!decoded) return unexpected(ClientError::decode(column, std::move(decoded).error()));
  return T(std::move(*decoded));
}

}  // namespace

// ---- Row and Rows ----

template <typename T>
Result<T, ClientError> Row::get(std::string_view column) const {
  return decode_column<T>(result_.get(), index_, column);
}

#define GRELK_DB_ROW_TYPE(T)                                                          \
  template Result<T, ClientError> Row::get<T>(std::string_view) const;                \
  template Result<std::optional<T>, ClientError> Row::get<std::optional<T>>(std::string_view) const;
GRELK_DB_ROW_TYPE(std::string)
GRELK_DB_ROW_TYPE(Bytes)
GRELK_DB_ROW_TYPE(SecretBytes)
GRELK_DB_ROW_TYPE(std::int64_t)
GRELK_DB_ROW_TYPE(std::int32_t)
GRELK_DB_ROW_TYPE(bool)
GRELK_DB_ROW_TYPE(core::UtcDateTime)
GRELK_DB_ROW_TYPE(JsonText)
GRELK_DB_ROW_TYPE(std::vector<std::string>)
GRELK_DB_ROW_TYPE(std::vector<std::int32_t>)
#undef GRELK_DB_ROW_TYPE

Result<Rows, ClientError> Rows::in_memory(const std::vector<Column>& columns,
                                          const std::vector<std::vector<std::optional<Bytes>>>& rows) {
  if (auto missing = load_libpq()) return unexpected(ClientError::connection(*missing));
  std::shared_ptr<const pg_result> result = hold(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
  PGresult* building = const_cast<PGresult*>(result.get());
  auto refused = [] { return unexpected(ClientError::connection("cannot build a result set in memory")); };
  if (building == nullptr) return refused();
  std::vector<PGresAttDesc> descriptions(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    descriptions[i].name = const_cast<char*>(columns[i].name.c_str());
    descriptions[i].format = 1;
    descriptions[i].typid = columns[i].type_oid;
    descriptions[i].typlen = -1;
    descriptions[i].atttypmod = -1;
  }
  if (PQsetResultAttrs(building, static_cast<int>(descriptions.size()), descriptions.data()) == 0) return refused();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != columns.size()) return refused();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::optional<Bytes>& cell = rows[r][c];
      // libpq copies the value; an empty one still needs a pointer.
      static char empty = 0;
      char* value = cell ? (cell->empty() ? &empty : reinterpret_cast<char*>(const_cast<std::uint8_t*>(cell->data())))
                         : nullptr;
      const int length = cell ? static_cast<int>(cell->size()) : -1;
      if (PQsetvalue(building, static_cast<int>(r), static_cast<int>(c), value, length) == 0) return refused();
    }
  }
  return Rows(std::move(result));
}

std::size_t Rows::size() const { return static_cast<std::size_t>(PQntuples(result_.get())); }

std::uint64_t Rows::affected() const {
  const char* text = PQcmdTuples(const_cast<PGresult*>(result_.get()));
  return text && *text ? std::stoull(text) : 0;
}

// ---- Connection ----

void Connection::Finish::operator()(pg_conn* connection) const { PQfinish(connection); }

Result<Connection, ClientError> Connection::open(std::string_view url) {
  if (!has_postgres_scheme(url)) {
    return unexpected(ClientError::configuration(
        "invalid database URL: it must start with postgres:// or postgresql://"));
  }
  // libpq ends the user information at the first "@": a raw "@" in a
  // password makes it read part of the password as host and port, and
  // quote that in its error.
  const std::size_t authority = url.find("://") + 3;
  const std::string_view before_path = url.substr(authority, url.find('/', authority) - authority);
  if (std::count(before_path.begin(), before_path.end(), '@') > 1) {
    return unexpected(ClientError::configuration(
        "invalid database URL: an \"@\" in the user name or password must be written as %40"));
  }
  if (auto missing = load_libpq()) return unexpected(ClientError::connection(*missing));
  const std::string url_text(url);
  // Settings before "dbname" are defaults the URL may override; those after
  // it hold whatever the URL says. Our texts are UTF-8.
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {"30", "grelk-shell", url_text.c_str(), "UTF8", nullptr};
  PGconn* raw = PQconnectdbParams(keywords, values, 1);
  if (!raw) return unexpected(ClientError::connection("out of memory"));
  Connection connection(raw);
  if (PQstatus(raw) != CONNECTION_OK) {
    return unexpected(ClientError::connection(without_passwords(first_line(PQerrorMessage(raw)), url)));
  }
  // Server notices would otherwise be printed on standard error by libpq.
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  return connection;
}

Connection::~Connection() = default;

Result<Rows, ClientError> Connection::query(std::string_view sql, const Params& params) {
  settle();
  return Rows(GRELK_TRY(run(connection_.get(), sql, params)));
}

Result<Row, ClientError> Connection::query_one(std::string_view sql, const Params& params) {
  Rows rows = GRELK_TRY(query(sql, params));
  if (rows.empty()) return unexpected(ClientError::row_not_found());
  return rows[0];
}

Result<std::optional<Row>, ClientError> Connection::query_optional(std::string_view sql, const Params& params) {
  Rows rows = GRELK_TRY(query(sql, params));
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(rows[0]);
}

Result<std::uint64_t, ClientError> Connection::execute(std::string_view sql, const Params& params) {
  return GRELK_TRY(query(sql, params)).affected();
}

namespace {

std::string savepoint(int level) { return "grelk_" + std::to_string(level); }

ClientError rolled_back() { return ClientError::server("", "transaction rolled back after a failed statement"); }

}  // namespace

Result<Transaction, ClientError> Connection::begin() {
  const int level = transaction_depth_ + 1;
  auto begun = execute(level == 1 ? std::string("BEGIN") : "SAVEPOINT " + savepoint(level));
  if (!begun) return unexpected(std::move(begun).error());
  transaction_depth_ = level;
  return Transaction(*this, level);
}

void Connection::roll_back(int level) {
  // Nothing to report: a broken connection has lost the transaction anyway.
  if (level == 1) {
    auto ignored = execute("ROLLBACK");
    (void)ignored;
  } else {
    auto ignored = execute("ROLLBACK TO SAVEPOINT " + savepoint(level));
    ignored = execute("RELEASE SAVEPOINT " + savepoint(level));
  }
  transaction_depth_ = level - 1;
}

void Connection::abandon(int level) noexcept {
  if (abandoned_level_ == 0 || level < abandoned_level_) abandoned_level_ = level;
  transaction_depth_ = level - 1;
}

void Connection::settle() {
  // Taken first: the rollback's own statements pass through here.
  if (const int level = std::exchange(abandoned_level_, 0); level > 0) roll_back(level);
}

// ---- Transaction ----

Transaction::~Transaction() {
  if (connection_) connection_->abandon(level_);
}

Result<void, ClientError> Transaction::commit() {
  Connection* connection = connection_;
  connection_ = nullptr;
  // A nested transaction dropped inside this one is rolled back first.
  connection->settle();
  if (level_ > 1) {
    // RELEASE fails when a statement of the savepoint failed.
    auto released = connection->execute("RELEASE SAVEPOINT " + savepoint(level_));
    if (!released) {
      connection->roll_back(level_);
      // 25P02: the transaction was aborted by a failed statement.
      if (released.error().sqlstate() == "25P02") return unexpected(rolled_back());
      return unexpected(std::move(released).error());
    }
    connection->transaction_depth_ = level_ - 1;
    return {};
  }
  connection->transaction_depth_ = 0;
  auto result = run(connection->connection_.get(), "COMMIT", {});
  if (!result) return unexpected(std::move(result).error());
  // COMMIT of a transaction that a failed statement aborted succeeds, and
  // says ROLLBACK.
  if (std::string_view(PQcmdStatus(const_cast<PGresult*>(result->get()))) == "ROLLBACK") {
    return unexpected(rolled_back());
  }
  return {};
}

}  // namespace grelk::db

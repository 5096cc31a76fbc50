// test-labels: db
// The libpq wrapper against a real server: every parameter type written and
// read back, checked through psql; reads that do not depend on the session's
// time zone or date style; decode errors that name the column; parameters
// refused before they are sent; server errors without DETAIL; transactions;
// and connections that fail in each way a network can fail.

#include "db/connection.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "db/wire.h"
#include "testing/database.h"

namespace grelk::db {
namespace {

using testing::LocalPort;
using testing::TestDatabase;

Connection open(const std::string& url) {
  auto connection = Connection::open(url);
  if (!connection) throw std::runtime_error("cannot connect: " + connection.error().debug());
  return std::move(*connection);
}

constexpr const char* kTypedTable =
    "CREATE TABLE typed (n int4, t text, b bytea, i4 int4, i8 int8, f bool, ts timestamptz, j json, jb jsonb, "
    "ta text[], ia int4[])";
// The statements send json and int4[] as text cast on the server: nothing
// else sends those types, but rows of them are read back.
constexpr const char* kInsertTyped =
    "INSERT INTO typed (n, t, b, i4, i8, f, ts, j, jb, ta, ia) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8::json, $9, $10, $11::int4[])";

TEST(DbConnection, EveryParameterTypeReachesTheServerAsSentAndReadsBack) {
  TestDatabase database;
  database.psql(kTypedTable);
  Connection connection = open(database.url());

  const std::string text = "O'Brien\"; DROP TABLE typed; -- \\ \xC3\xBC";
  const Bytes bytes = {0x00, 0xff, 0x27, 0x5c};
  // 1999-12-31T23:59:59.5Z: before the server's epoch, with a fraction.
  const core::UtcDateTime time{946'684'799, 500'000'000};
  const std::vector<std::string> texts = {"a,b", "", "q\"uote", "NULL"};
  const std::vector<std::int32_t> numbers = {1, -2, INT32_MAX};
  const std::string numbers_text = "{1,-2,2147483647}";
  Params row;
  row.int4(1).text(text).bytea(bytes).int4(INT32_MIN).int8(INT64_MAX).boolean(true).timestamptz(time);
  row.text(R"({"b": 1, "a": [true, null]})").jsonb(R"({"b":1,"a":"x"})").text_array(texts).text(numbers_text);
  ASSERT_TRUE(connection.execute(kInsertTyped, row));
  Params empty;
  empty.int4(2).text("").bytea(Bytes{}).int4(0).int8(0).boolean(false).timestamptz(core::UtcDateTime{0, 0});
  empty.text("[]").jsonb("{}").text_array({}).text("{}");
  ASSERT_TRUE(connection.execute(kInsertTyped, empty));
  Params nulls;
  nulls.int4(3).text(std::nullopt).bytea(std::nullopt).int4(std::nullopt).int8(std::nullopt).boolean(std::nullopt);
  nulls.timestamptz(std::nullopt).text(std::nullopt).jsonb(std::nullopt);
  ASSERT_TRUE(connection.execute("INSERT INTO typed (n, t, b, i4, i8, f, ts, j, jb) VALUES ($1, $2, $3, $4, $5, $6, "
                                 "$7, $8::json, $9)",
                                 nulls));

  EXPECT_EQ(database.psql("SELECT t, encode(b, 'hex'), i4, i8, f, ts, j, jb, ta, ia FROM typed ORDER BY n"),
            text + "|00ff275c|-2147483648|9223372036854775807|t|1999-12-31 23:59:59.5+00|"
                   "{\"b\": 1, \"a\": [true, null]}|{\"a\": \"x\", \"b\": 1}|{\"a,b\",\"\",\"q\\\"uote\",\"NULL\"}|"
                   "{1,-2,2147483647}\n"
                   "||0|0|f|1970-01-01 00:00:00+00|[]|{}|{}|{}\n"
                   "|||||||||\n");

  auto rows = connection.query("SELECT * FROM typed ORDER BY n");
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 3u);
  const Row first = (*rows)[0];
  EXPECT_EQ(first.get<std::string>("t").value(), text);
  EXPECT_EQ(first.get<Bytes>("b").value(), bytes);
  EXPECT_EQ(first.get<SecretBytes>("b").value(), SecretBytes(bytes));
  EXPECT_EQ(first.get<std::int32_t>("i4").value(), INT32_MIN);
  EXPECT_EQ(first.get<std::int64_t>("i8").value(), INT64_MAX);
  EXPECT_EQ(first.get<bool>("f").value(), true);
  EXPECT_EQ(first.get<core::UtcDateTime>("ts").value(), time);
  EXPECT_EQ(first.get<JsonText>("j").value().text, R"({"b": 1, "a": [true, null]})");
  EXPECT_EQ(first.get<JsonText>("jb").value().text, R"({"a": "x", "b": 1})");
  EXPECT_EQ(first.get<std::vector<std::string>>("ta").value(), texts);
  EXPECT_EQ(first.get<std::vector<std::int32_t>>("ia").value(), numbers);
  const Row second = (*rows)[1];
  EXPECT_EQ(second.get<std::optional<std::string>>("t").value(), std::optional<std::string>(""));
  EXPECT_EQ(second.get<Bytes>("b").value(), Bytes{});
  EXPECT_TRUE(second.get<std::vector<std::string>>("ta").value().empty());
  EXPECT_TRUE(second.get<std::vector<std::int32_t>>("ia").value().empty());
  const Row third = (*rows)[2];
  EXPECT_FALSE(third.get<std::optional<std::string>>("t").value());
  EXPECT_FALSE(third.get<std::optional<Bytes>>("b").value());
  EXPECT_FALSE(third.get<std::optional<std::int32_t>>("i4").value());
  EXPECT_FALSE(third.get<std::optional<std::int64_t>>("i8").value());
  EXPECT_FALSE(third.get<std::optional<bool>>("f").value());
  EXPECT_FALSE(third.get<std::optional<core::UtcDateTime>>("ts").value());
  EXPECT_FALSE(third.get<std::optional<JsonText>>("jb").value());
  EXPECT_FALSE(third.get<std::optional<std::vector<std::string>>>("ta").value());
}

// Several rows in one statement: each column sent as an array and unnested
// into rows on the server.
TEST(DbConnection, ArraysOfBytesAndTimesUnnestIntoRows) {
  TestDatabase database;
  Connection connection = open(database.url());
  const std::vector<Bytes> bytes = {{0x00, 0xff, 0x27}, {}, {0x5c}};
  const std::vector<core::UtcDateTime> times = {{946'684'799, 500'000'000}, {0, 0}, {4'102'444'800, 1'000}};
  auto rows = connection.query("SELECT encode(b, 'hex') AS hex, t FROM unnest($1::bytea[], $2::timestamptz[]) "
                               "WITH ORDINALITY AS u (b, t, n) ORDER BY n",
                               Params().bytea_array(bytes).timestamptz_array(times));
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 3u);
  const char* hex[] = {"00ff27", "", "5c"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].get<std::string>("hex").value(), hex[i]);
    EXPECT_EQ((*rows)[i].get<core::UtcDateTime>("t").value(), times[i]);
  }
  auto none = connection.query("SELECT * FROM unnest($1::bytea[])", Params().bytea_array({}));
  ASSERT_TRUE(none) << none.error().debug();
  EXPECT_TRUE(none->empty());
}

TEST(DbConnection, TimesReadTheSameInAnySessionTimeZoneAndDateStyle) {
  TestDatabase database;
  database.psql("CREATE TABLE times (ts timestamptz); INSERT INTO times VALUES ('2030-06-01 12:34:56.789012+00')");
  for (const char* options : {"", "&options=-c%20TimeZone%3DPacific/Chatham%20-c%20DateStyle%3DSQL,DMY",
                              "&options=-c%20TimeZone%3DAmerica/St_Johns%20-c%20DateStyle%3DGerman"}) {
    Connection connection = open(database.url() + options);
    auto row = connection.query_one("SELECT ts, $1::timestamptz AS sent FROM times",
                                    Params().timestamptz(core::UtcDateTime{1'906'000'000, 1'000}));
    ASSERT_TRUE(row) << row.error().debug();
    EXPECT_EQ(row->get<core::UtcDateTime>("ts").value(), (core::UtcDateTime{1'906'547'696, 789'012'000})) << options;
    EXPECT_EQ(row->get<core::UtcDateTime>("sent").value(), (core::UtcDateTime{1'906'000'000, 1'000})) << options;
  }
}

template <typename T>
Result<void, ClientError> read_as(const Row& row, std::string_view column) {
  auto value = row.get<T>(column);
  if (!value) return unexpected(std::move(value).error());
  return {};
}

TEST(DbConnection, DecodeErrorsNameTheColumnAndWhatWasFound) {
  TestDatabase database;
  Connection connection = open(database.url());
  struct Case {
    const char* sql;
    const char* column;
    Result<void, ClientError> (*read)(const Row&, std::string_view);
    const char* message;
  };
  const Case cases[] = {
      {"SELECT 1::int4 AS n", "n", read_as<std::int64_t>, "column \"n\": expected BIGINT, found INTEGER"},
      {"SELECT 1::int8 AS n", "n", read_as<std::optional<std::int32_t>>,
       "column \"n\": expected INTEGER, found BIGINT"},
      {"SELECT 2::int2 AS s", "s", read_as<std::int32_t>, "column \"s\": expected INTEGER, found SMALLINT"},
      {"SELECT NULL::text AS t", "t", read_as<std::string>, "column \"t\": unexpected NULL"},
      {"SELECT NULL::int4 AS t", "t", read_as<std::optional<std::string>>,
       "column \"t\": expected TEXT, found INTEGER"},
      {"SELECT 1 AS n", "m", read_as<std::int32_t>, "column \"m\": no such column"},
      {"SELECT now()::timestamp AS ts", "ts", read_as<core::UtcDateTime>,
       "column \"ts\": expected TIMESTAMPTZ, found TIMESTAMP"},
      {"SELECT 'infinity'::timestamptz AS ts", "ts", read_as<core::UtcDateTime>,
       "column \"ts\": infinite TIMESTAMPTZ"},
      {"SELECT ARRAY[[1, 2], [3, 4]]::int4[] AS a", "a", read_as<std::vector<std::int32_t>>,
       "column \"a\": array of 2 dimensions"},
      {"SELECT ARRAY['a', NULL]::text[] AS a", "a", read_as<std::vector<std::string>>,
       "column \"a\": NULL array element 2"},
  };
  for (const Case& c : cases) {
    auto row = connection.query_one(c.sql);
    ASSERT_TRUE(row) << c.sql << ": " << row.error().debug();
    auto read = c.read(*row, c.column);
    ASSERT_FALSE(read) << c.sql;
    EXPECT_EQ(read.error().kind(), ClientError::Kind::Decode) << c.sql;
    EXPECT_EQ(read.error().message(), c.message) << c.sql;
  }
  // Any text type reads as text.
  auto texts = connection.query_one("SELECT 'v'::varchar AS v, 'c'::char(1) AS c, 'n'::name AS n");
  EXPECT_EQ(texts->get<std::string>("v").value() + texts->get<std::string>("c").value() +
                texts->get<std::string>("n").value(),
            "vcn");
  auto none = connection.query_one("SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ClientError::Kind::RowNotFound);
  EXPECT_FALSE(connection.query_optional("SELECT 1 WHERE false").value());
}

// Rows built in memory, as the fuzz target of row decoding builds them, read
// like the server's: binary cells, NULLs, and a malformed cell named.
TEST(DbRows, ARowSetBuiltInMemoryDecodesAsTheServersDoes) {
  Bytes id;
  wire::put_int64(id, 42);
  Bytes when;
  wire::put_int64(when, 0);
  const std::vector<Rows::Column> columns = {
      {"id", wire::kInt8}, {"name", wire::kText}, {"gone", wire::kText}, {"at", wire::kTimestamptz},
      {"short", wire::kInt4}};
  const std::vector<std::vector<std::optional<Bytes>>> cells = {
      {id, Bytes{'r', 'o', 'o', 't'}, std::nullopt, when, Bytes{0, 0, 1}},
      {id, Bytes{}, Bytes{'x'}, when, Bytes{0, 0, 0, 7}}};
  auto rows = Rows::in_memory(columns, cells);
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u);
  const Row first = (*rows)[0];
  EXPECT_EQ(first.get<std::int64_t>("id").value(), 42);
  EXPECT_EQ(first.get<std::string>("name").value(), "root");
  EXPECT_EQ(first.get<std::optional<std::string>>("gone").value(), std::nullopt);
  EXPECT_EQ(first.get<core::UtcDateTime>("at").value().seconds, 946684800);  // 2000-01-01
  EXPECT_EQ(first.get<std::int32_t>("short").error().message(), "column \"short\": malformed value of 3 bytes");
  EXPECT_EQ((*rows)[1].get<std::string>("name").value(), "");
  EXPECT_EQ((*rows)[1].get<std::int32_t>("short").value(), 7);
}

TEST(DbConnection, ValuesThatCannotBeSentAsTypedAreRefusedBeforeTheServerSeesThem) {
  TestDatabase database;
  database.psql(kTypedTable);
  Connection connection = open(database.url());
  struct Case {
    const char* statement;
    Params params;
    const char* message;
  };
  const Case cases[] = {
      {"INSERT INTO typed (n, t) VALUES ($1, $2)", Params().int4(1).text(std::string_view("cut\0here", 8)),
       "parameter $2: text holds a NUL byte"},
      {"INSERT INTO typed (n, t) VALUES ($1, $2)", Params().int4(1).text("\xC3("),
       "parameter $2: text is not valid UTF-8"},
      {"INSERT INTO typed (n, jb) VALUES ($1, $2)", Params().int4(1).jsonb(std::string_view("{\"a\":\"\0\"}", 9)),
       "parameter $2: text holds a NUL byte"},
      {"INSERT INTO typed (n, ta) VALUES ($1, $2)", Params().int4(1).text_array({"fine", std::string("b\0d", 3)}),
       "parameter $2: element 2: text holds a NUL byte"},
      {"INSERT INTO typed (n, ts) VALUES ($1, $2)", Params().int4(1).timestamptz(core::UtcDateTime{INT64_MAX, 0}),
       "parameter $2: time 9223372036854775807 s after 1970 is beyond a TIMESTAMPTZ"},
      {"INSERT INTO typed (n, ts) SELECT $1, unnest($2::timestamptz[])",
       Params().int4(1).timestamptz_array({core::UtcDateTime{0, 0}, core::UtcDateTime{INT64_MAX, 0}}),
       "parameter $2: element 2: time 9223372036854775807 s after 1970 is beyond a TIMESTAMPTZ"},
  };
  for (const Case& c : cases) {
    auto result = connection.execute(c.statement, c.params);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Parameter);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(database.psql("SELECT count(*) FROM typed"), "0\n");
}

TEST(DbConnection, ServerErrorsCarryTheSqlstateAndThePrimaryMessageOnly) {
  TestDatabase database;
  database.psql("CREATE TABLE keys (k bytea PRIMARY KEY)");
  Connection connection = open(database.url());
  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  ASSERT_TRUE(connection.execute("INSERT INTO keys VALUES ($1)", Params().bytea(secret)));
  auto again = connection.execute("INSERT INTO keys VALUES ($1)", Params().bytea(secret));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_unique_violation());
  EXPECT_EQ(again.error().message(), "duplicate key value violates unique constraint \"keys_pkey\"");
  EXPECT_EQ(again.error().debug(), "duplicate key value violates unique constraint \"keys_pkey\" (SQLSTATE 23505)");

  auto missing = connection.query("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sqlstate(), "42P01");
  EXPECT_FALSE(missing.error().is_unique_violation());
  EXPECT_EQ(missing.error().message(), "relation \"no_such_table\" does not exist");
}

TEST(DbTransaction, CommittedRowsStayAndAbandonedOnesAreRolledBack) {
  TestDatabase database;
  database.psql("CREATE TABLE t (n int4 PRIMARY KEY)");
  Connection connection = open(database.url());
  {
    auto transaction = connection.begin();
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(transaction->execute("INSERT INTO t VALUES ($1)", Params().int4(1)));
  }
  EXPECT_EQ(database.psql("SELECT count(*) FROM t"), "0\n");
  {
    auto transaction = connection.begin();
    ASSERT_TRUE(transaction->execute("INSERT INTO t VALUES ($1)", Params().int4(2)));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(database.psql("SELECT n FROM t"), "2\n");
  {
    // A failed statement aborts the transaction: its COMMIT is a failure,
    // not a silent rollback.
    auto transaction = connection.begin();
    ASSERT_TRUE(transaction->execute("INSERT INTO t VALUES ($1)", Params().int4(3)));
    EXPECT_FALSE(transaction->execute("INSERT INTO t VALUES ($1)", Params().int4(2)));
    auto committed = transaction->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "transaction rolled back after a failed statement");
  }
  EXPECT_EQ(database.psql("SELECT n FROM t"), "2\n");
  EXPECT_EQ(connection.query_one("SELECT count(*) AS c FROM t")->get<std::int64_t>("c").value(), 1);
}

TEST(DbTransaction, ANestedTransactionUndoesOnlyItsOwnStatements) {
  TestDatabase database;
  database.psql("CREATE TABLE t (n int4 PRIMARY KEY)");
  Connection connection = open(database.url());
  auto insert = [](Transaction& transaction, int n) {
    return transaction.execute("INSERT INTO t VALUES ($1)", Params().int4(n));
  };
  {
    auto outer = connection.begin();
    ASSERT_TRUE(outer);
    ASSERT_TRUE(insert(*outer, 1));
    {
      auto abandoned = connection.begin();
      ASSERT_TRUE(abandoned);
      ASSERT_TRUE(insert(*abandoned, 2));
    }
    {
      auto failing = connection.begin();
      ASSERT_TRUE(insert(*failing, 3));
      EXPECT_FALSE(insert(*failing, 1));  // a duplicate: the savepoint is aborted
      auto committed = failing->commit();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().message(), "transaction rolled back after a failed statement");
    }
    {
      auto kept = connection.begin();
      ASSERT_TRUE(insert(*kept, 4));
      ASSERT_TRUE(kept->commit());
    }
    ASSERT_TRUE(insert(*outer, 5));
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_EQ(database.psql("SELECT string_agg(n::text, ',' ORDER BY n) FROM t"), "1,4,5\n");
  {
    auto outer = connection.begin();
    auto inner = connection.begin();
    ASSERT_TRUE(insert(*inner, 6));
    ASSERT_TRUE(inner->commit());
  }
  EXPECT_EQ(database.psql("SELECT count(*) FROM t"), "3\n");
  // Dropped, a nested transaction sends nothing from its destructor: it is
  // rolled back before the next statement, the outer COMMIT included.
  {
    auto outer = connection.begin();
    ASSERT_TRUE(insert(*outer, 7));
    {
      auto dropped = connection.begin();
      ASSERT_TRUE(insert(*dropped, 8));
    }
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_EQ(database.psql("SELECT string_agg(n::text, ',' ORDER BY n) FROM t"), "1,4,5,7\n");
}

TEST(DbConnection, WhatIsNotAPostgresUrlNeverReachesLibpq) {
  for (const char* url : {"", "junk", "host=localhost dbname=grelk", "http://localhost/grelk", "POSTGRES://x/y"}) {
    auto connection = Connection::open(url);
    ASSERT_FALSE(connection) << url;
    EXPECT_EQ(connection.error().kind(), ClientError::Kind::Configuration);
    EXPECT_EQ(connection.error().message(), "invalid database URL: it must start with postgres:// or postgresql://");
  }
  // libpq would read the password's part after its "@" as host and port.
  auto raw_at = Connection::open("postgresql://grelk:p@ss:w0rd@127.0.0.1:5432/db");
  ASSERT_FALSE(raw_at);
  EXPECT_EQ(raw_at.error().message(),
            "invalid database URL: an \"@\" in the user name or password must be written as %40");
}

TEST(DbConnection, FailuresToConnectGiveLibpqsFirstLineAndNoPassword) {
  TestDatabase database;
  LocalPort refusing(LocalPort::Kind::Refusing);
  const std::string port = std::to_string(refusing.port());
  auto refused = Connection::open("postgresql://grelk:s3cret@127.0.0.1:" + port + "/db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Connection);
  EXPECT_EQ(refused.error().message(), "connection to server at \"127.0.0.1\", port " + port +
                                           " failed: Connection refused");

  std::string wrong = database.url();
  wrong.replace(wrong.find(':', 13) + 1, wrong.find('@') - wrong.find(':', 13) - 1, "not-the-password");
  auto denied = Connection::open(wrong);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("password authentication failed for user \"grelk\""), std::string::npos)
      << denied.error().message();
  EXPECT_EQ(denied.error().message().find("not-the-password"), std::string::npos);

  // libpq quotes a token it cannot decode: here, the password.
  auto garbled = Connection::open("postgresql://grelk:pa%zzword-1@127.0.0.1:" + port + "/db");
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "invalid percent-encoded token: \"****\"");
}

TEST(DbConnection, ASilentServerEndsInTheUrlsTimeOutOrElseThirtySeconds) {
  LocalPort silent(LocalPort::Kind::Silent);
  const std::string url = "postgresql://grelk@127.0.0.1:" + std::to_string(silent.port()) + "/db?sslmode=disable";
  for (const std::string& tried : {url + "&connect_timeout=2", url}) {
    auto connection = Connection::open(tried);
    ASSERT_FALSE(connection) << tried;
    EXPECT_EQ(connection.error().message(),
              "connection to server at \"127.0.0.1\", port " + std::to_string(silent.port()) + " failed: timeout expired")
        << tried;
  }
}

}  // namespace
}  // namespace grelk::db

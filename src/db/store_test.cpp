// test-labels: db
// PostgresStore against a real server: each operation's rows as psql reads
// them back, the audit row that follows each write, the failures that leave
// a row behind (an audit insert refused after the insert) and those that
// leave nothing (a revocation, its audit row included, refused inside the
// caller's transaction), and a revocation recorded once by writers that
// revoke at the same moment.

#include "db/store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "testing/database.h"

namespace grelk::db {
namespace {

using testing::TestDatabase;

// Each test gets its own TestDatabase, one connection and a store on it. Members are built in
// declaration order, so database_ exists before open() reads its url.
class Store : public ::testing::Test {
 protected:
  Store() : connection_(open()), store_(connection_) {}

  // Throws instead of returning Result because it runs from the constructor initializer; the
  // concurrency test also calls it for its extra connections.
  Connection open() {
    auto connection = Connection::open(database_.url());
    if (!connection) throw std::runtime_error(connection.error().debug());
    return std::move(*connection);
  }

  // The expected strings show the output format: columns joined by "|", each row ending in "\n".
  std::string psql(const std::string& sql) { return database_.psql(sql); }

  // Every optional field is left empty and no private key is set, which gives the NULL columns the
  // "bare" CA checks.
  static NewCa new_ca(const std::string& id, const std::string& common_name) {
    NewCa ca;
    ca.ca_id = id;
    ca.ca_type = DbCaType::Intermediate;
    ca.common_name = common_name;
    ca.algorithm = "ECDSA P-384";
    return ca;
  }

  // Fields in NewCertificate's aggregate order. All certificates share DER, algorithm, profile and
  // times, so rows differ only in serial and issuer.
  static NewCertificate new_certificate(const std::string& serial, const std::string& issuer) {
    return {serial,          "host " + serial,       "CN=host " + serial + ", O=Example",
            issuer,          Bytes{0x30, 0x03, 0x02, 0x01, 0x07}, "Ed25519",
            "tls-server",    core::UtcDateTime{1'767'225'600, 0}, core::UtcDateTime{1'798'761'600, 0}};
  }

  // A revocation in a transaction of its own, committed when it succeeds.
  static Result<std::optional<RevocationRecord>, DbError> revoke(Connection& connection,
                                                                 const NewRevocation& revocation) {
    // Any failure returns before commit, which abandons the transaction; the refusal tests count
    // on this to leave nothing behind.
    Transaction transaction = GRELK_TRY(connection.begin());
    // A temporary PostgresStore on the given connection, since this static helper has no access to
    // store_.
    auto recorded = GRELK_TRY(PostgresStore(connection).revoke_certificate(transaction, revocation));
    GRELK_TRY_VOID(transaction.commit());
    return recorded;
  }

  TestDatabase database_;
  Connection connection_;
  PostgresStore store_;
};

// bare checks NULLs and defaults. full sets every optional field and uses a name with quotes, a
// semicolon and a backslash to exercise parameter binding and JSON escaping.
TEST_F(Store, CreateCaStoresEveryFieldAndAnAuditRow) {
  NewCa bare = new_ca("bare", "Bare CA");
  NewCa full = new_ca("full", "Full \"CA\"; \\ O'Hara");
  full.ca_type = DbCaType::Software;
  full.certificate_der = Bytes{0x30, 0x00};
  // The key is stored as given, so its hex read-back equals these bytes.
  full.private_key_der = SecretBytes(Bytes{0x30, 0x2e, 0x02, 0x01, 0x00, 0xff});
  full.parent_ca_id = "bare";
  // The nanosecond field 123'456'000 reads back as .123456, the microsecond precision the column
  // keeps.
  full.not_before = core::UtcDateTime{1'767'225'600, 123'456'000};
  full.not_after = core::UtcDateTime{2'082'758'400, 0};
  full.cdp_base_url = "http://crl.example/";
  full.aia_base_url = "http://aia.example/";
  full.ocsp_url = "http://ocsp.example/";

  auto bare_record = store_.create_ca(bare);
  ASSERT_TRUE(bare_record) << bare_record.error().debug();
  auto full_record = store_.create_ca(full);
  ASSERT_TRUE(full_record) << full_record.error().debug();

  EXPECT_EQ(psql("SELECT ca_id, ca_type, common_name, certificate_der IS NULL, encrypted_private_key IS NULL, "
                 "key_nonce IS NULL, algorithm, serial_counter, parent_ca_id IS NULL, not_before IS NULL, "
                 "not_after IS NULL, cdp_base_url IS NULL FROM ca_state WHERE ca_id = 'bare'"),
            "bare|intermediate|Bare CA|t|t|t|ECDSA P-384|0|t|t|t|t\n");
  EXPECT_EQ(psql("SELECT ca_type, common_name, encode(certificate_der, 'hex'), encode(encrypted_private_key, 'hex'), "
                 "key_nonce IS NULL, parent_ca_id, not_before, not_after, cdp_base_url, aia_base_url, ocsp_url "
                 "FROM ca_state WHERE ca_id = 'full'"),
            "software|Full \"CA\"; \\ O'Hara|3000|302e020100ff|t|bare|2026-01-01 00:00:00.123456+00|"
            "2036-01-01 00:00:00+00|http://crl.example/|http://aia.example/|http://ocsp.example/\n");
  // details comes back as jsonb text, whose key order differs from the order create_ca inserted
  // them in.
  EXPECT_EQ(psql("SELECT action, actor, target_type, target_id, details FROM audit_log ORDER BY id"),
            "ca_created|system|ca|bare|{\"ca_type\": \"intermediate\", \"algorithm\": \"ECDSA P-384\", "
            "\"common_name\": \"Bare CA\"}\n"
            "ca_created|system|ca|full|{\"ca_type\": \"software\", \"algorithm\": \"ECDSA P-384\", "
            "\"common_name\": \"Full \\\"CA\\\"; \\\\ O'Hara\"}\n");

  // The returned record is the row as inserted, defaults included.
  EXPECT_EQ(full_record->common_name, full.common_name);
  // The stored key equals the key given, and no nonce is stored.
  EXPECT_EQ(full_record->encrypted_private_key, std::optional<SecretBytes>(full.private_key_der->clone()));
  EXPECT_FALSE(full_record->key_nonce);
  EXPECT_EQ(full_record->not_before, full.not_before);
  EXPECT_EQ(full_record->serial_counter, 0);
  EXPECT_FALSE(bare_record->certificate_der);
  EXPECT_FALSE(bare_record->not_after);
}

// The failed CA insert returns before audit() runs, so only the first CA's audit row exists.
TEST_F(Store, ADuplicateCaIsADatabaseErrorWithNoAuditRow) {
  ASSERT_TRUE(store_.create_ca(new_ca("root-1", "Root")));
  auto again = store_.create_ca(new_ca("root-1", "Other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DbError::Kind::Database);
  EXPECT_TRUE(again.error().is_unique_violation());
  // The error message names the table's primary-key constraint.
  EXPECT_EQ(again.error().message(), "Database error: duplicate key value violates unique constraint \"ca_state_pkey\"");
  EXPECT_EQ(psql("SELECT count(*) FROM audit_log"), "1\n");
  EXPECT_EQ(psql("SELECT common_name FROM ca_state"), "Root\n");
}

TEST_F(Store, AnAuditRowRefusedAfterTheInsertFailsTheCallAndLeavesTheRow) {
  // The check refuses any audit row whose target_id is 'refused'. Both the CA and the certificate
  // below use that id, so each data insert succeeds and its audit insert fails.
  psql("ALTER TABLE audit_log ADD CONSTRAINT no_audit CHECK (target_id <> 'refused')");
  auto ca = store_.create_ca(new_ca("refused", "Refused CA"));
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().message(),
            "Database error: new row for relation \"audit_log\" violates check constraint \"no_audit\"");
  auto certificate = store_.create_certificate(new_certificate("refused", "ca"));
  ASSERT_FALSE(certificate);
  // Both data rows remain and no audit row was written.
  EXPECT_EQ(psql("SELECT (SELECT count(*) FROM ca_state), (SELECT count(*) FROM certificates), "
                 "(SELECT count(*) FROM audit_log)"),
            "1|1|0\n");
}

TEST_F(Store, SerialCountersAndTheListOfCas) {
  ASSERT_TRUE(store_.create_ca(new_ca("b", "Beta")));
  ASSERT_TRUE(store_.create_ca(new_ca("a", "Gamma")));
  ASSERT_TRUE(store_.create_ca(new_ca("c", "Alpha")));
  ASSERT_TRUE(store_.raise_serial_counter("b", 7));
  // INT64_MAX is the upper boundary of the int8 parameter and is stored unchanged.
  ASSERT_TRUE(store_.raise_serial_counter("c", INT64_MAX));
  // No row matches, and the call still succeeds.
  ASSERT_TRUE(store_.raise_serial_counter("no-such-ca", 3));
  // Never lowered: a higher counter is another writer's, who issued from it.
  ASSERT_TRUE(store_.raise_serial_counter("b", 3));
  EXPECT_EQ(psql("SELECT ca_id, serial_counter FROM ca_state ORDER BY ca_id"), "a|0\nb|7\nc|9223372036854775807\n");

  // Listed by common name: Alpha (c), Beta (b), Gamma (a).
  auto cas = store_.list_cas();
  ASSERT_TRUE(cas) << cas.error().debug();
  ASSERT_EQ(cas->size(), 3u);
  EXPECT_EQ((*cas)[0].common_name, "Alpha");
  EXPECT_EQ((*cas)[1].common_name, "Beta");
  EXPECT_EQ((*cas)[1].serial_counter, 7);
  EXPECT_EQ((*cas)[2].common_name, "Gamma");

  // One row that does not read fails the whole list, naming the column.
  psql("ALTER TABLE ca_state ALTER COLUMN created_at DROP NOT NULL; UPDATE ca_state SET created_at = NULL "
       "WHERE ca_id = 'a'");
  auto broken = store_.list_cas();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Database error: column \"created_at\": unexpected NULL");
}

// 002 is inserted before 001, so audit rows follow insertion order while the list follows serial
// order.
TEST_F(Store, CertificatesRoundTripWithTheirAuditRows) {
  NewCertificate first = new_certificate("002", "ca-1");
  // Quote, semicolon and backslash must survive both the column and the JSON details.
  first.subject_cn = "quote \" semicolon ; backslash \\";
  ASSERT_TRUE(store_.create_certificate(first));
  auto second = store_.create_certificate(new_certificate("001", "ca-2"));
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->serial, "001");
  EXPECT_FALSE(second->revoked);
  EXPECT_EQ(second->not_after, (core::UtcDateTime{1'798'761'600, 0}));

  EXPECT_EQ(psql("SELECT serial, subject_cn, subject_dn, issuer_id, encode(certificate_der, 'hex'), algorithm, "
                 "profile, not_before, not_after, revoked FROM certificates ORDER BY serial"),
            "001|host 001|CN=host 001, O=Example|ca-2|3003020107|Ed25519|tls-server|2026-01-01 00:00:00+00|"
            "2027-01-01 00:00:00+00|f\n"
            "002|quote \" semicolon ; backslash \\|CN=host 002, O=Example|ca-1|3003020107|Ed25519|tls-server|"
            "2026-01-01 00:00:00+00|2027-01-01 00:00:00+00|f\n");
  // Ordered by id, so 002's row comes first.
  EXPECT_EQ(psql("SELECT action, actor, target_type, target_id, details->>'subject_cn', details->>'issuer_id', "
                 "details->>'profile' FROM audit_log ORDER BY id"),
            "certificate_issued|system|certificate|002|quote \" semicolon ; backslash \\|ca-1|tls-server\n"
            "certificate_issued|system|certificate|001|host 001|ca-2|tls-server\n");

  auto listed = store_.list_certificates();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].serial, "001");
  EXPECT_EQ((*listed)[1].subject_cn, first.subject_cn);
  EXPECT_EQ((*listed)[1].certificate_der, first.certificate_der);

  // Same serial under a different issuer: the unique key still refuses it, so the issuer does not
  // avoid the conflict.
  auto duplicate = store_.create_certificate(new_certificate("001", "ca-1"));
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().is_unique_violation());
  EXPECT_NE(duplicate.error().message().find("duplicate key"), std::string::npos);
}

TEST_F(Store, CertificatesInOneStatementPassOverSerialsTakenAndAuditEachInsert) {
  // 002 is taken beforehand under ca-9. The batch's 002 must be skipped, and the stored row must
  // keep ca-9.
  ASSERT_TRUE(store_.create_certificate(new_certificate("002", "ca-9")));
  const NewCertificate batch[] = {new_certificate("003", "ca-1"), new_certificate("002", "ca-1"),
                                  new_certificate("001", "ca-1")};
  auto inserted = store_.create_certificates(batch);
  ASSERT_TRUE(inserted) << inserted.error().debug();
  // Flags by input position: 003 inserted, 002 skipped, 001 inserted.
  EXPECT_EQ(*inserted, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(psql("SELECT serial, issuer_id, subject_dn, encode(certificate_der, 'hex'), algorithm, not_before, "
                 "not_after, revoked FROM certificates ORDER BY serial"),
            "001|ca-1|CN=host 001, O=Example|3003020107|Ed25519|2026-01-01 00:00:00+00|2027-01-01 00:00:00+00|f\n"
            "002|ca-9|CN=host 002, O=Example|3003020107|Ed25519|2026-01-01 00:00:00+00|2027-01-01 00:00:00+00|f\n"
            "003|ca-1|CN=host 003, O=Example|3003020107|Ed25519|2026-01-01 00:00:00+00|2027-01-01 00:00:00+00|f\n");
  // In the order given, with the details create_certificate writes.
  EXPECT_EQ(psql("SELECT action, actor, target_type, target_id, details FROM audit_log ORDER BY id"),
            "certificate_issued|system|certificate|002|{\"profile\": \"tls-server\", \"issuer_id\": \"ca-9\", "
            "\"subject_cn\": \"host 002\"}\n"
            "certificate_issued|system|certificate|003|{\"profile\": \"tls-server\", \"issuer_id\": \"ca-1\", "
            "\"subject_cn\": \"host 003\"}\n"
            "certificate_issued|system|certificate|001|{\"profile\": \"tls-server\", \"issuer_id\": \"ca-1\", "
            "\"subject_cn\": \"host 001\"}\n");
  // An empty span succeeds with an empty result and sends no statement.
  auto none = store_.create_certificates({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Any other refusal fails the statement as a whole.
  psql("ALTER TABLE certificates ADD CONSTRAINT refuse CHECK (subject_cn <> 'host 005')");
  const NewCertificate refused[] = {new_certificate("004", "ca-1"), new_certificate("005", "ca-1")};
  auto failed = store_.create_certificates(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Database error: new row for relation \"certificates\" violates check constraint \"refuse\"");
  EXPECT_EQ(psql("SELECT (SELECT count(*) FROM certificates), (SELECT count(*) FROM audit_log)"), "3|3\n");
}

// record_revocation only records when the given issuer's certificate is still unrevoked.
TEST_F(Store, ARevocationIsRecordedOnlyByTheWriterThatRevokesTheCertificate) {
  ASSERT_TRUE(store_.create_certificate(new_certificate("001", "ca-1")));
  ASSERT_TRUE(store_.create_certificate(new_certificate("002", "ca-1")));
  // Both the revocation time and the invalidity date are set, with a comment, so every column is
  // bound.
  const NewRevocation revocation{"001", DbRevocationReason::CaCompromise, "shell-sync",
                                 core::UtcDateTime{1'780'000'000, 0}, core::UtcDateTime{1'780'000'000, 0},
                                 "Imported from shell state"};
  auto recorded = store_.record_revocation(revocation, "ca-1");
  ASSERT_TRUE(recorded) << recorded.error().debug();
  ASSERT_TRUE(*recorded);
  EXPECT_EQ((*recorded)->reason, "caCompromise");
  EXPECT_EQ((*recorded)->issuer_id, std::optional<std::string>("ca-1"));

  // Revoked already, another CA's certificate, no certificate: nothing.
  NewRevocation other_ca = revocation;
  other_ca.serial = "002";
  NewRevocation unknown = revocation;
  unknown.serial = "999";
  // Three attempts that must each return an empty optional: 001 again under ca-1 (already
  // revoked), 002 under ca-2 (it is ca-1's), and 999 (no certificate).
  for (const auto& [attempt, issuer] : {std::pair{revocation, "ca-1"}, std::pair{other_ca, "ca-2"},
                                        std::pair{unknown, "ca-1"}}) {
    auto again = store_.record_revocation(attempt, issuer);
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_FALSE(*again) << attempt.serial;
  }
  // One joined row shows that the repeated attempts added neither a revocation nor an event.
  // caCompromise carries code 2.
  EXPECT_EQ(psql("SELECT r.serial, r.reason, r.revoked_at, r.issuer_id, e.reason_code, e.revoked_at FROM revocations r "
                 "JOIN revocation_events e ON e.certificate_serial = r.serial"),
            "001|caCompromise|2026-05-28 20:26:40+00|ca-1|2|2026-05-28 20:26:40+00\n");
  // 002 stays unrevoked because the ca-2 attempt matched no row.
  EXPECT_EQ(psql("SELECT string_agg(serial || ':' || revoked, ',' ORDER BY serial) FROM certificates"),
            "001:true,002:false\n");
  EXPECT_EQ(psql("SELECT target_id, details FROM audit_log WHERE action = 'certificate_revoked'"),
            "001|{\"reason\": \"caCompromise\", \"comment\": \"Imported from shell state\"}\n");
}

// Each reason is revoked on its own certificate, s0 upwards, and both its stored name and its
// event code are checked.
TEST_F(Store, RevocationsCarryEachReasonsNameAndCode) {
  struct Case {
    DbRevocationReason reason;
    const char* name;
    int code;
  };
  const Case cases[] = {
      {DbRevocationReason::Unspecified, "unspecified", 0},
      {DbRevocationReason::KeyCompromise, "keyCompromise", 1},
      {DbRevocationReason::CaCompromise, "caCompromise", 2},
      {DbRevocationReason::AffiliationChanged, "affiliationChanged", 3},
      {DbRevocationReason::Superseded, "superseded", 4},
      {DbRevocationReason::CessationOfOperation, "cessationOfOperation", 5},
      {DbRevocationReason::CertificateHold, "certificateHold", 6},
      {DbRevocationReason::RemoveFromCrl, "removeFromCRL", 8},
      {DbRevocationReason::PrivilegeWithdrawn, "privilegeWithdrawn", 9},
      {DbRevocationReason::AaCompromise, "aaCompromise", 10},
  };
  std::string expected;
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(revocation_reason_from_text(c.name), c.reason);
    const std::string serial = "s" + std::to_string(n++);
    ASSERT_TRUE(store_.create_certificate(new_certificate(serial, "ca-1")));
    // No times and no comment: revoked_at takes the table default, and the comment is NULL.
    auto recorded = revoke(connection_, {serial, c.reason, "tester", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(recorded) << recorded.error().debug();
    ASSERT_TRUE(*recorded);
    EXPECT_EQ((*recorded)->reason, c.name);
    EXPECT_EQ((*recorded)->issuer_id, std::optional<std::string>("ca-1"));
    // The expected line per reason is: serial, revocation reason, event reason, event code,
    // issuer, actor.
    expected += serial + "|" + c.name + "|" + c.name + "|" + std::to_string(c.code) + "|ca-1|tester\n";
  }
  EXPECT_EQ(psql("SELECT r.serial, r.reason, e.reason, e.reason_code, e.ca_id, e.actor FROM revocations r "
                 "JOIN revocation_events e ON e.certificate_serial = r.serial ORDER BY r.id"),
            expected);
  EXPECT_EQ(psql("SELECT count(*) FROM certificates WHERE revoked"), "10\n");
  // The name lookup is case-sensitive, so the lowercase spelling is refused.
  EXPECT_FALSE(revocation_reason_from_text("keycompromise"));
}

TEST_F(Store, ARevocationRecordsItsTimesCommentAndAuditRow) {
  ASSERT_TRUE(store_.create_certificate(new_certificate("001", "ca-1")));
  ASSERT_TRUE(store_.create_certificate(new_certificate("002", "ca-1")));
  // 250'000'000 nanoseconds reads back as .25 seconds.
  const core::UtcDateTime revoked_at{1'780'000'000, 250'000'000};
  auto with_times = revoke(connection_, {"001", DbRevocationReason::KeyCompromise, "shell-sync", revoked_at, revoked_at,
                                         "Imported from shell state"});
  ASSERT_TRUE(with_times) << with_times.error().debug();
  ASSERT_TRUE(*with_times);
  EXPECT_EQ((*with_times)->revoked_at, revoked_at);
  EXPECT_EQ((*with_times)->invalidity_date, std::optional(revoked_at));
  EXPECT_EQ((*with_times)->comment, std::optional<std::string>("Imported from shell state"));
  // No time given, so the revocation takes the default.
  auto now =
      revoke(connection_, {"002", DbRevocationReason::Superseded, "op", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(now && *now);
  // The defaulted time is expected to be later than the fixed time given to 001.
  EXPECT_GT((*now)->revoked_at.seconds, revoked_at.seconds);

  EXPECT_EQ(psql("SELECT r.serial, r.revoked_at, r.invalidity_date, r.comment, e.revoked_at FROM revocations r "
                 "JOIN revocation_events e ON e.certificate_serial = r.serial WHERE r.serial = '001'"),
            "001|2026-05-28 20:26:40.25+00|2026-05-28 20:26:40.25+00|Imported from shell state|"
            "2026-05-28 20:26:40.25+00\n");
  // The defaulted revocation time and the event's NOW() agree, and the unset date and comment are
  // NULL.
  EXPECT_EQ(psql("SELECT r.revoked_at = e.revoked_at, r.invalidity_date IS NULL, r.comment IS NULL "
                 "FROM revocations r JOIN revocation_events e ON e.certificate_serial = r.serial "
                 "WHERE r.serial = '002'"),
            "t|t|t\n");
  // The revocation without a comment still has the comment key, holding null.
  EXPECT_EQ(psql("SELECT actor, target_type, target_id, details FROM audit_log WHERE action = 'certificate_revoked' "
                 "ORDER BY id"),
            "shell-sync|certificate|001|{\"reason\": \"keyCompromise\", \"comment\": \"Imported from shell state\"}\n"
            "op|certificate|002|{\"reason\": \"superseded\", \"comment\": null}\n");
}

// Only the writer that marks a certificate revoked records its revocation:
// a serial the mirror does not hold, or one revoked already, gets no row.
TEST_F(Store, ARevocationOfAnUnknownOrRevokedSerialRecordsNothing) {
  ASSERT_TRUE(store_.create_certificate(new_certificate("001", "ca-1")));
  // Marked revoked directly in SQL, bypassing the store, so no revocation rows exist for 001.
  psql("UPDATE certificates SET revoked = true");
  for (const char* serial : {"999", "001"}) {
    auto recorded =
        revoke(connection_, {serial, DbRevocationReason::Unspecified, "op", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(recorded) << recorded.error().debug();
    EXPECT_FALSE(*recorded) << serial;
  }
  EXPECT_EQ(psql("SELECT (SELECT count(*) FROM revocations), (SELECT count(*) FROM revocation_events), "
                 "(SELECT count(*) FROM audit_log WHERE action = 'certificate_revoked')"),
            "0|0|0\n");
}

// Two writers revoke one certificate at the same moment (`admin revoke` and
// `db sync`, each on its own connection), both held at the certificate's row
// lock until they wait there together; the lock's holder, the web service,
// revokes it itself in one of the cases. One revocation is recorded, never
// two.
TEST_F(Store, ARevocationIsRecordedOnceWhenWritersRevokeAtTheSameTime) {
  // Runs twice: once with the lock holder only reading, once with it revoking the certificate
  // itself before releasing the lock.
  for (const bool web_service_revokes : {false, true}) {
    SCOPED_TRACE(web_service_revokes ? "the holder revokes" : "the holder only reads");
    // The database persists across the two passes, so the second pass starts from empty tables.
    psql("TRUNCATE certificates, revocations, revocation_events, audit_log");
    ASSERT_TRUE(store_.create_certificate(new_certificate("001", "ca-1")));
    using Outcome = Result<std::optional<RevocationRecord>, DbError>;
    std::optional<Outcome> by_admin, by_sync;
    // Joined after the holder's transaction ends, also when a check below
    // gives up early.
    std::jthread admin, sync;
    Connection holder = open();
    auto held = holder.begin();
    ASSERT_TRUE(held);
    // FOR UPDATE takes the certificate's row lock, so both writers' UPDATEs block until this
    // transaction ends.
    ASSERT_TRUE(held->query("SELECT 1 FROM certificates WHERE serial = '001' FOR UPDATE"));

    // open() runs on the test thread when the lambda is created, and the connection is moved in.
    // by_admin is written only by this thread and read only after join.
    admin = std::jthread([&, connection = open()]() mutable {
      by_admin = revoke(connection, {"001", DbRevocationReason::PrivilegeWithdrawn, "admin revoke", std::nullopt,
                                     std::nullopt, std::nullopt});
    });
    sync = std::jthread([&, connection = open()]() mutable {
      by_sync = PostgresStore(connection).record_revocation(
          {"001", DbRevocationReason::KeyCompromise, "shell-sync", std::nullopt, std::nullopt, std::nullopt}, "ca-1");
    });
    // Waits until both writers are blocked on the lock, so they really contend instead of running
    // one after the other.
    database_.wait_for_lock_waiters(2);
    if (web_service_revokes) {
      // The holder marks the row and writes a revocation alone, with no event or audit row. The
      // writers' UPDATEs then find revoked already true and match nothing.
      ASSERT_TRUE(held->execute("UPDATE certificates SET revoked = true WHERE serial = '001'"));
      ASSERT_TRUE(held->execute("INSERT INTO revocations (serial, reason, revoked_by, issuer_id) VALUES ('001', "
                                "'superseded', 'web', 'ca-1')"));
    }
    // Committing releases the lock. In the read-only pass one writer gets it, marks the row, and
    // the other then sees revoked = true and records nothing.
    ASSERT_TRUE(held->commit());
    admin.join();
    sync.join();

    ASSERT_TRUE(*by_admin) << by_admin->error().debug();
    ASSERT_TRUE(*by_sync) << by_sync->error().debug();
    // The number of writers that recorded a revocation: 1 when the holder only read, 0 when it
    // revoked the certificate itself.
    const int recorded = (**by_admin ? 1 : 0) + (**by_sync ? 1 : 0);
    EXPECT_EQ(recorded, web_service_revokes ? 0 : 1);
    // One revocation row in both passes: the winning writer's, or the holder's own insert.
    EXPECT_EQ(psql("SELECT count(*) FROM revocations"), "1\n");
    // When the holder revoked, no event or audit row exists, because its direct insert wrote
    // neither.
    EXPECT_EQ(psql("SELECT count(*) FROM revocation_events"), web_service_revokes ? "0\n" : "1\n");
    EXPECT_EQ(psql("SELECT count(*) FROM audit_log WHERE action = 'certificate_revoked'"),
              web_service_revokes ? "0\n" : "1\n");
  }
}

TEST_F(Store, ARevocationRefusedInsideItsTransactionLeavesNothing) {
  ASSERT_TRUE(store_.create_certificate(new_certificate("001", "ca-1")));
  // The check refuses the revocation insert, which runs after the certificate was already marked
  // in the same transaction.
  psql("ALTER TABLE revocations ADD CONSTRAINT no_comment CHECK (comment <> 'refused')");
  auto refused =
      revoke(connection_, {"001", DbRevocationReason::KeyCompromise, "op", std::nullopt, std::nullopt, "refused"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Database error: new row for relation \"revocations\" violates check constraint \"no_comment\"");
  // The marking was rolled back too: no certificate is left revoked.
  EXPECT_EQ(psql("SELECT (SELECT count(*) FROM certificates WHERE revoked), (SELECT count(*) FROM revocations), "
                 "(SELECT count(*) FROM revocation_events), "
                 "(SELECT count(*) FROM audit_log WHERE action = 'certificate_revoked')"),
            "0|0|0|0\n");
  // The connection is usable again after the rollback.
  auto again =
      revoke(connection_, {"001", DbRevocationReason::KeyCompromise, "op", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(again) << again.error().debug();
  // The certificate is still unrevoked after the rollback, so this attempt records it.
  EXPECT_TRUE(*again);
}

// A revocation runs in the caller's transaction: its rows and its audit row
// are committed or rolled back with it, never one without the other.
TEST_F(Store, ARevocationAndItsAuditRowStandOrFallWithTheCallersTransaction) {
  ASSERT_TRUE(store_.create_certificate(new_certificate("001", "ca-1")));
  ASSERT_TRUE(store_.create_certificate(new_certificate("002", "ca-1")));
  // Refuses only 002's revocation audit row, the last statement of the sequence, after the marking
  // and the revocation and event rows.
  psql("ALTER TABLE audit_log ADD CONSTRAINT refuse_002 CHECK (action <> 'certificate_revoked' OR target_id <> '002')");
  const std::string counts_sql =
      "SELECT (SELECT count(*) FROM certificates WHERE revoked), (SELECT count(*) FROM revocations), "
      "(SELECT count(*) FROM revocation_events), (SELECT count(*) FROM audit_log WHERE action = 'certificate_revoked')";
  auto revocation = [](const std::string& serial) {
    return NewRevocation{serial, DbRevocationReason::PrivilegeWithdrawn, "op", std::nullopt, std::nullopt, "why"};
  };
  {
    // This transaction is destroyed at the closing brace without a commit; the zero counts
    // afterwards show it was rolled back.
    auto abandoned = connection_.begin();
    ASSERT_TRUE(abandoned);
    auto recorded = store_.revoke_certificate(*abandoned, revocation("001"));
    // Inside the transaction the revocation was reported as recorded.
    ASSERT_TRUE(recorded && *recorded);
  }
  EXPECT_EQ(psql(counts_sql), "0|0|0|0\n");

  // Fails at the audit row; the marking and the rows inserted before it are rolled back with the
  // transaction.
  auto refused = revoke(connection_, revocation("002"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Database error: new row for relation \"audit_log\" violates check constraint \"refuse_002\"");
  EXPECT_EQ(psql(counts_sql), "0|0|0|0\n");

  // The same for a revocation in a transaction of its own.
  auto refused_alone = store_.record_revocation(revocation("002"), "ca-1");
  ASSERT_FALSE(refused_alone);
  // record_revocation fails at the same audit row and rolls back on its own.
  EXPECT_EQ(refused_alone.error().message(), refused.error().message());
  EXPECT_EQ(psql(counts_sql), "0|0|0|0\n");

  // 001 is still unrevoked because the abandoned transaction was rolled back, so it can be
  // recorded now.
  auto recorded = revoke(connection_, revocation("001"));
  ASSERT_TRUE(recorded) << recorded.error().debug();
  EXPECT_TRUE(*recorded);
  // Certificate marked, revocation, event and audit row, one of each.
  EXPECT_EQ(psql(counts_sql), "1|1|1|1\n");
}

// A system target stores NULL as target_id, omitted details store NULL, and a custom action's text
// is stored as given.
TEST_F(Store, AuditRowsForEachKindOfTarget) {
  ASSERT_TRUE(store_.audit(DbAuditAction::Kind::LoginFailed, "alice", DbAuditTarget::system()));
  ASSERT_TRUE(store_.audit(DbAuditAction::custom("key_rotated"), "bob", DbAuditTarget::user("42"),
                           R"({"why": "scheduled"})"));
  ASSERT_TRUE(store_.audit(DbAuditAction::Kind::RequestApproved, "carol", DbAuditTarget::request("r-1")));
  ASSERT_TRUE(store_.audit(DbAuditAction::Kind::CrlGenerated, "dave", DbAuditTarget::crl("root")));
  EXPECT_EQ(psql("SELECT action, actor, target_type, target_id IS NULL, coalesce(target_id, '-'), details IS NULL, "
                 "coalesce(details->>'why', '-') FROM audit_log ORDER BY id"),
            "login_failed|alice|system|t|-|t|-\n"
            "key_rotated|bob|user|f|42|f|scheduled\n"
            "request_approved|carol|request|f|r-1|t|-\n"
            "crl_generated|dave|crl|f|root|t|-\n");
}

}  // namespace
}  // namespace grelk::db

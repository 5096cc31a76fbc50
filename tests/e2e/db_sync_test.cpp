// test-labels: e2e db interop
// `db sync` and `db status` from the built binary against a real server: a
// state made with the shell's own commands copied twice (psql reads back what
// openssl reads from the state's files), a hand-written state with every
// item that cannot be copied as it is, an empty state, and the URLs, words
// and connections that fail.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/encoding/pem.h"
#include "db/connection.h"
#include "db/url.h"
#include "shell/state/shell_state.h"
#include "support.h"
#include "testing/database.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::LocalPort;
using testing::TempDir;
using testing::TestDatabase;

std::string hex_of(const std::string& bytes) { return testing::to_hex(as_bytes(bytes)); }

// The DER of a certificate file, as openssl reads it.
std::string openssl_der(const fs::path& pem) {
  auto result = testing::run({"openssl", "x509", "-in", pem.string(), "-outform", "DER"});
  EXPECT_EQ(result.status, 0) << result.err;
  return hex_of(result.out);
}

// A private key as openssl writes it back after reading it: the PEM file, or
// PKCS#8 DER given as hex.
std::string openssl_key(const fs::path& pem) {
  auto result = testing::run({"openssl", "pkey", "-in", pem.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}
std::string openssl_key_from_der(const std::string& hex) {
  auto result = testing::run_openssl({"pkey", "-inform", "DER"}, testing::from_hex(hex));
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// psql's form of a timestamptz in UTC, which keeps microseconds:
// "2026-01-01 00:00:00.12345+00".
std::string rfc3339(const core::UtcDateTime& time) {
  const core::CivilDateTime civil = time.civil();
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(civil.year), civil.month,
                civil.day, civil.hour, civil.minute, civil.second);
  std::string out = text;
  if (const unsigned micros = civil.nanosecond / 1000; micros != 0) {
    std::snprintf(text, sizeof text, ".%06u", micros);
    std::string fraction = text;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  return out + "+00";
}

// A PEM block around a few DER bytes: what the sync copies without reading.
std::string certificate_pem() {
  return pem::encode("CERTIFICATE", Bytes{0x30, 0x03, 0x02, 0x01, 0x05}, pem::LineStyle::kCertificate);
}

// A certificate record written by hand, issued by `issuer`.
shell::StoredCertificate make_certificate(const std::string& serial, const std::string& issuer) {
  shell::StoredCertificate c;
  c.serial = serial;
  c.subject_cn = "host-" + serial;
  c.subject_dn = "CN=host-" + serial;
  c.issuer_id = issuer;
  c.profile = "tls-server";
  c.not_before = {1'767'225'600, 0};
  c.not_after = {1'798'761'600, 0};
  c.created_at = c.not_before;
  c.certificate_pem = certificate_pem();
  return c;
}

class DbSync : public ::testing::Test {
 protected:
  fs::path state_dir() const { return dir_.path() / "state"; }

  testing::CommandResult shell_line(const std::string& line, const std::vector<std::string>& env = {}) {
    return run_grelk({"-s", state_dir().string(), "-c", line}, "", env);
  }
  // Shell lines through one process reading a pipe; all must succeed.
  std::string lines(const std::string& input) {
    auto result = run_grelk({"-s", state_dir().string()}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }
  testing::CommandResult sync(const std::string& url) { return shell_line("db sync " + shell_quote(url)); }

  shell::ShellState load() {
    auto state = shell::ShellState::load(state_dir());
    EXPECT_TRUE(state) << state.error().debug();
    return std::move(*state);
  }

  std::string psql(const std::string& sql) { return database_.psql(sql); }

  TempDir dir_;
  TestDatabase database_;
};

// Two CAs, nine certificates (one with quotes, semicolons and backslashes in
// its name), six revoked with the six reasons `cert revoke` takes, a CRL of
// each CA; a revocation and a new CRL after the first sync.
TEST_F(DbSync, CopiesAStateMadeByTheShellAndASecondRunAddsWhatIsNew) {
  const std::string tricky = R"(Robert'); DROP TABLE certificates; -- "quoted" \back\slash)";
  lines("ca init -q --cn 'Sync Root'\n"
        "ca init -q --cn 'Sync Issuing' --type intermediate --parent root --algorithm p384\n"
        "cert issue -q --cn sync-admin --profile admin --ca root\n"
        "cert issue -q --cn " + shell_quote(tricky) + " --profile code-signing --ca issuing\n" +
        "cert issue -q --cn h3 --ca issuing\ncert issue -q --cn h4 --ca issuing\n"
        "cert issue -q --cn h5 --ca issuing\ncert issue -q --cn h6 --ca issuing\n"
        "cert issue -q --cn h7 --ca issuing\ncert issue -q --cn h8 --ca issuing\n"
        "cert issue -q --cn h9 --ca root\n");
  const fs::path admin_pfx = dir_.path() / "admin.pfx";
  ASSERT_EQ(testing::run({"openssl", "pkcs12", "-export", "-inkey", (state_dir() / "certs/001/cert.key").string(),
                          "-in", (state_dir() / "certs/001/cert.crt").string(), "-out", admin_pfx.string(),
                          "-passout", "pass:secret"})
                .status,
            0);
  auto revoke = [&](const std::string& serial, const std::string& reason) {
    auto result = shell_line("cert revoke " + serial + " " + reason + " --admin-pfx " + shell_quote(admin_pfx.string()),
                             {"GRELK_ADMIN_PASSWORD=secret"});
    ASSERT_EQ(result.status, 0) << result.err;
  };
  const std::vector<std::pair<std::string, std::string>> revocations = {
      {"002", "unspecified|0"}, {"003", "keyCompromise|1"},       {"004", "caCompromise|2"},
      {"005", "affiliationChanged|3"}, {"006", "superseded|4"}, {"007", "cessationOfOperation|5"}};
  for (const auto& [serial, reason] : revocations) revoke(serial, reason.substr(0, reason.find('|')));
  lines("crl generate root\ncrl generate issuing\n");

  auto first = sync(database_.url());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string first_out = without_log_lines(first.out);
  EXPECT_NE(first_out.find("Database: " + db::mask_password(database_.url())), std::string::npos);
  EXPECT_NE(first_out.find("CAs: 2 synced, 0 skipped"), std::string::npos) << first_out;
  EXPECT_NE(first_out.find("  + 002 (" + tricky + ")\n  + 002 revoked (unspecified)\n"), std::string::npos)
      << first_out;
  EXPECT_NE(first_out.find("Certificates: 9 synced, 0 skipped\nRevocations: 6 recorded\n"), std::string::npos)
      << first_out;
  EXPECT_NE(first_out.find("CRLs: 2 synced, 0 skipped\n\nSync complete!\n\n"), std::string::npos) << first_out;

  // Held only while read: a loaded state locks its directory.
  std::optional<shell::ShellState> loaded = load();
  const shell::ShellState& state = *loaded;
  // The CAs: each field, and the certificate and key as openssl reads the state's files.
  for (const shell::StoredCa* ca : state.list_cas()) {
    const fs::path dir = state_dir() / ca->id;
    EXPECT_EQ(psql("SELECT ca_type, common_name, algorithm, coalesce(parent_ca_id, '-'), serial_counter, "
                   "not_before, not_after, key_nonce IS NULL FROM ca_state WHERE ca_id = '" + ca->id + "'"),
              std::string(ca->ca_type == shell::CaType::Root ? "root" : "intermediate") + "|" + ca->common_name + "|" +
                  std::string(core::display_name(ca->algorithm)) + "|" + ca->parent_id.value_or("-") + "|" +
                  std::to_string(ca->serial_counter) + "|" + rfc3339(ca->created_at) + "|" +
                  rfc3339(ca->expires_at) + "|t\n");
    EXPECT_EQ(psql("SELECT encode(certificate_der, 'hex') FROM ca_state WHERE ca_id = '" + ca->id + "'"),
              openssl_der(dir / "ca.crt") + "\n");
    const std::string key = psql("SELECT encode(encrypted_private_key, 'hex') FROM ca_state WHERE ca_id = '" +
                                 ca->id + "'");
    EXPECT_EQ(openssl_key_from_der(key.substr(0, key.size() - 1)), openssl_key(dir / "ca.key"));
  }
  // The certificates, names unchanged and DER as openssl reads it.
  EXPECT_EQ(psql("SELECT count(*) FROM certificates"), "9\n");
  for (const shell::StoredCertificate* certificate : state.list_certificates()) {
    EXPECT_EQ(psql("SELECT subject_cn, subject_dn, issuer_id, algorithm, profile, not_before, not_after, "
                   "encode(certificate_der, 'hex') FROM certificates WHERE serial = '" + certificate->serial + "'"),
              certificate->subject_cn + "|" + certificate->subject_dn + "|" + certificate->issuer_id + "|" +
                  std::string(core::display_name(certificate->algorithm)) + "|" + certificate->profile + "|" +
                  rfc3339(certificate->not_before) + "|" + rfc3339(certificate->not_after) + "|" +
                  openssl_der(state_dir() / "certs" / certificate->serial / "cert.crt") + "\n");
  }
  // The revocations, at the local revocation time.
  std::string expected_revocations;
  for (const auto& [serial, reason] : revocations) {
    const std::string time = rfc3339(*state.get_certificate(serial).value()->revoked_at);
    expected_revocations += serial + "|" + reason + "|" + time + "|" + time + "|" + time + "|" +
                            state.get_certificate(serial).value()->issuer_id + "\n";
  }
  EXPECT_EQ(psql("SELECT r.serial, r.reason, e.reason_code, r.revoked_at, r.invalidity_date, e.revoked_at, "
                 "r.issuer_id FROM revocations r JOIN revocation_events e ON e.certificate_serial = r.serial "
                 "WHERE r.revoked_by = 'shell-sync' AND r.comment = 'Imported from shell state' AND "
                 "e.actor = 'shell-sync' ORDER BY r.serial"),
            expected_revocations);
  EXPECT_EQ(psql("SELECT string_agg(serial, ',' ORDER BY serial) FROM certificates WHERE revoked"),
            "002,003,004,005,006,007\n");
  // The CRLs, byte for byte the state's DER copies.
  for (const shell::StoredCa* ca : state.list_cas()) {
    const shell::StoredCrl& crl = state.crls().at(ca->id);
    const fs::path der = state_dir() / "crls" / ca->id / ("crl-" + std::to_string(crl.crl_number) + ".der");
    EXPECT_EQ(psql("SELECT crl_number, entry_count, this_update, next_update, is_delta, encode(crl_der, 'hex') "
                   "FROM crl_cache WHERE ca_id = '" + ca->id + "'"),
              std::to_string(crl.crl_number) + "|" + std::to_string(crl.revoked_count) + "|" +
                  rfc3339(crl.this_update) + "|" + rfc3339(crl.next_update) + "|f|" +
                  hex_of(testing::read_file(der)) + "\n");
  }
  EXPECT_EQ(psql("SELECT action, count(*) FROM audit_log GROUP BY action ORDER BY action"),
            "ca_created|2\ncertificate_issued|9\ncertificate_revoked|6\n");
  const std::string counters = psql("SELECT ca_id, serial_counter FROM ca_state ORDER BY ca_id");

  loaded.reset();

  // After the first sync: one more revocation and a new CRL of the issuing CA.
  revoke("008", "keyCompromise");
  lines("crl generate issuing\n");
  auto second = sync(database_.url());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const std::string second_out = without_log_lines(second.out);
  EXPECT_NE(second_out.find("CAs: 0 synced, 2 skipped"), std::string::npos) << second_out;
  // What the second run wrote is shown after its certificate's line.
  EXPECT_NE(second_out.find("  - 007 (already exists, skipped)\n  - 008 (already exists, skipped)\n"
                            "  + 008 revoked (keyCompromise)\n  - 009 (already exists, skipped)\n"),
            std::string::npos)
      << second_out;
  EXPECT_NE(second_out.find("Certificates: 0 synced, 9 skipped\nRevocations: 1 recorded\n"), std::string::npos)
      << second_out;
  EXPECT_NE(second_out.find("CRLs: 2 synced, 0 skipped"), std::string::npos) << second_out;
  loaded = load();
  EXPECT_EQ(psql("SELECT reason, invalidity_date FROM revocations WHERE serial = '008'"),
            "keyCompromise|" + rfc3339(*loaded->get_certificate("008").value()->revoked_at) + "\n");
  EXPECT_EQ(psql("SELECT count(*) FROM certificates WHERE revoked"), "7\n");
  EXPECT_EQ(psql("SELECT count(*) FROM revocations"), "7\n");
  EXPECT_EQ(psql("SELECT ca_id, count(*) FROM crl_cache GROUP BY ca_id ORDER BY ca_id"),
            loaded->get_ca("issuing").value()->id + "|2\n" + loaded->get_ca("root").value()->id + "|1\n");
  EXPECT_EQ(psql("SELECT ca_id, serial_counter FROM ca_state ORDER BY ca_id"), counters);
  EXPECT_EQ(psql("SELECT count(*) FROM audit_log"), "18\n");

  const std::string issuing_id = loaded->get_ca("issuing").value()->id;
  const std::string root_id = loaded->get_ca("root").value()->id;
  loaded.reset();

  auto status = shell_line("db status " + shell_quote(database_.url()));
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(without_log_lines(status.out)
                .find("Connection: OK\nCAs in database: 2\n  - " + issuing_id + " (Sync Issuing)\n  - " + root_id +
                      " (Sync Root)\nCertificates in database: 9 (7 revoked)\n\n"),
            std::string::npos)
      << status.out;
}

// A state written by hand with each item the sync cannot copy as it is.
TEST_F(DbSync, ItemsThatCannotBeCopiedAsTheyAreGetTheirOwnLinesAndFailTheCommand) {
  const std::string pem = certificate_pem();
  shell::PersistedState state;
  shell::StoredCa alpha = make_ca("ca-a", "Alpha CA");
  alpha.certificate_pem = "no PEM block here";  // copied without its certificate
  shell::StoredCa beta = make_ca("ca-b", "Beta CA", shell::CaType::Software);
  beta.certificate_pem = "text before the block\n" + pem;
  beta.serial_counter = UINT64_MAX;
  shell::StoredCa nul = make_ca("ca-n", std::string("Nul\0CA", 6));
  for (auto* ca : {&alpha, &beta, &nul}) state.cas[ca->id] = *ca;

  auto certificate = [](const std::string& serial, const std::string& issuer) {
    return make_certificate(serial, issuer);
  };
  shell::StoredCertificate no_pem = certificate("001", "ca-a");
  no_pem.certificate_pem.reset();
  shell::StoredCertificate bad_pem = certificate("002", "ca-a");
  bad_pem.certificate_pem = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
  shell::StoredCertificate lower_case = certificate("003", "ca-a");
  lower_case.revoked = true;
  lower_case.revocation_reason = "keycompromise";
  shell::StoredCertificate remove = certificate("004", "ca-b");
  remove.revoked = true;
  remove.revocation_reason = "removeFromCRL";
  remove.revoked_at = core::UtcDateTime{1'780'000'000, 0};
  shell::StoredCertificate taken = certificate("005", "ca-b");
  taken.revoked = true;
  taken.revoked_at = core::UtcDateTime{1'780'000'000, 0};
  // Its audit row is refused: the batch it is in goes again one certificate
  // at a time, and it keeps its row as a lone insert would.
  shell::StoredCertificate unaudited = certificate("006", "ca-b");
  for (auto* c : {&no_pem, &bad_pem, &lower_case, &remove, &taken, &unaudited}) state.certificates[c->serial] = *c;

  shell::StoredCrl alias_crl{"root", 3, {1'767'225'600, 0}, {1'767'830'400, 0}, 0, std::nullopt};
  alias_crl.crl_pem = pem::encode("X509 CRL", Bytes{0x30, 0x00}, pem::LineStyle::kCrl);
  state.crls["root"] = alias_crl;  // kept under an alias: not the CA's own
  shell::StoredCrl huge = alias_crl;
  huge.ca_id = "ca-b";
  huge.crl_number = UINT64_MAX;
  state.crls["ca-b"] = huge;
  write_state(state_dir(), state);

  // Another CA's certificate already holds serial 005.
  psql("INSERT INTO certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile, "
       "not_before, not_after) VALUES ('005', 'theirs', 'CN=theirs', 'elsewhere', '\\x00', 'Ed25519', 'tls-server', "
       "now(), now())");
  psql("ALTER TABLE audit_log ADD CONSTRAINT refuse_006 CHECK (target_id <> '006')");

  auto result = sync(database_.url());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(without_log_lines(result.out),
            "\nSyncing local state to PostgreSQL...\n"
            "Database: " + db::mask_password(database_.url()) + "\n\n"
            "Connecting to database...\nConnected successfully!\n\n"
            "Syncing 3 CAs...\n"
            "  + ca-a (Alpha CA)\n"
            "  + ca-b (Beta CA)\n"
            "    Warning: Failed to set serial counter: serial counter 18446744073709551615 is beyond the database's "
            "BIGINT\n"
            "  ! ca-n (error: Database error: parameter $3: text holds a NUL byte)\n"
            "\nCAs: 2 synced, 0 skipped\n\n"
            "Syncing 6 certificates...\n"
            "  ! 001 (no certificate PEM)\n"
            "  ! 002 (no valid PEM data)\n"
            "  + 003 (host-003)\n"
            "  + 003 revoked (unspecified)\n"
            "  + 004 (host-004)\n"
            "  + 004 revoked (removeFromCRL)\n"
            "  ! 005 (serial already used by CA elsewhere)\n"
            "  ! 006 (error: Database error: new row for relation \"audit_log\" violates check constraint "
            "\"refuse_006\")\n"
            "\nCertificates: 2 synced, 0 skipped\nRevocations: 2 recorded\n\n"
            "Syncing CRLs...\n"
            "  ! CRL for ca-b (error: CRL number 18446744073709551615 is beyond the database's BIGINT)\n"
            "\nCRLs: 0 synced, 0 skipped\n\n"
            "Sync complete!\n\n");
  EXPECT_EQ(result.err, "Error: db sync: 7 items were not synced (lines marked \"!\" or \"Warning\" above)\n");

  EXPECT_EQ(psql("SELECT ca_id, certificate_der IS NULL, coalesce(encode(certificate_der, 'hex'), '-'), serial_counter "
                 "FROM ca_state ORDER BY ca_id"),
            "ca-a|t|-|0\nca-b|f|3003020105|0\n");
  EXPECT_EQ(psql("SELECT r.serial, r.reason, e.reason_code, r.invalidity_date IS NULL, r.revoked_at < now() - "
                 "interval '1 hour' FROM revocations r JOIN revocation_events e ON e.certificate_serial = r.serial "
                 "ORDER BY r.serial"),
            "003|unspecified|0|t|f\n004|removeFromCRL|8|f|t\n");
  EXPECT_EQ(psql("SELECT revoked, issuer_id FROM certificates WHERE serial = '005'"), "f|elsewhere\n");
  EXPECT_EQ(psql("SELECT string_agg(serial || ':' || issuer_id, ',' ORDER BY serial) FROM certificates"),
            "003:ca-a,004:ca-b,005:elsewhere,006:ca-b\n");
  EXPECT_EQ(psql("SELECT action, string_agg(target_id, ',' ORDER BY id) FROM audit_log GROUP BY action "
                 "ORDER BY action"),
            "ca_created|ca-a,ca-b\ncertificate_issued|003,004\ncertificate_revoked|003,004\n");
  EXPECT_EQ(psql("SELECT count(*) FROM crl_cache"), "0\n");
}

// Two syncs from two copies of one state, and a sync beside the web service
// revoking the same certificate itself. Each sync takes its snapshot and
// then waits on the row of 005, which the test holds locked until every
// sync of the round stands there: whatever the order they go on in, 005 is
// revoked once. With a batch that fails after its snapshot (an audit row
// refused), the replay of that batch is held at the same row.
TEST_F(DbSync, ARevocationIsRecordedOnceWhateverWritesAtTheSameTime) {
  struct Case {
    std::string name;
    int rounds;
    int syncs;
    bool web_service_revokes;  // in the transaction that holds the row
    bool batch_fails;          // a new certificate 006 whose audit row is refused
  };
  const Case cases[] = {
      {"two syncs", 4, 2, false, false},
      {"a sync and the web service", 1, 1, true, false},
      {"a replayed batch and the web service", 1, 1, true, true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(c.name + ", round " + std::to_string(round + 1));
      TestDatabase database;
      TempDir dirs;
      shell::PersistedState state;
      state.cas["ca-a"] = make_ca("ca-a", "Alpha CA");
      for (const char* serial : {"001", "002", "003", "004", "005"}) {
        state.certificates[serial] = make_certificate(serial, "ca-a");
      }
      write_state(dirs.path() / "0", state);
      auto first = run_grelk({"-s", (dirs.path() / "0").string(), "-c", "db sync " + shell_quote(database.url())});
      ASSERT_EQ(first.status, 0) << first.out << first.err;

      shell::StoredCertificate& revoked = state.certificates["005"];
      revoked.revoked = true;
      revoked.revocation_reason = "caCompromise";
      revoked.revoked_at = core::UtcDateTime{1'780'000'000, 0};
      if (c.batch_fails) {
        state.certificates["006"] = make_certificate("006", "ca-a");
        database.psql("ALTER TABLE audit_log ADD CONSTRAINT refuse_006 CHECK (target_id <> '006')");
      }

      auto holder = db::Connection::open(database.url());
      ASSERT_TRUE(holder) << holder.error().debug();
      std::vector<std::unique_ptr<Background>> syncs;
      {
        auto held = holder->begin();
        ASSERT_TRUE(held);
        ASSERT_TRUE(held->query("SELECT 1 FROM certificates WHERE serial = '005' FOR UPDATE"));
        for (int i = 0; i < c.syncs; ++i) {
          const std::filesystem::path copy = dirs.path() / std::to_string(i + 1);
          write_state(copy, state);
          syncs.push_back(std::make_unique<Background>(
              grelk_command({"-s", copy.string(), "-c", "db sync " + shell_quote(database.url())})));
        }
        database.wait_for_lock_waiters(c.syncs);
        if (c.web_service_revokes) {
          ASSERT_TRUE(held->execute("UPDATE certificates SET revoked = true WHERE serial = '005'"));
          ASSERT_TRUE(held->execute(
              "INSERT INTO revocations (serial, reason, revoked_by, issuer_id) VALUES ('005', 'keyCompromise', "
              "'web', 'ca-a')"));
          ASSERT_TRUE(held->execute(
              "INSERT INTO revocation_events (event_type, ca_id, certificate_serial, reason, reason_code, "
              "revoked_at, actor) VALUES ('CertificateRevoked', 'ca-a', '005', 'keyCompromise', 1, now(), 'web')"));
        }
        ASSERT_TRUE(held->commit());
      }
      int recorded_by_syncs = 0;
      for (auto& sync : syncs) {
        EXPECT_EQ(sync->finish(), c.batch_fails ? 1 : 0) << sync->output();
        const std::string& out = sync->output();
        const bool recorded = out.find("  - 005 (already exists, skipped)\n  + 005 revoked (caCompromise)\n") !=
                              std::string::npos;
        recorded_by_syncs += recorded ? 1 : 0;
        EXPECT_NE(out.find(recorded ? "Revocations: 1 recorded\n" : "Revocations: 0 recorded\n"),
                  std::string::npos)
            << out;
      }
      EXPECT_EQ(recorded_by_syncs, c.web_service_revokes ? 0 : 1);
      const std::string by = c.web_service_revokes ? "keyCompromise|web" : "caCompromise|shell-sync";
      EXPECT_EQ(database.psql("SELECT reason, revoked_by FROM revocations"), by + "\n");
      EXPECT_EQ(database.psql("SELECT reason, actor FROM revocation_events"), by + "\n");
      EXPECT_EQ(database.psql("SELECT count(*) FROM audit_log WHERE action = 'certificate_revoked'"),
                c.web_service_revokes ? "0\n" : "1\n");
      EXPECT_EQ(database.psql("SELECT revoked FROM certificates WHERE serial = '005'"), "t\n");
    }
  }
}

// A CA the database holds already (a first sync that stopped after its
// insert, or the web service issuing from its counter) has its counter
// raised to the state's by every sync, and never lowered.
TEST_F(DbSync, EverySyncRaisesEachCounterAndNeverLowersOne) {
  shell::PersistedState state;
  for (auto [id, counter] : {std::pair{"ca-a", 5u}, std::pair{"ca-b", 8u}, std::pair{"ca-c", 3u}}) {
    state.cas[id] = make_ca(id, std::string("CA ") + id);
    state.cas[id].serial_counter = counter;
  }
  write_state(state_dir(), state);
  psql("INSERT INTO ca_state (ca_id, ca_type, common_name, algorithm, serial_counter) VALUES "
       "('ca-a', 'root', 'CA ca-a', 'Ed25519', 0), ('ca-b', 'root', 'CA ca-b', 'Ed25519', 9)");
  auto first = sync(database_.url());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("CAs: 1 synced, 2 skipped"), std::string::npos) << first.out;
  EXPECT_EQ(psql("SELECT ca_id, serial_counter FROM ca_state ORDER BY ca_id"), "ca-a|5\nca-b|9\nca-c|3\n");

  // Issued since: the counters the database holds follow.
  state.cas["ca-a"].serial_counter = 12;
  state.cas["ca-c"].serial_counter = 4;
  write_state(state_dir(), state);
  auto second = sync(database_.url());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(psql("SELECT ca_id, serial_counter FROM ca_state ORDER BY ca_id"), "ca-a|12\nca-b|9\nca-c|4\n");
}

TEST_F(DbSync, AnEmptyStateAndTheCommandsWords) {
  auto empty = sync(database_.url());
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(without_log_lines(empty.out),
            "\nSyncing local state to PostgreSQL...\n"
            "Database: " + db::mask_password(database_.url()) + "\n\n"
            "Connecting to database...\nConnected successfully!\n\n"
            "Syncing 0 CAs...\n\nCAs: 0 synced, 0 skipped\n\n"
            "Syncing 0 certificates...\n\nCertificates: 0 synced, 0 skipped\nRevocations: 0 recorded\n\n"
            "Syncing CRLs...\n\nCRLs: 0 synced, 0 skipped\n\n"
            "Sync complete!\n\n");
  EXPECT_EQ(psql("SELECT (SELECT count(*) FROM ca_state) + (SELECT count(*) FROM audit_log)"), "0\n");

  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"db", "Missing argument: subcommand (sync, status)"},
      {"db sync", "Missing argument: database URL"},
      {"db status", "Missing argument: database URL"},
      {"db Sync " + database_.url(), "Unknown command: db Sync"},
  };
  for (const Case& c : cases) {
    auto result = shell_line(c.line);
    EXPECT_EQ(result.status, 1) << c.line;
    EXPECT_EQ(without_log_lines(result.out), "") << c.line;
    EXPECT_EQ(result.err, "Error: " + c.error + "\n") << c.line;
  }

  // A lock marker refuses the sync, not the status.
  testing::write_file(state_dir() / "CA_LOCKED", "");
  auto locked = sync(database_.url());
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.err.find("CA is LOCKED: 'db sync' is not permitted"), std::string::npos) << locked.err;
  EXPECT_EQ(shell_line("db status " + shell_quote(database_.url())).status, 0);

  // A database without the tables: status says what it could not read.
  psql("DROP TABLE certificates");
  auto partial = shell_line("db status " + shell_quote(database_.url()));
  EXPECT_EQ(partial.status, 1);
  EXPECT_NE(without_log_lines(partial.out)
                .find("Connection: OK\nCAs in database: 0\n"
                      "Failed to list certificates: Database error: relation \"certificates\" does not exist\n\n"),
            std::string::npos)
      << partial.out;
}

TEST_F(DbSync, ConnectionsThatFailAndUrlsThatHoldPasswords) {
  LocalPort refusing(LocalPort::Kind::Refusing);
  LocalPort silent(LocalPort::Kind::Silent);
  const std::string refused_url = "postgresql://sync:s3cr%3At@127.0.0.1:" + std::to_string(refusing.port()) + "/db";
  const std::string refused_text =
      "connection to server at \"127.0.0.1\", port " + std::to_string(refusing.port()) + " failed: Connection refused";
  auto refused = sync(refused_url);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(without_log_lines(refused.out),
            "\nSyncing local state to PostgreSQL...\n"
            "Database: postgresql://sync:****@127.0.0.1:" + std::to_string(refusing.port()) + "/db\n\n"
            "Connecting to database...\n");
  EXPECT_EQ(refused.err, "Error: State error: Invalid state: Database connection failed: " + refused_text + "\n");

  const std::string silent_url = "postgres://sync@127.0.0.1:" + std::to_string(silent.port()) + "/db?connect_timeout=2";
  auto timed_out = shell_line("db status " + shell_quote(silent_url));
  EXPECT_EQ(timed_out.status, 1);
  const std::string timeout_text =
      "connection to server at \"127.0.0.1\", port " + std::to_string(silent.port()) + " failed: timeout expired";
  EXPECT_EQ(without_log_lines(timed_out.out),
            "\nChecking database connection...\nDatabase: " + silent_url + "\n\nConnection: FAILED - " +
                timeout_text + "\n");

  // Passwords holding "@" and ":", in the user information and as a parameter:
  // never shown, wherever the command fails.
  for (const std::string& url : {"postgres://sync:p@ss:w0rd@127.0.0.1:" + std::to_string(refusing.port()) + "/db",
                                "postgres://:p@ss:w0rd@127.0.0.1:" + std::to_string(refusing.port()) + "/db",
                                "postgres://sync@127.0.0.1:" + std::to_string(refusing.port()) +
                                    "/db?password=p@ss:w0rd&sslmode=disable"}) {
    for (const char* command : {"db sync ", "db status "}) {
      auto result = shell_line(command + shell_quote(url));
      EXPECT_EQ(result.status, 1) << command << url;
      EXPECT_EQ((result.out + result.err).find("w0rd"), std::string::npos) << result.out << result.err;
      EXPECT_NE(result.out.find("Database: " + db::mask_password(url) + "\n"), std::string::npos) << result.out;
      EXPECT_NE(db::mask_password(url).find("****"), std::string::npos) << url;
    }
  }
}

}  // namespace
}  // namespace grelk::e2e

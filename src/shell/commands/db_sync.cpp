// `db sync`: the local state copied into the database, item by item. The
// copy is no transaction: what is written stays when a later item fails, and
// a second run skips what is there already (CAs and certificates by their
// unique keys), records revocations made since, and rewrites each CA's CRL
// row. Certificates go in batches (see kBatchSize), each one transaction.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>

#include "core/encoding/pem.h"
#include "db/connection.h"
#include "db/store.h"
#include "shell/commands/db.h"
#include "shell/style.h"
#include "shell/text.h"

namespace grelk::shell {
namespace {

// What a section of the sync counted. Failures are every item with a "!"
// line or a warning: any one of them fails the command.
struct Tally {
  std::size_t synced = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
};

// A row that is there already: a unique key refused it (SQLSTATE 23505, or
// the server's English words for it).
bool already_exists(const db::DbError& error) {
  const std::string text = error.message();
  return error.is_unique_violation() || text.find("duplicate key") != std::string::npos ||
         text.find("unique constraint") != std::string::npos;
}

db::DbCaType db_ca_type(CaType type) {
  switch (type) {
    case CaType::Root: return db::DbCaType::Root;
    case CaType::Intermediate: return db::DbCaType::Intermediate;
    case CaType::Software: return db::DbCaType::Software;
  }
  return db::DbCaType::Root;
}

db::NewCa new_ca(const StoredCa& ca) {
  db::NewCa row;
  row.ca_id = ca.id;
  row.ca_type = db_ca_type(ca.ca_type);
  row.common_name = ca.common_name;
  if (ca.certificate_pem) row.certificate_der = pem::decode_first_block(*ca.certificate_pem);
  if (ca.private_key_pem) {
    if (auto der = pem::decode_first_block(*ca.private_key_pem)) {
      row.private_key_der = SecretBytes(*der);
      OPENSSL_cleanse(der->data(), der->size());
    }
  }
  row.algorithm = std::string(core::display_name(ca.algorithm));
  row.parent_ca_id = ca.parent_id;
  row.not_before = ca.created_at;
  row.not_after = ca.expires_at;
  return row;
}

Tally sync_cas(const ShellState& state, db::PostgresStore& store) {
  Tally tally;
  const auto cas = state.list_cas();
  print_line("Syncing " + std::to_string(cas.size()) + " CAs...");
  for (const StoredCa* ca : cas) {
    auto created = store.create_ca(new_ca(*ca));
    if (!created) {
      if (already_exists(created.error())) {
        print_line("  - " + escape_controls(ca->id) + " (already exists, skipped)");
        ++tally.skipped;
      } else {
        print_line("  ! " + escape_controls(ca->id) + " (error: " + escape_controls(created.error().message()) + ")");
        ++tally.failed;
      }
      continue;
    }
    print_line("  + " + escape_controls(ca->id) + " (" + escape_controls(ca->common_name) + ")");
    ++tally.synced;
    if (ca->serial_counter == 0) continue;
    // The column is signed: a counter beyond it is refused, never cut.
    if (ca->serial_counter > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      print_line("    Warning: Failed to set serial counter: serial counter " + std::to_string(ca->serial_counter) +
                 " is beyond the database's BIGINT");
      ++tally.failed;
      continue;
    }
    auto counted = store.set_serial_counter(ca->id, static_cast<std::int64_t>(ca->serial_counter));
    if (!counted) {
      print_line("    Warning: Failed to set serial counter: " + escape_controls(counted.error().message()));
      ++tally.failed;
    }
  }
  print_line();
  print_line("CAs: " + std::to_string(tally.synced) + " synced, " + std::to_string(tally.skipped) + " skipped");
  print_line();
  return tally;
}

// A certificates row already in the database.
struct ExistingCertificate {
  std::string issuer_id;
  bool revoked = false;
};
using ExistingCertificates = std::map<std::string, ExistingCertificate, std::less<>>;

// The rows that hold one of the serials, read in one statement so that a
// second run need not try every insert. Nothing when the read fails: each
// insert then reports for itself.
ExistingCertificates existing_certificates(db::Connection& connection, const std::vector<std::string>& serials) {
  ExistingCertificates existing;
  if (serials.empty()) return existing;
  auto rows = connection.query("SELECT serial, issuer_id, revoked FROM certificates WHERE serial = ANY($1)",
                               db::Params().text_array(serials));
  if (!rows) return existing;
  for (const db::Row& row : *rows) {
    auto serial = row.get<std::string>("serial");
    auto issuer = row.get<std::string>("issuer_id");
    auto revoked = row.get<bool>("revoked");
    if (serial && issuer && revoked) existing[*serial] = {*issuer, *revoked};
  }
  return existing;
}

std::optional<ExistingCertificate> existing_certificate(db::Connection& connection, std::string_view serial) {
  auto found = existing_certificates(connection, {std::string(serial)});
  if (found.empty()) return std::nullopt;
  return found.begin()->second;
}

// Certificates are written in batches of this many, each batch one
// transaction: a commit per certificate (two rows each) would have the
// server flush its log some 20,000 times for 10,000 certificates.
constexpr std::size_t kBatchSize = 500;

// One certificate's road, and where its lines and counts go. In a batch a
// failed statement ends the road at once: the batch is rolled back and its
// certificates go again one at a time, each statement committed on its own,
// where each failure gets its line.
struct CertificateRoad {
  db::PostgresStore& store;
  const ExistingCertificates& existing;
  bool in_batch;
  std::vector<std::string> lines;
  Tally tally;

  // False when a statement failed in a batch.
  bool run(const StoredCertificate& certificate);
  bool run_existing(const StoredCertificate& certificate, const ExistingCertificate& row);
  bool record_revocation(const StoredCertificate& certificate);
  void fail(std::string line) {
    lines.push_back(std::move(line));
    ++tally.failed;
  }
};

bool CertificateRoad::run(const StoredCertificate& certificate) {
  if (!certificate.certificate_pem) {
    fail("  ! " + escape_controls(certificate.serial) + " (no certificate PEM)");
    return true;
  }
  auto der = pem::decode_first_block(*certificate.certificate_pem);
  if (!der) {
    fail("  ! " + escape_controls(certificate.serial) + " (no valid PEM data)");
    return true;
  }
  if (auto found = existing.find(certificate.serial); found != existing.end()) {
    return run_existing(certificate, found->second);
  }
  const db::NewCertificate row{certificate.serial,
                               certificate.subject_cn,
                               certificate.subject_dn,
                               certificate.issuer_id,
                               std::move(*der),
                               std::string(core::display_name(certificate.algorithm)),
                               certificate.profile,
                               certificate.not_before,
                               certificate.not_after};
  auto created = store.create_certificate(row);
  if (created) {
    lines.push_back("  + " + escape_controls(certificate.serial) + " (" + escape_controls(certificate.subject_cn) +
                    ")");
    ++tally.synced;
    return !certificate.revoked || record_revocation(certificate);
  }
  if (in_batch) return false;
  // Written by someone else since the lookup.
  if (already_exists(created.error())) {
    if (auto now_existing = existing_certificate(store.connection(), certificate.serial)) {
      return run_existing(certificate, *now_existing);
    }
  }
  fail("  ! " + escape_controls(certificate.serial) + " (error: " + escape_controls(created.error().message()) + ")");
  return true;
}

// A certificate whose serial the database holds: skipped when it is the same
// CA's (its revocation recorded when it is new), an error when another CA's
// certificate holds the serial.
bool CertificateRoad::run_existing(const StoredCertificate& certificate, const ExistingCertificate& row) {
  if (row.issuer_id != certificate.issuer_id) {
    fail("  ! " + escape_controls(certificate.serial) + " (serial already used by CA " +
         escape_controls(row.issuer_id) + ")");
    return true;
  }
  lines.push_back("  - " + escape_controls(certificate.serial) + " (already exists, skipped)");
  ++tally.skipped;
  return !certificate.revoked || row.revoked || record_revocation(certificate);
}

// Records the local revocation; the reason's text is taken only when it is
// one of the ten names exactly.
bool CertificateRoad::record_revocation(const StoredCertificate& certificate) {
  db::NewRevocation revocation;
  revocation.serial = certificate.serial;
  revocation.reason = db::revocation_reason_from_text(certificate.revocation_reason.value_or("unspecified"))
                          .value_or(db::DbRevocationReason::Unspecified);
  revocation.revoked_by = "shell-sync";
  revocation.revoked_at = certificate.revoked_at;
  revocation.invalidity_date = certificate.revoked_at;
  revocation.comment = "Imported from shell state";
  auto recorded = store.revoke_certificate(revocation);
  if (recorded) return true;
  if (in_batch) return false;
  if (recorded.error().message().find("duplicate") == std::string::npos) {
    fail("    Warning: Failed to record revocation: " + escape_controls(recorded.error().message()));
  }
  return true;
}

// The certificates of one batch. Their lines are printed once the batch is
// committed, or replayed, so that what is shown is what was written.
Tally sync_batch(db::PostgresStore& store, const ExistingCertificates& existing,
                 std::span<const StoredCertificate* const> batch) {
  {
    CertificateRoad road{store, existing, true, {}, {}};
    auto transaction = store.connection().begin();
    bool written = bool(transaction);
    for (std::size_t i = 0; written && i < batch.size(); ++i) written = road.run(*batch[i]);
    if (written) written = bool(transaction->commit());
    if (written) {
      for (const auto& line : road.lines) print_line(line);
      return road.tally;
    }
  }
  CertificateRoad road{store, existing, false, {}, {}};
  for (const StoredCertificate* certificate : batch) {
    road.run(*certificate);
    for (const auto& line : road.lines) print_line(line);
    road.lines.clear();
  }
  return road.tally;
}

Tally sync_certificates(const ShellState& state, db::PostgresStore& store) {
  Tally tally;
  const auto certificates = state.list_certificates();
  print_line("Syncing " + std::to_string(certificates.size()) + " certificates...");
  std::vector<std::string> serials;
  serials.reserve(certificates.size());
  for (const StoredCertificate* certificate : certificates) serials.push_back(certificate->serial);
  const ExistingCertificates existing = existing_certificates(store.connection(), serials);

  for (std::size_t start = 0; start < certificates.size(); start += kBatchSize) {
    const std::size_t size = std::min(kBatchSize, certificates.size() - start);
    const Tally batch = sync_batch(store, existing, std::span(certificates).subspan(start, size));
    tally.synced += batch.synced;
    tally.skipped += batch.skipped;
    tally.failed += batch.failed;
  }
  print_line();
  print_line("Certificates: " + std::to_string(tally.synced) + " synced, " + std::to_string(tally.skipped) +
             " skipped");
  print_line();
  return tally;
}

// The latest CRL of each CA, kept in the state under the CA's own id.
Tally sync_crls(const ShellState& state, db::Connection& connection) {
  Tally tally;
  print_line("Syncing CRLs...");
  for (const StoredCa* ca : state.list_cas()) {
    const auto record = state.crls().find(ca->id);
    if (record == state.crls().end() || !record->second.crl_pem) continue;
    const StoredCrl& crl = record->second;
    auto der = pem::decode_first_block(*crl.crl_pem);
    if (!der) continue;
    // Both columns are signed; a value beyond them is refused, never cut.
    std::string refused;
    if (crl.crl_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      refused = "CRL number " + std::to_string(crl.crl_number) + " is beyond the database's BIGINT";
    } else if (crl.revoked_count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      refused = "entry count " + std::to_string(crl.revoked_count) + " is beyond the database's INTEGER";
    }
    if (!refused.empty()) {
      print_line("  ! CRL for " + escape_controls(ca->id) + " (error: " + refused + ")");
      ++tally.failed;
      continue;
    }
    db::Params params;
    params.text(ca->id).int8(static_cast<std::int64_t>(crl.crl_number)).timestamptz(crl.this_update);
    params.timestamptz(crl.next_update).int4(static_cast<std::int32_t>(crl.revoked_count)).bytea(*der);
    auto written = connection.execute(
        "INSERT INTO crl_cache (ca_id, crl_number, this_update, next_update, entry_count, crl_der, is_delta) "
        "VALUES ($1, $2, $3, $4, $5, $6, false) ON CONFLICT (ca_id, crl_number, is_delta) DO UPDATE SET "
        "this_update = EXCLUDED.this_update, next_update = EXCLUDED.next_update, "
        "entry_count = EXCLUDED.entry_count, crl_der = EXCLUDED.crl_der",
        params);
    if (written) {
      print_line("  + CRL for " + escape_controls(ca->id) + " (#" + std::to_string(crl.crl_number) + ", " +
                 std::to_string(crl.revoked_count) + " entries)");
      ++tally.synced;
      continue;
    }
    const std::string& text = written.error().message();
    if (written.error().is_unique_violation() || text.find("duplicate") != std::string::npos ||
        text.find("unique") != std::string::npos) {
      print_line("  - CRL for " + escape_controls(ca->id) + " (already exists)");
      ++tally.skipped;
    } else {
      print_line("  ! CRL for " + escape_controls(ca->id) + " (error: " + escape_controls(text) + ")");
      ++tally.failed;
    }
  }
  print_line();
  print_line("CRLs: " + std::to_string(tally.synced) + " synced, " + std::to_string(tally.skipped) + " skipped");
  print_line();
  return tally;
}

}  // namespace

CommandResult sync_to_database(const ShellState& state, std::string_view url) {
  print_line("Connecting to database...");
  auto connection = db::Connection::open(url);
  if (!connection) {
    return unexpected(
        CommandError::state(StateError::invalid("Database connection failed: " + connection.error().message())));
  }
  print_line("Connected successfully!");
  print_line();
  db::PostgresStore store(*connection);

  std::size_t failed = sync_cas(state, store).failed;
  failed += sync_certificates(state, store).failed;
  failed += sync_crls(state, *connection).failed;
  print_styled_line("Sync complete!", kSuccessStyle);
  print_line();
  if (failed > 0) {
    return unexpected(CommandError::other("db sync: " + std::to_string(failed) +
                                          (failed == 1 ? " item was" : " items were") +
                                          " not synced (lines marked \"!\" or \"Warning\" above)"));
  }
  return {};
}

}  // namespace grelk::shell

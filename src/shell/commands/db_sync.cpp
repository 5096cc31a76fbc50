// `db sync`: the local state copied into the database, item by item. The
// copy is no transaction: what is written stays when a later item fails, and
// a second run skips what is there already (CAs and certificates by their
// unique keys), records revocations made since, and rewrites each CA's CRL
// row. Certificates go in batches (see kBatchSize), each one transaction.
//
// Two syncs may run at once (two hosts, or a copy of the state made for a
// migration), beside the web service's own writes: each decides from a
// snapshot taken at its start, so every write that depends on it is
// conditional on the row as the database holds it when written.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/encoding/pem.h"
#include "db/connection.h"
#include "db/store.h"
#include "shell/commands/db.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// What a section of the sync counted. Failures are every item with a "!"
// line or a warning: any one of them fails the command.
struct Tally {
  std::size_t synced = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
  std::size_t revocations = 0;  // recorded by this sync

  Tally& operator+=(const Tally& other) {
    synced += other.synced;
    skipped += other.skipped;
    failed += other.failed;
    revocations += other.revocations;
    return *this;
  }
};

// The sync's lines, written to standard output a block at a time: one write
// per line would cost a system call for each of 10,000 certificates. Each
// step flushes its own lines; dropping it writes nothing.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void line(std::string_view text = {}) {
    text_ += text;
    text_ += '\n';
  }
  // Lines that end in their line feeds already.
  void text(std::string_view lines) { text_ += lines; }
  void flush() {
    if (text_.empty()) return;
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    std::fflush(stdout);
    text_.clear();
  }

 private:
  std::string text_;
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

// Raises the CA's counter in the database to the state's, whether this sync
// inserted the CA or found it there: whatever issues from the database's
// counter must never reuse a serial the shell has issued.
void raise_serial_counter(const StoredCa& ca, db::PostgresStore& store, Output& out, Tally& tally) {
  if (ca.serial_counter == 0) return;
  // The column is signed: a counter beyond it is refused, never cut.
  if (ca.serial_counter > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out.line("    Warning: Failed to set serial counter: serial counter " + std::to_string(ca.serial_counter) +
             " is beyond the database's BIGINT");
    ++tally.failed;
    return;
  }
  auto raised = store.raise_serial_counter(ca.id, static_cast<std::int64_t>(ca.serial_counter));
  if (!raised) {
    out.line("    Warning: Failed to set serial counter: " + escape_controls(raised.error().message()));
    ++tally.failed;
  }
}

Tally sync_cas(const ShellState& state, db::PostgresStore& store, Output& out) {
  Tally tally;
  const auto cas = state.list_cas();
  out.line("Syncing " + std::to_string(cas.size()) + " CAs...");
  for (const StoredCa* ca : cas) {
    auto created = store.create_ca(new_ca(*ca));
    if (created) {
      out.line("  + " + escape_controls(ca->id) + " (" + escape_controls(ca->common_name) + ")");
      ++tally.synced;
    } else if (already_exists(created.error())) {
      out.line("  - " + escape_controls(ca->id) + " (already exists, skipped)");
      ++tally.skipped;
    } else {
      out.line("  ! " + escape_controls(ca->id) + " (error: " + escape_controls(created.error().message()) + ")");
      ++tally.failed;
    }
    // Also after an error: a CA row whose audit insert failed is there.
    raise_serial_counter(*ca, store, out, tally);
  }
  out.line();
  out.line("CAs: " + std::to_string(tally.synced) + " synced, " + std::to_string(tally.skipped) + " skipped");
  out.line();
  out.flush();
  return tally;
}

// A certificates row already in the database.
struct ExistingCertificate {
  std::string issuer_id;
  bool revoked = false;
};
using ExistingCertificates = std::map<std::string, ExistingCertificate, std::less<>>;

// The rows that hold one of the serials: those another writer took since
// the snapshot.
Result<ExistingCertificates, db::ClientError> read_existing(db::Connection& connection,
                                                            const std::vector<std::string>& serials) {
  ExistingCertificates existing;
  if (serials.empty()) return existing;
  const db::Rows rows = GRELK_TRY(connection.query(
      "SELECT c.serial, c.issuer_id, c.revoked FROM certificates c JOIN unnest($1::text[]) AS s (serial) "
      "ON c.serial = s.serial",
      db::Params().text_array(serials)));
  for (const db::Row& row : rows) {
    std::string serial = GRELK_TRY(row.get<std::string>("serial"));
    existing[std::move(serial)] = {GRELK_TRY(row.get<std::string>("issuer_id")), GRELK_TRY(row.get<bool>("revoked"))};
  }
  return existing;
}

// What the database held of the state's certificates when the sync began.
// The server compares and sends back only the certificates it lacks or
// holds otherwise than the state (another CA's serial, a revocation not yet
// recorded): a sync with nothing new gets no row back and has nothing to
// look at for each certificate.
class Snapshot {
 public:
  // An unread snapshot, when a read fails: each certificate then goes to
  // the insert, which reports for itself.
  static Snapshot read(db::Connection& connection, std::span<const StoredCertificate* const> certificates) {
    Snapshot snapshot;
    if (auto differing = read_differing(connection, certificates)) {
      snapshot.differing_ = std::move(*differing);
      snapshot.read_ = true;
    }
    return snapshot;
  }

  // The certificate's row as the database held it; nothing when it held
  // none (or the read failed).
  std::optional<ExistingCertificate> row(const StoredCertificate& certificate) const {
    if (!read_) return std::nullopt;
    if (const auto found = differing_.find(certificate.serial); found != differing_.end()) return found->second;
    // Not sent back: the same CA's row, revoked when the state's is.
    return ExistingCertificate{certificate.issuer_id, certificate.revoked};
  }

 private:
  using Differing = std::map<std::string, std::optional<ExistingCertificate>, std::less<>>;

  // One statement for the certificates of each CA (a state has few), each
  // list unnested on its own: unnesting several lists side by side makes
  // the server build a table of them first, which costs more than the rest
  // of the comparison. (A join, not "= ANY": the planner would weigh each
  // of 10,000 values one by one.)
  static Result<Differing, db::ClientError> read_differing(db::Connection& connection,
                                                           std::span<const StoredCertificate* const> certificates) {
    struct Issued {
      std::vector<std::string> serials;
      std::vector<std::string> revoked;
    };
    std::map<std::string_view, Issued> by_issuer;
    for (const StoredCertificate* certificate : certificates) {
      Issued& issued = by_issuer[certificate->issuer_id];
      issued.serials.push_back(certificate->serial);
      if (certificate->revoked) issued.revoked.push_back(certificate->serial);
    }
    Differing differing;
    for (const auto& [issuer, issued] : by_issuer) {
      const db::Rows rows = GRELK_TRY(connection.query(
          "SELECT s.serial, c.issuer_id, c.revoked FROM unnest($1::text[]) AS s (serial) "
          "LEFT JOIN certificates c ON c.serial = s.serial "
          "WHERE c.serial IS NULL OR c.issuer_id <> $2 OR (NOT c.revoked AND s.serial IN (SELECT unnest($3::text[])))",
          db::Params().text_array(issued.serials).text(issuer).text_array(issued.revoked)));
      for (const db::Row& row : rows) {
        std::string serial = GRELK_TRY(row.get<std::string>("serial"));
        auto row_issuer = GRELK_TRY(row.get<std::optional<std::string>>("issuer_id"));
        std::optional<ExistingCertificate> existing;
        if (row_issuer) existing = ExistingCertificate{std::move(*row_issuer), GRELK_TRY(row.get<bool>("revoked"))};
        differing.emplace(std::move(serial), std::move(existing));
      }
    }
    return differing;
  }

  Differing differing_;
  bool read_ = false;
};

// Certificates are written in batches of this many, each batch one
// transaction: a commit per certificate (two rows each) would have the
// server flush its log some 20,000 times for 10,000 certificates.
constexpr std::size_t kBatchSize = 500;

// One certificate on its way into the database: its lines (printed once
// what they say is committed) and what it counts for.
struct Item {
  const StoredCertificate& certificate;
  std::string lines;
  Tally tally;

  void line(std::string_view text) {
    lines += text;
    lines += '\n';
  }
  void fail(std::string_view text) {
    line(text);
    ++tally.failed;
  }
  void inserted() {
    line("  + " + escape_controls(certificate.serial) + " (" + escape_controls(certificate.subject_cn) + ")");
    ++tally.synced;
  }
};

// The DER of the certificate, or nothing after its "!" line.
std::optional<Bytes> certificate_der(Item& item) {
  if (!item.certificate.certificate_pem) {
    item.fail("  ! " + escape_controls(item.certificate.serial) + " (no certificate PEM)");
    return std::nullopt;
  }
  auto der = pem::decode_first_block(*item.certificate.certificate_pem);
  if (!der) item.fail("  ! " + escape_controls(item.certificate.serial) + " (no valid PEM data)");
  return der;
}

// Whether the certificate's PEM decodes, as certificate_der tells, for a
// certificate that is not to be inserted: a CERTIFICATE block, as nearly
// every one is, has its Base64 checked without being decoded; any other
// text gets the full decode for its verdict.
bool certificate_pem_decodes(Item& item, pem::BlockReader& reader) {
  const std::optional<std::string>& text = item.certificate.certificate_pem;
  if (text && reader.first_prefix(*text, "CERTIFICATE", 0)) return true;
  return certificate_der(item).has_value();
}

db::NewCertificate new_certificate(const StoredCertificate& certificate, Bytes der) {
  return {certificate.serial,
          certificate.subject_cn,
          certificate.subject_dn,
          certificate.issuer_id,
          std::move(der),
          std::string(core::display_name(certificate.algorithm)),
          certificate.profile,
          certificate.not_before,
          certificate.not_after};
}

// A certificate whose serial the database holds: skipped when it is the
// same CA's, an error when another CA's certificate holds the serial. True
// when its revocation is still to be recorded.
bool found_existing(Item& item, const ExistingCertificate& row) {
  if (row.issuer_id != item.certificate.issuer_id) {
    item.fail("  ! " + escape_controls(item.certificate.serial) + " (serial already used by CA " +
              escape_controls(row.issuer_id) + ")");
    return false;
  }
  item.line("  - " + escape_controls(item.certificate.serial) + " (already exists, skipped)");
  ++item.tally.skipped;
  return item.certificate.revoked && !row.revoked;
}

// Records the local revocation, unless another writer has revoked the
// certificate first; the reason's text is taken only when it is one of the
// ten names exactly. A failure is returned to the caller.
Result<void, db::DbError> record_revocation(Item& item, db::PostgresStore& store) {
  const StoredCertificate& certificate = item.certificate;
  db::NewRevocation revocation;
  revocation.serial = certificate.serial;
  revocation.reason = db::revocation_reason_from_text(certificate.revocation_reason.value_or("unspecified"))
                          .value_or(db::DbRevocationReason::Unspecified);
  revocation.revoked_by = "shell-sync";
  revocation.revoked_at = certificate.revoked_at;
  revocation.invalidity_date = certificate.revoked_at;
  revocation.comment = "Imported from shell state";
  const auto recorded = GRELK_TRY(store.record_revocation(revocation, certificate.issuer_id));
  if (recorded) {
    item.line("  + " + escape_controls(certificate.serial) + " revoked (" + escape_controls(recorded->reason) + ")");
    ++item.tally.revocations;
  }
  return {};
}

// One certificate on its own, each statement committed by itself: the road
// of a batch that failed, where every failure gets its own line.
void sync_alone(Item& item, db::PostgresStore& store, const Snapshot& snapshot, pem::BlockReader& reader) {
  bool to_revoke = false;
  if (const auto found = snapshot.row(item.certificate)) {
    if (!certificate_pem_decodes(item, reader)) return;
    to_revoke = found_existing(item, *found);
  } else {
    auto der = certificate_der(item);
    if (!der) return;
    auto created = store.create_certificate(new_certificate(item.certificate, std::move(*der)));
    if (created) {
      item.inserted();
      to_revoke = item.certificate.revoked;
    } else {
      // Written by someone else since the snapshot.
      std::optional<ExistingCertificate> now_existing;
      if (already_exists(created.error())) {
        if (auto read = read_existing(store.connection(), {item.certificate.serial}); read && !read->empty()) {
          now_existing = read->begin()->second;
        }
      }
      if (!now_existing) {
        item.fail("  ! " + escape_controls(item.certificate.serial) + " (error: " +
                  escape_controls(created.error().message()) + ")");
        return;
      }
      to_revoke = found_existing(item, *now_existing);
    }
  }
  if (!to_revoke) return;
  auto recorded = record_revocation(item, store);
  if (!recorded && recorded.error().message().find("duplicate") == std::string::npos) {
    item.fail("    Warning: Failed to record revocation: " + escape_controls(recorded.error().message()));
  }
}

// What a batch has to write once each certificate has been looked at
// locally: the rows the snapshot does not hold, and the revocations of
// those it holds.
struct BatchPlan {
  std::vector<Item*> to_insert;
  std::vector<db::NewCertificate> rows;
  std::vector<Item*> to_revoke;

  bool empty() const { return rows.empty() && to_revoke.empty(); }
};

BatchPlan plan_batch(std::vector<Item>& items, const Snapshot& snapshot, pem::BlockReader& reader) {
  BatchPlan plan;
  for (Item& item : items) {
    if (const auto found = snapshot.row(item.certificate)) {
      if (certificate_pem_decodes(item, reader) && found_existing(item, *found)) plan.to_revoke.push_back(&item);
      continue;
    }
    auto der = certificate_der(item);
    if (!der) continue;
    plan.to_insert.push_back(&item);
    plan.rows.push_back(new_certificate(item.certificate, std::move(*der)));
  }
  return plan;
}

// The plan's statements inside the batch's transaction: the new rows in
// one statement, then each revocation still to be recorded. False as soon
// as a statement fails or a row is not what the batch can explain: the
// caller rolls the batch back and replays it.
bool write_batch(BatchPlan& plan, db::PostgresStore& store) {
  auto inserted = store.create_certificates(plan.rows);
  if (!inserted) return false;
  std::vector<Item*> taken;  // by another writer since the snapshot
  for (std::size_t i = 0; i < plan.to_insert.size(); ++i) {
    Item& item = *plan.to_insert[i];
    if (!(*inserted)[i]) {
      taken.push_back(&item);
      continue;
    }
    item.inserted();
    if (item.certificate.revoked) plan.to_revoke.push_back(&item);
  }
  if (!taken.empty()) {
    std::vector<std::string> serials;
    for (const Item* item : taken) serials.push_back(item->certificate.serial);
    auto now_existing = read_existing(store.connection(), serials);
    if (!now_existing) return false;
    for (Item* item : taken) {
      const auto found = now_existing->find(item->certificate.serial);
      // Passed over for another unique key than the serial's.
      if (found == now_existing->end()) return false;
      if (found_existing(*item, found->second)) plan.to_revoke.push_back(item);
    }
  }
  for (Item* item : plan.to_revoke) {
    if (!record_revocation(*item, store)) return false;
  }
  return true;
}

// The certificates of one batch. Their lines are printed once the batch is
// committed, or replayed, so that what is shown is what was written.
Tally sync_batch(db::PostgresStore& store, const Snapshot& snapshot,
                 std::span<const StoredCertificate* const> batch, Output& out, pem::BlockReader& reader) {
  auto fresh_items = [&] {
    std::vector<Item> items;
    items.reserve(batch.size());
    for (const StoredCertificate* certificate : batch) items.push_back(Item{*certificate, {}, {}});
    return items;
  };
  auto report = [&](const std::vector<Item>& items) {
    Tally tally;
    for (const Item& item : items) {
      out.text(item.lines);
      tally += item.tally;
    }
    return tally;
  };
  {
    std::vector<Item> items = fresh_items();
    BatchPlan plan = plan_batch(items, snapshot, reader);
    if (plan.empty()) return report(items);
    auto transaction = store.connection().begin();
    if (transaction && write_batch(plan, store) && transaction->commit()) return report(items);
  }
  std::vector<Item> items = fresh_items();
  for (Item& item : items) sync_alone(item, store, snapshot, reader);
  return report(items);
}

Tally sync_certificates(const ShellState& state, db::PostgresStore& store, Output& out) {
  Tally tally;
  const auto certificates = state.list_certificates();
  out.line("Syncing " + std::to_string(certificates.size()) + " certificates...");
  out.flush();
  const Snapshot snapshot = Snapshot::read(store.connection(), certificates);

  pem::BlockReader reader;
  for (std::size_t start = 0; start < certificates.size(); start += kBatchSize) {
    const std::size_t size = std::min(kBatchSize, certificates.size() - start);
    tally += sync_batch(store, snapshot, std::span(certificates).subspan(start, size), out, reader);
    out.flush();
  }
  out.line();
  out.line("Certificates: " + std::to_string(tally.synced) + " synced, " + std::to_string(tally.skipped) +
           " skipped");
  out.line("Revocations: " + std::to_string(tally.revocations) + " recorded");
  out.line();
  out.flush();
  return tally;
}

// The latest CRL of each CA, kept in the state under the CA's own id.
Tally sync_crls(const ShellState& state, db::Connection& connection, Output& out) {
  Tally tally;
  out.line("Syncing CRLs...");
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
      out.line("  ! CRL for " + escape_controls(ca->id) + " (error: " + refused + ")");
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
      out.line("  + CRL for " + escape_controls(ca->id) + " (#" + std::to_string(crl.crl_number) + ", " +
                 std::to_string(crl.revoked_count) + " entries)");
      ++tally.synced;
      continue;
    }
    const std::string& text = written.error().message();
    if (written.error().is_unique_violation() || text.find("duplicate") != std::string::npos ||
        text.find("unique") != std::string::npos) {
      out.line("  - CRL for " + escape_controls(ca->id) + " (already exists)");
      ++tally.skipped;
    } else {
      out.line("  ! CRL for " + escape_controls(ca->id) + " (error: " + escape_controls(text) + ")");
      ++tally.failed;
    }
  }
  out.line();
  out.line("CRLs: " + std::to_string(tally.synced) + " synced, " + std::to_string(tally.skipped) + " skipped");
  out.line();
  out.flush();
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

  Output out;
  std::size_t failed = sync_cas(state, store, out).failed;
  failed += sync_certificates(state, store, out).failed;
  failed += sync_crls(state, *connection, out).failed;
  out.line(styled("Sync complete!", kSuccessStyle));
  out.line();
  out.flush();
  if (failed > 0) {
    return unexpected(CommandError::other("db sync: " + std::to_string(failed) +
                                          (failed == 1 ? " item was" : " items were") +
                                          " not synced (lines marked \"!\" or \"Warning\" above)"));
  }
  return {};
}

}  // namespace grelk::shell

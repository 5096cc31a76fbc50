/*
 * Reads the recovery tables over one borrowed Connection. count_config reports how many
 * configuration rows exist. get_audit_log pages the recovery audit rows newest first through
 * read_recovery_audit_row, and get_chain_links returns their hash links oldest first for chain
 * checking.
 */
#include "db/repositories/recovery.h"

namespace grelk::db {

// action_target and action_details are read as optionals, so NULL in those columns is accepted.
// Every other field must read successfully or the row fails.
Result<RecoveryAuditLogRow, DbError> read_recovery_audit_row(const Row& row) {
  RecoveryAuditLogRow entry;
  entry.id = GRELK_TRY(row.get<std::int64_t>("id"));
  entry.session_token = GRELK_TRY(row.get<std::string>("session_token"));
  entry.recovery_level = GRELK_TRY(row.get<std::int32_t>("recovery_level"));
  entry.shares_used = GRELK_TRY(row.get<std::vector<std::int32_t>>("shares_used"));
  entry.action_type = GRELK_TRY(row.get<std::string>("action_type"));
  entry.action_target = GRELK_TRY(row.get<std::optional<std::string>>("action_target"));
  entry.action_details = GRELK_TRY(row.get<std::optional<JsonText>>("action_details"));
  entry.performed_at = GRELK_TRY(row.get<core::UtcDateTime>("performed_at"));
  entry.previous_hash = GRELK_TRY(row.get<std::string>("previous_hash"));
  entry.entry_hash = GRELK_TRY(row.get<std::string>("entry_hash"));
  return entry;
}

Result<std::int64_t, DbError> RecoveryRepository::count_config() {
  // COUNT(*) yields exactly one row even on an empty table, so query_one does not fail there. An
  // empty table gives 0.
  const Row row = GRELK_TRY(connection_->query_one("SELECT COUNT(*) as count FROM recovery_config"));
  return GRELK_TRY(row.get<std::int64_t>("count"));
}

Result<std::vector<RecoveryAuditLogRow>, DbError> RecoveryRepository::get_audit_log(std::int64_t limit,
                                                                                    std::int64_t offset) {
  // Same paging as the dual-control log: ORDER BY id DESC, then LIMIT and OFFSET sent as int8.
  const Rows rows = GRELK_TRY(connection_->query(
      "SELECT id, session_token, recovery_level, shares_used, action_type, action_target, action_details, "
      "performed_at, previous_hash, entry_hash FROM recovery_audit_log ORDER BY id DESC LIMIT $1 OFFSET $2",
      Params().int8(limit).int8(offset)));
  std::vector<RecoveryAuditLogRow> entries;
  entries.reserve(rows.size());
  for (const Row& row : rows) entries.push_back(GRELK_TRY(read_recovery_audit_row(row)));
  return entries;
}

Result<std::vector<ChainLink>, DbError> RecoveryRepository::get_chain_links() {
  // Oldest first, so the hashes line up in chain order.
  return GRELK_TRY(
      read_chain_links(*connection_, "SELECT id, previous_hash, entry_hash FROM recovery_audit_log ORDER BY id ASC"));
}

}  // namespace grelk::db

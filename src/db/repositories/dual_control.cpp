/*
 * Reads and writes the dual-control tables through one borrowed Connection, and sends every value
 * as a typed Params entry. The read helpers turn rows into structs by column name. Each GRELK_TRY
 * ends the call with the first database or column error. The service layer calls these statements
 * in a fixed order: it checks for an approval, records it, sets the request status, then logs the
 * completion. The database fills in the audit times and the chain hashes, so this code only
 * inserts and reads them back.
 */
#include "db/repositories/dual_control.h"

namespace grelk::db {

// Shared by get_audit_log. It needs every column that query selects, because each field is read by
// name and a missing column fails the whole row.
Result<DualControlAuditRow, DbError> read_dual_control_audit_row(const Row& row) {
  DualControlAuditRow entry;
  entry.id = GRELK_TRY(row.get<std::int64_t>("id"));
  entry.request_id = GRELK_TRY(row.get<std::string>("request_id"));
  entry.operation_name = GRELK_TRY(row.get<std::string>("operation_name"));
  entry.operation_details = GRELK_TRY(row.get<JsonText>("operation_details"));
  entry.initiated_by = GRELK_TRY(row.get<std::string>("initiated_by"));
  entry.approvers = GRELK_TRY(row.get<std::vector<std::string>>("approvers"));
  entry.completed_at = GRELK_TRY(row.get<core::UtcDateTime>("completed_at"));
  entry.result = GRELK_TRY(row.get<std::string>("result"));
  entry.previous_hash = GRELK_TRY(row.get<std::string>("previous_hash"));
  entry.entry_hash = GRELK_TRY(row.get<std::string>("entry_hash"));
  return entry;
}

// The table holds a single configuration row under id 1. query_one turns an empty table into an
// error, so callers get no defaults.
Result<DualControlConfigRow, DbError> DualControlRepository::get_config() {
  const Row row = GRELK_TRY(connection_->query_one(
      "SELECT approval_timeout_secs, require_different_users, require_different_sessions, updated_at, updated_by "
      "FROM dual_control_config WHERE id = 1"));
  DualControlConfigRow config;
  config.approval_timeout_secs = GRELK_TRY(row.get<std::int32_t>("approval_timeout_secs"));
  config.require_different_users = GRELK_TRY(row.get<bool>("require_different_users"));
  config.require_different_sessions = GRELK_TRY(row.get<bool>("require_different_sessions"));
  config.updated_at = GRELK_TRY(row.get<core::UtcDateTime>("updated_at"));
  config.updated_by = GRELK_TRY(row.get<std::optional<std::string>>("updated_by"));
  return config;
}

// Level texts come back exactly as stored, with no parsing. The service decides which ones are
// usable, so a row such as ('ca.revoke', 'QUADRUPLE') still appears here.
Result<std::vector<std::pair<std::string, std::string>>, DbError> DualControlRepository::get_operation_levels() {
  const Rows rows = GRELK_TRY(connection_->query("SELECT operation_name, control_level FROM dual_control_operations"));
  std::vector<std::pair<std::string, std::string>> levels;
  // One pair per row. If a column read fails partway through, the call returns that error and
  // drops the pairs already built.
  levels.reserve(rows.size());
  for (const Row& row : rows) {
    levels.emplace_back(GRELK_TRY(row.get<std::string>("operation_name")),
                        GRELK_TRY(row.get<std::string>("control_level")));
  }
  return levels;
}

// An upsert keyed on operation_name. A second call for the same operation overwrites control_level
// and updated_by and sets updated_at to now() instead of adding a row.
Result<void, DbError> DualControlRepository::set_operation_level(const std::string& operation_name,
                                                                 const std::string& level,
                                                                 const std::string& updated_by) {
  GRELK_TRY(connection_->execute(
      "INSERT INTO dual_control_operations (operation_name, control_level, updated_by) VALUES ($1, $2, $3) "
      "ON CONFLICT (operation_name) DO UPDATE SET control_level = EXCLUDED.control_level, updated_at = now(), "
      "updated_by = EXCLUDED.updated_by",
      Params().text(operation_name).text(level).text(updated_by)));
  return {};
}

// Only tests whether the row exists. The selected constant is never read.
Result<bool, DbError> DualControlRepository::has_approved(const std::string& request_id, const std::string& approver) {
  const auto row = GRELK_TRY(connection_->query_optional(
      "SELECT 1 FROM approvals WHERE request_id = $1 AND approved_by = $2", Params().text(request_id).text(approver)));
  return row.has_value();
}

// The conflict clause makes a repeat approval by the same approver a silent no-op, so the caller
// must use has_approved to detect it. An absent session_id is stored as a typed NULL.
Result<void, DbError> DualControlRepository::record_approval(const std::string& request_id, const std::string& approver,
                                                             const std::optional<std::string>& session_id) {
  GRELK_TRY(
      connection_->execute("INSERT INTO approvals (request_id, approved_by, session_id) VALUES ($1, $2, $3) "
                           "ON CONFLICT (request_id, approved_by) DO NOTHING",
                           Params().text(request_id).text(approver).text(session_id)));
  return {};
}

Result<void, DbError> DualControlRepository::update_request_status(const std::string& request_id,
                                                                   const std::string& status) {
  // Any other status leaves completed_at absent, so the update writes NULL. For example, "PENDING"
  // clears a previously set time.
  std::optional<core::UtcDateTime> completed_at;
  if (status == "APPROVED" || status == "CANCELLED") completed_at = core::UtcDateTime::now();
  GRELK_TRY(connection_->execute("UPDATE approval_requests SET status = $1, completed_at = $2 WHERE id = $3",
                                 Params().text(status).timestamptz(completed_at).text(request_id)));
  return {};
}

Result<std::int64_t, DbError> DualControlRepository::log_completion(
    const std::string& request_id, const std::string& operation_name, const std::string& details_json,
    const std::string& initiated_by, const std::vector<std::string>& approvers, const std::string& result) {
  // details_json goes in as jsonb, so the server parses and normalises it, and text that is not
  // JSON fails the insert. The approvers are sent as one text[] in the order given.
  const Row row = GRELK_TRY(connection_->query_one(
      "INSERT INTO dual_control_audit_log (request_id, operation_name, operation_details, initiated_by, approvers, "
      "result) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
      Params()
          .text(request_id)
          .text(operation_name)
          .jsonb(details_json)
          .text(initiated_by)
          .text_array(approvers)
          .text(result)));
  return GRELK_TRY(row.get<std::int64_t>("id"));
}

Result<std::vector<DualControlAuditRow>, DbError> DualControlRepository::get_audit_log(std::int64_t limit,
                                                                                       std::int64_t offset) {
  // Newest first, paged by LIMIT and OFFSET. For example, limit 10 with offset 20 returns the 21st
  // to 30th newest rows. PostgreSQL rejects a negative limit or offset.
  const Rows rows = GRELK_TRY(connection_->query(
      "SELECT id, request_id, operation_name, operation_details, initiated_by, approvers, completed_at, result, "
      "previous_hash, entry_hash FROM dual_control_audit_log ORDER BY id DESC LIMIT $1 OFFSET $2",
      Params().int8(limit).int8(offset)));
  std::vector<DualControlAuditRow> entries;
  entries.reserve(rows.size());
  for (const Row& row : rows) entries.push_back(GRELK_TRY(read_dual_control_audit_row(row)));
  return entries;
}

// Ascending id puts the links in chain order, each previous_hash following the row before it,
// which is the order a chain check walks.
Result<std::vector<ChainLink>, DbError> DualControlRepository::get_chain_links() {
  return GRELK_TRY(read_chain_links(
      *connection_, "SELECT id, previous_hash, entry_hash FROM dual_control_audit_log ORDER BY id ASC"));
}

}  // namespace grelk::db

// Rows of the shared PostgreSQL database decoded into records: a result set
// built in memory as libpq hands one over (binary cells of any type, NULLs,
// missing columns), read by every record reader and as every column type.

#include "db/audit_chain.h"
#include "db/connection.h"
#include "db/repositories/dual_control.h"
#include "db/repositories/recovery.h"
#include "db/store.h"
#include "fuzz/rows_format.h"
#include "fuzz/support.h"

using namespace grelk;

namespace {

template <typename T>
void read_every_column(const db::Row& row, const std::vector<db::Rows::Column>& columns) {
  for (const db::Rows::Column& column : columns) {
    (void)row.get<T>(column.name);
    (void)row.get<std::optional<T>>(column.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::rows::ResultSet set = fuzz::rows::decode(fuzz::bytes_of(data, size));
  auto rows = db::Rows::in_memory(set.columns, set.rows);
  if (!rows) fuzz::fail("no result set in memory: " + rows.error().message());
  for (const db::Row& row : *rows) {
    (void)db::read_ca_record(row);
    (void)db::read_certificate_record(row);
    (void)db::read_revocation_record(row);
    (void)db::read_dual_control_audit_row(row);
    (void)db::read_recovery_audit_row(row);
    read_every_column<std::string>(row, set.columns);
    read_every_column<Bytes>(row, set.columns);
    read_every_column<SecretBytes>(row, set.columns);
    read_every_column<std::int64_t>(row, set.columns);
    read_every_column<std::int32_t>(row, set.columns);
    read_every_column<bool>(row, set.columns);
    read_every_column<core::UtcDateTime>(row, set.columns);
    read_every_column<db::JsonText>(row, set.columns);
    read_every_column<std::vector<std::string>>(row, set.columns);
    read_every_column<std::vector<std::int32_t>>(row, set.columns);
  }
  return 0;
}

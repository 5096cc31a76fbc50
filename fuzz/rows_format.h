#pragma once
// How the database-rows fuzz target reads its input as a result set, and how
// the seed writer makes such input:
//   columns (1 byte, taken modulo kMaxColumns)
//   per column: its name (1 byte, an index into kColumnNames) and its type
//     (1 byte, an index into kTypeOids)
//   rows (1 byte, taken modulo kMaxRows)
//   per cell, row by row: 0xff for NULL; 0xfe and a 2-byte big-endian
//     length; or a length below 0xfe; then that many value bytes (fewer
//     where the input ends).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "db/connection.h"
#include "db/wire.h"

namespace grelk::fuzz::rows {

inline constexpr std::size_t kMaxColumns = 16;
inline constexpr std::size_t kMaxRows = 4;

// Every column name the record readers ask for.
inline constexpr std::array<std::string_view, 48> kColumnNames = {
    "ca_id", "ca_type", "common_name", "certificate_der", "encrypted_private_key", "key_nonce", "algorithm",
    "serial_counter", "parent_ca_id", "not_before", "not_after", "created_at", "cdp_base_url", "aia_base_url",
    "ocsp_url", "serial", "subject_cn", "subject_dn", "issuer_id", "profile", "revoked", "reason", "revoked_at",
    "revoked_by", "invalidity_date", "comment", "id", "request_id", "operation_name", "operation_details",
    "initiated_by", "approvers", "completed_at", "result", "previous_hash", "entry_hash", "session_token",
    "recovery_level", "shares_used", "action_type", "action_target", "action_details", "performed_at", "count",
    "approval_timeout_secs", "require_different_users", "updated_at", "updated_by"};

inline constexpr std::array<unsigned, 17> kTypeOids = {
    db::wire::kBool,      db::wire::kBytea,     db::wire::kName,      db::wire::kInt8,       db::wire::kInt2,
    db::wire::kInt4,      db::wire::kText,      db::wire::kJson,      db::wire::kInt4Array,  db::wire::kTextArray,
    db::wire::kBpchar,    db::wire::kVarchar,   db::wire::kTimestamp, db::wire::kTimestamptz, db::wire::kNumeric,
    db::wire::kUuid,      db::wire::kJsonb};

struct ResultSet {
  std::vector<db::Rows::Column> columns;
  std::vector<std::vector<std::optional<Bytes>>> rows;
};

inline ResultSet decode(ByteView input) {
  std::size_t at = 0;
  auto byte = [&]() -> std::uint8_t { return at < input.size() ? input[at++] : 0; };
  ResultSet set;
  const std::size_t columns = byte() % kMaxColumns;
  for (std::size_t i = 0; i < columns; ++i) {
    const std::string_view name = kColumnNames[byte() % kColumnNames.size()];
    set.columns.push_back({std::string(name), kTypeOids[byte() % kTypeOids.size()]});
  }
  const std::size_t rows = byte() % kMaxRows;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::optional<Bytes>>& row = set.rows.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) {
      const std::uint8_t tag = byte();
      if (tag == 0xff) {
        row.emplace_back();
        continue;
      }
      std::size_t length = tag;
      if (tag == 0xfe) {
        length = std::size_t{byte()} << 8;
        length |= byte();
      }
      length = std::min(length, input.size() - at);
      row.emplace_back(Bytes(input.begin() + at, input.begin() + at + length));
      at += length;
    }
  }
  return set;
}

// The input that decodes to this result set; names and types not in the
// lists above become their first entries.
inline Bytes encode(const ResultSet& set) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(set.columns.size()));
  for (const db::Rows::Column& column : set.columns) {
    std::size_t name = 0;
    while (name < kColumnNames.size() && kColumnNames[name] != column.name) ++name;
    std::size_t type = 0;
    while (type < kTypeOids.size() && kTypeOids[type] != column.type_oid) ++type;
    out.push_back(static_cast<std::uint8_t>(name % kColumnNames.size()));
    out.push_back(static_cast<std::uint8_t>(type % kTypeOids.size()));
  }
  out.push_back(static_cast<std::uint8_t>(set.rows.size()));
  for (const auto& row : set.rows) {
    for (const std::optional<Bytes>& cell : row) {
      if (!cell) {
        out.push_back(0xff);
        continue;
      }
      if (cell->size() < 0xfe) {
        out.push_back(static_cast<std::uint8_t>(cell->size()));
      } else {
        out.push_back(0xfe);
        out.push_back(static_cast<std::uint8_t>(cell->size() >> 8));
        out.push_back(static_cast<std::uint8_t>(cell->size()));
      }
      out.insert(out.end(), cell->begin(), cell->end());
    }
  }
  return out;
}

}  // namespace grelk::fuzz::rows

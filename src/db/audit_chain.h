#pragma once
// The hash chains of the database audit tables (dual_control_audit_log,
// recovery_audit_log). The web service computes the hashes; the shell checks
// only the links: the first row's previous_hash is the table's genesis text
// and every later row's previous_hash is the entry_hash of the row before it
// in id order. No hash is recomputed, so a changed detail column goes
// unnoticed while a changed, inserted or deleted link does not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/client_error.h"

namespace grelk::db {

class Connection;

inline constexpr std::string_view kDualControlGenesis = "GENESIS-DUALCONTROL-AUDIT";
inline constexpr std::string_view kRecoveryGenesis = "GENESIS-RECOVERY-AUDIT";

// The columns of a row that the check reads.
struct ChainLink {
  std::int64_t id = 0;
  std::string previous_hash;
  std::string entry_hash;
};

struct ChainCheck {
  std::size_t entries = 0;                // rows read
  std::optional<std::int64_t> broken_at;  // the id of the first row whose link does not fit

  bool valid() const { return !broken_at; }
};

// Walks the links in the order given; an empty chain is valid.
ChainCheck check_chain(const std::vector<ChainLink>& links, std::string_view genesis);

// Every row of `sql`, which selects id (BIGINT), previous_hash and
// entry_hash (TEXT); a NULL or a column of another type fails the read.
Result<std::vector<ChainLink>, ClientError> read_chain_links(Connection& connection, std::string_view sql);

}  // namespace grelk::db

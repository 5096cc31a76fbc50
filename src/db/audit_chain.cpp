/*
 * Loads and checks the audit hash chains. read_chain_links turns query rows into links.
 * check_chain walks them in the given order, carrying each entry_hash forward as the previous_hash
 * the next row must hold.
 */
#include "db/audit_chain.h"

#include "db/connection.h"

namespace grelk::db {

ChainCheck check_chain(const std::vector<ChainLink>& links, std::string_view genesis) {
  ChainCheck check;
  check.entries = links.size();
  std::string_view expected = genesis;
  for (const ChainLink& link : links) {
    // An exact byte comparison, so case differences break the link.
    if (link.previous_hash != expected) {
      // Stops at the first break. entries still counts every row given, not only the rows checked.
      check.broken_at = link.id;
      break;
    }
    expected = link.entry_hash;
  }
  return check;
}

Result<std::vector<ChainLink>, ClientError> read_chain_links(Connection& connection, std::string_view sql) {
  // The rows come back in the order the query gives them, so the query must order them by id.
  const Rows rows = GRELK_TRY(connection.query(sql));
  std::vector<ChainLink> links;
  links.reserve(rows.size());
  for (const Row& row : rows) {
    links.push_back({GRELK_TRY(row.get<std::int64_t>("id")), GRELK_TRY(row.get<std::string>("previous_hash")),
                     GRELK_TRY(row.get<std::string>("entry_hash"))});
  }
  return links;
}

}  // namespace grelk::db

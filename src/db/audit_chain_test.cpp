// The link rule of the database audit chains: only previous_hash against the
// genesis text or the row before; entry_hash is never recomputed.

#include "db/audit_chain.h"

#include <gtest/gtest.h>

namespace grelk::db {
namespace {

// Any genesis text will do; the check receives it as a parameter.
constexpr std::string_view kGenesis = "GENESIS-TEST";

TEST(AuditChain, LinksAreCheckedAgainstTheRowBeforeOnly) {
  struct Case {
    const char* what;
    std::vector<ChainLink> links;
    std::optional<std::int64_t> broken_at;
  };
  // Ids are never compared, only reported, so gaps pass. An empty or foreign first link breaks at
  // the first row's own id. A break reports the later row of the broken pair.
  const Case cases[] = {
      {"empty table", {}, std::nullopt},
      {"one row from the genesis text", {{1, "GENESIS-TEST", "a"}}, std::nullopt},
      {"any entry_hash values, gaps in the ids",
       {{3, "GENESIS-TEST", "x"}, {10, "x", "not-a-hash"}, {11, "not-a-hash", ""}},
       std::nullopt},
      {"second row not linked to the first", {{1, "GENESIS-TEST", "a"}, {2, "b", "c"}, {3, "c", "d"}}, 2},
      {"first row with an empty link", {{7, "", "a"}, {8, "a", "b"}}, 7},
      {"another table's genesis text", {{1, "GENESIS-OTHER", "a"}}, 1},
      {"link differing in case only", {{1, "GENESIS-TEST", "ab"}, {2, "AB", "c"}}, 2},
  };
  // entries must equal the row count even when the walk stopped early.
  for (const Case& c : cases) {
    const ChainCheck check = check_chain(c.links, kGenesis);
    EXPECT_EQ(check.broken_at, c.broken_at) << c.what;
    EXPECT_EQ(check.valid(), !c.broken_at) << c.what;
    EXPECT_EQ(check.entries, c.links.size()) << c.what;
  }
}

}  // namespace
}  // namespace grelk::db

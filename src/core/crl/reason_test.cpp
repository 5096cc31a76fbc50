/*
 * Checks reason_code on mixed-case spellings, a KELVIN SIGN in place of "k", and texts that name
 * no reason, then checks that every entry of kReasons maps back to its own code.
 */
#include "core/crl/reason.h"

#include <gtest/gtest.h>

namespace grelk::core::crl {
namespace {

TEST(ReasonCode, LowerCasedNamesOnly) {
  // Split literals such as "\xE2\x84\xAA" "eyCompromise" stop the next letter from being read as
  // one more hex digit of the escape; é (C3 A9) stays non-ASCII when lower-cased, so it matches no
  // name.
  const struct {
    const char* text;
    std::optional<ReasonCode> code;
  } cases[] = {
      {"unspecified", ReasonCode::Unspecified},
      {"keyCompromise", ReasonCode::KeyCompromise},
      {"\xE2\x84\xAA" "eyCompromise", ReasonCode::KeyCompromise},  // KELVIN SIGN lower-cases to "k"
      {"CACompromise", ReasonCode::CaCompromise},
      {"affiliationChanged", ReasonCode::AffiliationChanged},
      {"SUPERSEDED", ReasonCode::Superseded},
      {"CessationOfOperation", ReasonCode::CessationOfOperation},
      {"certificateHold", ReasonCode::CertificateHold},
      {"removeFromCRL", ReasonCode::RemoveFromCrl},
      {"privilegeWithdrawn", ReasonCode::PrivilegeWithdrawn},
      {"aACompromise", ReasonCode::AaCompromise},
      {"cessation_of_operation", std::nullopt},
      {"key compromise", std::nullopt},
      {" superseded", std::nullopt},
      {"", std::nullopt},
      {"\xC3\xA9superseded", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_code(c.text), c.code) << c.text;
}

TEST(ReasonCode, EveryNameGivesItsOwnCode) {
  // reason_code returns the first match in table order, so this also fails if two names were equal
  // once lower-cased.
  for (const Reason& reason : kReasons) EXPECT_EQ(reason_code(reason.name), reason.code) << reason.name;
}

}  // namespace
}  // namespace grelk::core::crl

/*
 * Tests QC statement encoding with and without statement info. It also checks that an empty list
 * and a non-OID statement id are refused with Encoding errors.
 */
#include "core/cert/extensions/qc_statements.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(QcStatements, Encodings) {
  // QcCompliance (0.4.0.1862.1.1) without information; QcType
  // (0.4.0.1862.1.6) with SEQUENCE { id-etsi-qct-esign }.
  Bytes qc_type_info = from_hex("3009 0607 04008e46010601");
  // The first statement has no info, so its SEQUENCE holds only the OID (0x30 0x08). The second
  // carries the info bytes verbatim after its OID.
  auto der = QcStatements{{{"0.4.0.1862.1.1", std::nullopt}, {"0.4.0.1862.1.6", qc_type_info}}}.to_der();
  ASSERT_TRUE(der);
  EXPECT_EQ(to_hex(*der), to_hex(from_hex("301f 3008 060604008e460101 3013 060604008e460106 3009 060704008e46010601")));
}

TEST(QcStatements, Refusals) {
  auto der = QcStatements{}.to_der();
  ASSERT_FALSE(der);
  // The message puts the kind's prefix before the text given to Error::encoding.
  EXPECT_EQ(der.error().message(), "Encoding error: QC statements must have at least one statement");
  der = QcStatements{{{"qc", std::nullopt}}}.to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::Encoding);
}

}  // namespace
}  // namespace grelk::core

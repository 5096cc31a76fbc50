#include "core/dual_control/operations.h"

#include <gtest/gtest.h>

namespace grelk::core {
namespace {

TEST(Operation, TheTwentyOneOperationsInTheirOrder) {
  struct Row {
    const char* name;
    const char* description;
    const char* category;
    const char* default_level;
  } rows[] = {
      {"ca.create_root", "Create Root CA", "CriticalCa", "TRIPLE"},
      {"ca.revoke", "Revoke CA certificate", "CriticalCa", "TRIPLE"},
      {"ca.destroy_key", "Destroy CA private key", "CriticalCa", "TRIPLE"},
      {"ca.export_private_key", "Export CA private key", "CriticalCa", "TRIPLE"},
      {"recovery.modify_shares", "Modify recovery shares", "CriticalCa", "TRIPLE"},
      {"ca.create_intermediate", "Create Intermediate CA", "HighImpact", "DUAL"},
      {"ca.cross_certify", "Cross-certification", "HighImpact", "DUAL"},
      {"certificate.mass_revoke", "Mass certificate revocation", "HighImpact", "DUAL"},
      {"template.modify", "Modify certificate template", "HighImpact", "DUAL"},
      {"policy.modify", "Modify CA policy", "HighImpact", "DUAL"},
      {"user.create_admin", "Create admin user", "HighImpact", "DUAL"},
      {"user.reset_password", "Reset user password", "HighImpact", "DUAL"},
      {"certificate.issue", "Issue certificate", "Standard", "SINGLE"},
      {"certificate.revoke", "Revoke certificate", "Standard", "SINGLE"},
      {"crl.generate", "Generate CRL", "Standard", "SINGLE"},
      {"user.create", "Create user", "Standard", "SINGLE"},
      {"user.modify", "Modify user", "Standard", "SINGLE"},
      {"certificate.view", "View certificate", "LowImpact", "SINGLE"},
      {"audit.view", "View audit log", "LowImpact", "SINGLE"},
      {"config.view", "View configuration", "LowImpact", "SINGLE"},
      {"report.generate", "Generate report", "LowImpact", "SINGLE"},
  };
  const auto& all = Operation::all();
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Operation op = all[i];
    EXPECT_EQ(op.value(), i);
    EXPECT_EQ(op.name(), rows[i].name);
    EXPECT_EQ(op.description(), rows[i].description);
    EXPECT_EQ(op.category().debug(), rows[i].category);
    EXPECT_EQ(op.default_level().text(), rows[i].default_level);
    EXPECT_EQ(Operation::from_name(rows[i].name), op);
    EXPECT_TRUE(op.validate_level(op.default_level())) << rows[i].name;
  }
}

TEST(Operation, NamesMatchExactly) {
  for (const char* name : {"CA.CREATE_ROOT", "Ca.create_root", " ca.create_root", "ca.create_root ", "", "ca",
                           "ca.create_root\n"}) {
    EXPECT_FALSE(Operation::from_name(name).has_value()) << '"' << name << '"';
  }
}

TEST(OperationCategory, LimitsOnTheLevel) {
  struct Row {
    OperationCategory category;
    ControlLevel min;
    ControlLevel max;
  } rows[] = {
      {OperationCategory::CriticalCa, ControlLevel::Dual, ControlLevel::Triple},
      {OperationCategory::HighImpact, ControlLevel::Single, ControlLevel::Triple},
      {OperationCategory::Standard, ControlLevel::Single, ControlLevel::Dual},
      {OperationCategory::LowImpact, ControlLevel::Single, ControlLevel::Single},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.category.min_level(), r.min) << r.category.debug();
    EXPECT_EQ(r.category.max_level(), r.max) << r.category.debug();
  }
}

TEST(Operation, ValidateLevelRefusesLevelsOutsideTheCategory) {
  // Per category: the outcome for SINGLE, DUAL, TRIPLE ('.' accepted,
  // '<' below the minimum, '>' above the maximum).
  struct Row {
    OperationCategory::Value category;
    const char* outcomes;
  } rows[] = {
      {OperationCategory::CriticalCa, "<.."},
      {OperationCategory::HighImpact, "..."},
      {OperationCategory::Standard, "..>"},
      {OperationCategory::LowImpact, ".>>"},
  };
  for (const Operation op : Operation::all()) {
    const char* outcomes = nullptr;
    for (const auto& r : rows) {
      if (op.category() == r.category) outcomes = r.outcomes;
    }
    ASSERT_NE(outcomes, nullptr);
    for (ControlLevel level : {ControlLevel::Single, ControlLevel::Dual, ControlLevel::Triple}) {
      const char expected = outcomes[level.value()];
      auto result = op.validate_level(level);
      SCOPED_TRACE(std::string(op.name()) + " " + std::string(level.text()));
      if (expected == '.') {
        EXPECT_TRUE(result);
        continue;
      }
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), expected == '<' ? LevelLimitError::Kind::BelowMinimum
                                                       : LevelLimitError::Kind::AboveMaximum);
      EXPECT_EQ(result.error().operation(), op.name());
      EXPECT_EQ(result.error().limit(), expected == '<' ? op.category().min_level() : op.category().max_level());
      EXPECT_EQ(result.error().requested(), level);
    }
  }
}

TEST(LevelLimitError, MessagesAndDiagnosticForms) {
  auto below = Operation(Operation::CaCreateRoot).validate_level(ControlLevel::Single);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "Cannot set ca.create_root below DUAL (requested SINGLE)");
  EXPECT_EQ(below.error().debug(), "BelowMinimum { operation: \"ca.create_root\", minimum: Dual, requested: Single }");
  auto above = Operation(Operation::CrlGenerate).validate_level(ControlLevel::Triple);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().message(), "Cannot set crl.generate above DUAL (requested TRIPLE)");
  EXPECT_EQ(above.error().debug(), "AboveMaximum { operation: \"crl.generate\", maximum: Dual, requested: Triple }");
  auto low = Operation(Operation::AuditView).validate_level(ControlLevel::Dual);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message(), "Cannot set audit.view above SINGLE (requested DUAL)");
}

TEST(ControlLevel, TextsAndRequiredApprovals) {
  struct Row {
    ControlLevel level;
    const char* text;
    const char* debug;
    std::uint32_t approvals;
  } rows[] = {
      {ControlLevel::Single, "SINGLE", "Single", 1},
      {ControlLevel::Dual, "DUAL", "Dual", 2},
      {ControlLevel::Triple, "TRIPLE", "Triple", 3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.level.text(), r.text);
    EXPECT_EQ(r.level.debug(), r.debug);
    EXPECT_EQ(r.level.required_approvals(), r.approvals);
  }
}

TEST(ControlLevel, FromStrUpperCasesFullUnicode) {
  struct Case {
    const char* text;
    std::optional<ControlLevel> level;
  } cases[] = {
      {"SINGLE", ControlLevel::Single},
      {"single", ControlLevel::Single},
      {"Dual", ControlLevel::Dual},
      {"dual", ControlLevel::Dual},
      {"tRIPLE", ControlLevel::Triple},
      {"\xc5\xbfingle", ControlLevel::Single},  // long s upper-cases to S
      {"tr\xc4\xb1ple", ControlLevel::Triple},  // dotless i upper-cases to I
      {"double", std::nullopt},
      {" dual", std::nullopt},
      {"dual ", std::nullopt},
      {"", std::nullopt},
      {"du\xc3\xa1l", std::nullopt},
      {"\xef\xac\x86", std::nullopt},  // ligature st: upper-cases to ST
  };
  for (const auto& c : cases) {
    auto level = ControlLevel::from_str(c.text);
    if (c.level) {
      ASSERT_TRUE(level) << c.text;
      EXPECT_EQ(*level, *c.level) << c.text;
    } else {
      ASSERT_FALSE(level) << c.text;
      EXPECT_EQ(level.error(), std::string("Unknown control level: ") + c.text);
    }
  }
}

}  // namespace
}  // namespace grelk::core

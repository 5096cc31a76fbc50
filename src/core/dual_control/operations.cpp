/*
 * Holds the fixed table of controlled operations and the level rules built on it. Operation
 * accessors read a row of kOperations by value, so the table order must match Operation's
 * enumerators; all() lists the operations in that same order, and from_name searches it linearly.
 * ControlLevel parses level names case-insensitively into its three values. OperationCategory
 * bounds the level an operation may be set to, which validate_level checks and reports as a
 * LevelLimitError.
 */
#include "core/dual_control/operations.h"

#include "core/debug_text.h"

namespace grelk::core {
namespace {

// One row per operation: the configuration key, the text shown to people, the category whose
// bounds validate_level applies, and the level used when nothing is configured.
struct OperationRow {
  std::string_view name;
  std::string_view description;
  OperationCategory category;
  ControlLevel default_level;
};

// Indexed by Operation::Value.
constexpr std::array<OperationRow, Operation::kCount> kOperations = {{
    {"ca.create_root", "Create Root CA", OperationCategory::CriticalCa, ControlLevel::Triple},
    {"ca.revoke", "Revoke CA certificate", OperationCategory::CriticalCa, ControlLevel::Triple},
    {"ca.destroy_key", "Destroy CA private key", OperationCategory::CriticalCa, ControlLevel::Triple},
    {"ca.export_private_key", "Export CA private key", OperationCategory::CriticalCa, ControlLevel::Triple},
    {"recovery.modify_shares", "Modify recovery shares", OperationCategory::CriticalCa, ControlLevel::Triple},
    {"ca.create_intermediate", "Create Intermediate CA", OperationCategory::HighImpact, ControlLevel::Dual},
    {"ca.cross_certify", "Cross-certification", OperationCategory::HighImpact, ControlLevel::Dual},
    {"certificate.mass_revoke", "Mass certificate revocation", OperationCategory::HighImpact, ControlLevel::Dual},
    {"template.modify", "Modify certificate template", OperationCategory::HighImpact, ControlLevel::Dual},
    {"policy.modify", "Modify CA policy", OperationCategory::HighImpact, ControlLevel::Dual},
    {"user.create_admin", "Create admin user", OperationCategory::HighImpact, ControlLevel::Dual},
    {"user.reset_password", "Reset user password", OperationCategory::HighImpact, ControlLevel::Dual},
    {"certificate.issue", "Issue certificate", OperationCategory::Standard, ControlLevel::Single},
    {"certificate.revoke", "Revoke certificate", OperationCategory::Standard, ControlLevel::Single},
    {"crl.generate", "Generate CRL", OperationCategory::Standard, ControlLevel::Single},
    {"user.create", "Create user", OperationCategory::Standard, ControlLevel::Single},
    {"user.modify", "Modify user", OperationCategory::Standard, ControlLevel::Single},
    {"certificate.view", "View certificate", OperationCategory::LowImpact, ControlLevel::Single},
    {"audit.view", "View audit log", OperationCategory::LowImpact, ControlLevel::Single},
    {"config.view", "View configuration", OperationCategory::LowImpact, ControlLevel::Single},
    {"report.generate", "Generate report", OperationCategory::LowImpact, ControlLevel::Single},
}};

// Indexes directly by value(), so a row out of order would give one operation another's name and
// levels.
const OperationRow& row(Operation operation) { return kOperations[operation.value()]; }

// Upper-cases one character for the comparison with the level texts, which
// are plain ASCII. Besides a-z only two characters upper-case to a letter of
// theirs: dotless i (U+0131) to I and long s (U+017F) to S. The ligatures
// that upper-case to ASCII (U+FB00..U+FB06 to FF, FI, FL, FFI, FFL, ST) and
// sharp s (SS) make letter pairs that no level text holds, so every other
// character can only fail the comparison.
std::optional<char> upper_ascii(std::string_view text, std::size_t& i) {
  // Advances i past the consumed character: one byte for ASCII and two for either accepted pair.
  // On nullopt, i is left as it was and the caller stops.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (text.substr(i, 2) == "\xc4\xb1") {
    i += 2;
    return 'I';
  }
  if (text.substr(i, 2) == "\xc5\xbf") {
    i += 2;
    return 'S';
  }
  // Any other byte at or above 0x80 ends parsing, so the whole text is rejected.
  return std::nullopt;
}

}  // namespace

// Upper-cases the whole text, then compares it with each level's text(). "dual" and "Dual" both
// give Dual, while "DUAL " fails on the trailing space.
Result<ControlLevel, std::string> ControlLevel::from_str(std::string_view text) {
  std::string upper;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = upper_ascii(text, i);
    // The error quotes the input as given, not the upper-cased form.
    if (!c) return unexpected("Unknown control level: " + std::string(text));
    upper.push_back(*c);
  }
  for (ControlLevel level : {Single, Dual, Triple}) {
    if (level.text() == upper) return level;
  }
  return unexpected("Unknown control level: " + std::string(text));
}

std::string_view ControlLevel::text() const {
  switch (value_) {
    case Single: return "SINGLE";
    case Dual: return "DUAL";
    case Triple: return "TRIPLE";
  }
  // Reached only for a value outside the three enumerators; the view is then empty.
  return {};
}

std::string_view ControlLevel::debug() const {
  switch (value_) {
    case Single: return "Single";
    case Dual: return "Dual";
    case Triple: return "Triple";
  }
  return {};
}

// CriticalCa operations cannot go below Dual; every other category may be Single.
ControlLevel OperationCategory::min_level() const {
  return value_ == CriticalCa ? ControlLevel::Dual : ControlLevel::Single;
}

// Combined with min_level, the ranges are: CriticalCa Dual to Triple, HighImpact Single to Triple,
// Standard Single to Dual, and LowImpact Single only.
ControlLevel OperationCategory::max_level() const {
  switch (value_) {
    case CriticalCa:
    case HighImpact: return ControlLevel::Triple;
    case Standard: return ControlLevel::Dual;
    case LowImpact: return ControlLevel::Single;
  }
  return ControlLevel::Single;
}

std::string_view OperationCategory::debug() const {
  switch (value_) {
    case CriticalCa: return "CriticalCa";
    case HighImpact: return "HighImpact";
    case Standard: return "Standard";
    case LowImpact: return "LowImpact";
  }
  return {};
}

LevelLimitError LevelLimitError::below_minimum(std::string operation, ControlLevel minimum,
                                               ControlLevel requested) {
  return {Kind::BelowMinimum, std::move(operation), minimum, requested};
}

LevelLimitError LevelLimitError::above_maximum(std::string operation, ControlLevel maximum,
                                               ControlLevel requested) {
  return {Kind::AboveMaximum, std::move(operation), maximum, requested};
}

std::string LevelLimitError::message() const {
  // For example, ca.create_root requested at Single below its minimum gives "Cannot set
  // ca.create_root below DUAL (requested SINGLE)".
  const char* direction = kind_ == Kind::BelowMinimum ? " below " : " above ";
  return "Cannot set " + operation_ + direction + std::string(limit_.text()) + " (requested " +
         std::string(requested_.text()) + ")";
}

std::string LevelLimitError::debug() const {
  const bool below = kind_ == Kind::BelowMinimum;
  // Renders a struct-like form such as BelowMinimum { operation: <name via debug_quote>, minimum:
  // Dual, requested: Single }.
  return std::string(below ? "BelowMinimum { operation: " : "AboveMaximum { operation: ") +
         debug_quote(operation_) + (below ? ", minimum: " : ", maximum: ") + std::string(limit_.debug()) +
         ", requested: " + std::string(requested_.debug()) + " }";
}

const std::array<Operation, Operation::kCount>& Operation::all() {
  // Listed in table order. The table names are distinct, so from_name finds at most one match.
  static const std::array<Operation, kCount> operations = {
      CaCreateRoot,     CaRevoke,       CaDestroyKey,      CaExportPrivateKey, RecoveryModifyShares,
      CaCreateIntermediate, CaCrossCertify, CertificateMassRevoke, TemplateModify, PolicyModify,
      UserCreateAdmin,  UserResetPassword, CertificateIssue, CertificateRevoke,  CrlGenerate,
      UserCreate,       UserModify,     CertificateView,   AuditView,          ConfigView,
      ReportGenerate,
  };
  return operations;
}

std::optional<Operation> Operation::from_name(std::string_view name) {
  for (Operation operation : all()) {
    if (operation.name() == name) return operation;
  }
  return std::nullopt;
}

std::string_view Operation::name() const { return row(*this).name; }
std::string_view Operation::description() const { return row(*this).description; }
OperationCategory Operation::category() const { return row(*this).category; }
ControlLevel Operation::default_level() const { return row(*this).default_level; }

// The bounds come from the operation's category, and the minimum is checked first. For example,
// ca.revoke is CriticalCa, so a request below Dual reports the limit DUAL.
Result<void, LevelLimitError> Operation::validate_level(ControlLevel requested) const {
  const OperationCategory category = this->category();
  if (requested < category.min_level()) {
    return unexpected(LevelLimitError::below_minimum(std::string(name()), category.min_level(), requested));
  }
  if (requested > category.max_level()) {
    return unexpected(LevelLimitError::above_maximum(std::string(name()), category.max_level(), requested));
  }
  return {};
}

}  // namespace grelk::core

#pragma once
// The operations under dual control (multi-person approval), their
// categories, and the control levels each category allows.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace grelk::core {

class ControlLevel {
 public:
  enum Value : std::uint8_t { Single = 0, Dual = 1, Triple = 2 };

  // Implicit, so that ControlLevel::Dual is a level.
  constexpr ControlLevel(Value value) : value_(value) {}

  // The level whose text form equals `text` upper-cased ("dual", "Dual");
  // else the error text "Unknown control level: <text as passed>".
  static Result<ControlLevel, std::string> from_str(std::string_view text);

  constexpr Value value() const { return value_; }
  // One approval more than the level's value.
  constexpr std::uint32_t required_approvals() const { return static_cast<std::uint32_t>(value_) + 1; }
  // "SINGLE", "DUAL", "TRIPLE": shown, stored and accepted.
  std::string_view text() const;
  // "Single", "Dual", "Triple".
  std::string_view debug() const;

  constexpr auto operator<=>(const ControlLevel&) const = default;

 private:
  Value value_;
};

class OperationCategory {
 public:
  enum Value : std::uint8_t { CriticalCa = 0, HighImpact = 1, Standard = 2, LowImpact = 3 };

  constexpr OperationCategory(Value value) : value_(value) {}

  constexpr Value value() const { return value_; }
  ControlLevel min_level() const;
  ControlLevel max_level() const;
  std::string_view debug() const;  // "CriticalCa", ...

  constexpr bool operator==(const OperationCategory&) const = default;

 private:
  Value value_;
};

// A refused level change: below the category's minimum or above its maximum.
class LevelLimitError {
 public:
  enum class Kind { BelowMinimum, AboveMaximum };

  static LevelLimitError below_minimum(std::string operation, ControlLevel minimum, ControlLevel requested);
  static LevelLimitError above_maximum(std::string operation, ControlLevel maximum, ControlLevel requested);

  Kind kind() const { return kind_; }
  const std::string& operation() const { return operation_; }
  // The minimum of BelowMinimum, the maximum of AboveMaximum.
  ControlLevel limit() const { return limit_; }
  ControlLevel requested() const { return requested_; }

  // "Cannot set ca.create_root below DUAL (requested SINGLE)"
  std::string message() const;
  // BelowMinimum { operation: "ca.create_root", minimum: Dual, requested: Single }
  std::string debug() const;

 private:
  LevelLimitError(Kind kind, std::string operation, ControlLevel limit, ControlLevel requested)
      : kind_(kind), operation_(std::move(operation)), limit_(limit), requested_(requested) {}

  Kind kind_;
  std::string operation_;
  ControlLevel limit_;
  ControlLevel requested_;
};

class Operation {
 public:
  enum Value : std::uint8_t {
    CaCreateRoot,
    CaRevoke,
    CaDestroyKey,
    CaExportPrivateKey,
    RecoveryModifyShares,
    CaCreateIntermediate,
    CaCrossCertify,
    CertificateMassRevoke,
    TemplateModify,
    PolicyModify,
    UserCreateAdmin,
    UserResetPassword,
    CertificateIssue,
    CertificateRevoke,
    CrlGenerate,
    UserCreate,
    UserModify,
    CertificateView,
    AuditView,
    ConfigView,
    ReportGenerate,
  };
  static constexpr std::size_t kCount = 21;

  constexpr Operation(Value value) : value_(value) {}

  // The 21 operations in their fixed order.
  static const std::array<Operation, kCount>& all();
  // Exact, case-sensitive match of the name ("ca.create_root"); no trimming.
  static std::optional<Operation> from_name(std::string_view name);

  constexpr Value value() const { return value_; }
  std::string_view name() const;
  std::string_view description() const;
  OperationCategory category() const;
  ControlLevel default_level() const;

  // The check made before a new level is stored for this operation.
  Result<void, LevelLimitError> validate_level(ControlLevel requested) const;

  constexpr bool operator==(const Operation&) const = default;

 private:
  Value value_;
};

}  // namespace grelk::core

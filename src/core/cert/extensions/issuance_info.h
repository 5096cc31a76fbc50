#pragma once
// The private issuance-information extension: every certificate the system
// issues names the issuing software, its version and build, the time of
// issue and the issuing CA, as compact JSON in a UTF8String.

#include <chrono>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

struct GrelkIssuanceInfo {
  static constexpr std::string_view kOid = "1.3.6.1.4.1.32473.1.2.4";
  static constexpr bool kCritical = false;

  static constexpr std::string_view kSoftware = "GRELK";
  static constexpr std::string_view kVersion = "0.3.0-beta.9";
  static constexpr std::string_view kBuild = "release-0.3.0";  // 13 characters

  std::string software;
  std::string version;
  std::string build;
  std::string issued_at;  // RFC 3339, "+00:00", fraction of 0, 3, 6 or 9 digits
  std::string ca_id;

  // Stamped with the current UTC time, read once here.
  static GrelkIssuanceInfo create(std::string ca_id);
  static GrelkIssuanceInfo create_at(std::string ca_id, std::chrono::sys_time<std::chrono::nanoseconds> time);

  // UTF8String holding {"software":..,"version":..,"build":..,"issued_at":..,
  // "ca_id":..} with no white space, keys in that order. A text that is not
  // valid UTF-8 fails with Error::Encoding "JSON: {}".
  Result<Bytes, Error> to_der() const;
};

// "2030-01-02T03:04:05.120+00:00": the fraction left out when zero, else as
// 3, 6 or 9 digits, whichever is the shortest exact one.
std::string issued_at_text(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace grelk::core

/*
 * Writes audit-log entries and computes their chain hash. Each action kind maps through one table
 * to its file key and its diagnostic name. to_json assembles the line by hand and quotes free
 * texts through nlohmann, so text that is not UTF-8 becomes a Serialization error. hash_input
 * joins the fields in their diagnostic form for SHA-256. The details text goes into both
 * unchanged, so it must already come from canonical_details, which reparses the JSON and rewrites
 * it compactly with sorted keys and numbers from json_float_text.
 */
#include "core/audit/audit_entry.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/algo/digests.h"
#include "core/audit/unicode_text.h"
#include "core/encoding/hex.h"

namespace grelk::core {
namespace {

struct ActionText {
  std::string_view name;
  std::string_view key;
};

// Indexed by AuditAction::Kind.
constexpr std::array<ActionText, 24> kActions = {{
    {"CertificateIssued", "certificate_issued"},
    {"CertificateRevoked", "certificate_revoked"},
    {"CertificateRenewed", "certificate_renewed"},
    {"CrlGenerated", "crl_generated"},
    {"CrlPublished", "crl_published"},
    {"KeyGenerated", "key_generated"},
    {"KeyImported", "key_imported"},
    {"KeyDestroyed", "key_destroyed"},
    {"KeyCeremonyStarted", "key_ceremony_started"},
    {"KeyCeremonyCompleted", "key_ceremony_completed"},
    {"CaCreated", "ca_created"},
    {"CaConfigChanged", "ca_config_changed"},
    {"CaDisabled", "ca_disabled"},
    {"CaEnabled", "ca_enabled"},
    {"AuthenticationSuccess", "authentication_success"},
    {"AuthenticationFailure", "authentication_failure"},
    {"SessionCreated", "session_created"},
    {"SessionDestroyed", "session_destroyed"},
    {"SystemStartup", "system_startup"},
    {"SystemShutdown", "system_shutdown"},
    {"ConfigChanged", "config_changed"},
    {"BackupCreated", "backup_created"},
    {"BackupRestored", "backup_restored"},
    {"Custom", "custom"},
}};

// A JSON string literal; nlohmann refuses text that is not UTF-8.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// nlohmann's own dump would write floating-point numbers as "1e+16" and
// "1.5e-07"; the details text enters the hash, so they take the log's form.
void append_canonical(std::string& out, const nlohmann::json& value) {
  // Objects and arrays recurse, so floats nested at any depth are rewritten too; strings,
  // integers, booleans and null keep nlohmann's compact dump.
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members come in std::map order: ascending bytes of the keys.
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys are quoted with the same escaping as string values.
        out += json_string(key);
        out.push_back(':');
        append_canonical(out, member);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_canonical(out, value[i]);
      }
      out.push_back(']');
      break;
    }
    // For example, 1e16 comes out as "1e16" rather than "1e+16".
    case nlohmann::json::value_t::number_float:
      out += json_float_text(value.get<double>());
      break;
    default:
      out += value.dump();
  }
}

}  // namespace

AuditAction AuditAction::custom(std::string text) {
  AuditAction action(Kind::Custom);
  action.text_ = std::move(text);
  return action;
}

// The lookup uses the enumerator's value, so Custom gives "custom".
std::string_view AuditAction::key() const { return kActions[static_cast<std::size_t>(kind_)].key; }

std::string AuditAction::debug() const {
  // A Custom action enters the hash only in the Custom(...) wrapping, with its text quoted by
  // debug_literal.
  if (kind_ == Kind::Custom) return "Custom(" + audit_text::debug_literal(text_) + ")";
  return std::string(kActions[static_cast<std::size_t>(kind_)].name);
}

std::string_view result_key(AuditResult_ result) {
  switch (result) {
    case AuditResult_::Success: return "success";
    case AuditResult_::Failure: return "failure";
    case AuditResult_::Partial: return "partial";
  }
  // This is reached only for a value outside the three enumerators.
  return {};
}

std::string_view result_debug(AuditResult_ result) {
  switch (result) {
    case AuditResult_::Success: return "Success";
    case AuditResult_::Failure: return "Failure";
    case AuditResult_::Partial: return "Partial";
  }
  return {};
}

std::string json_float_text(double value) {
  char buffer[64];
  // This gives the shortest scientific form that reads back exactly, for example "1.5e-07" for
  // 1.5e-7, which the code then splits into digits and exponent.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (sci.front() == '-') sign = "-", sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the signed exponent text such as "+16" or "-07".
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Zero prints as "0e+00", so zero and minus zero become "0.0" and "-0.0".
  if (digits == "0") return sign + "0.0";
  const int length = static_cast<int>(digits.size());
  // The position of the point picks the form. 100 has digits "1" and point 3, giving "100.0";
  // 1234.5 has "12345" and point 4, giving "1234.5". 0.001 has point −2 and gives "0.001". 1e16
  // (point 17) and 1.5e-7 (point −6) fall through to the exponent form.
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 16) return sign + digits + std::string(point - length, '0') + ".0";
  if (point > 0 && point <= 16) return sign + digits.substr(0, point) + "." + digits.substr(point);
  if (point > -5 && point <= 0) return sign + "0." + std::string(-point, '0') + digits;
  std::string mantissa = digits.substr(0, 1);
  if (length > 1) mantissa += "." + digits.substr(1);
  // The exponent has no plus sign or zero padding, as in "1e16" and "1.5e-7".
  return sign + mantissa + "e" + std::to_string(point - 1);
}

std::string AuditEntry::hash_input() const {
  std::string input;
  // The sequence goes in as eight little-endian bytes, so 1 becomes 0x01 followed by seven zero
  // bytes.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((sequence >> (8 * i)) & 0xff));
  // The fields follow with no separators. The timestamp is written here with the explicit "+00:00"
  // argument, while to_json uses rfc3339_text's default.
  input += rfc3339_text(timestamp, "+00:00");
  input += action.debug();
  input += actor;
  if (target) input += *target;
  input += result_debug(result);
  input += details;
  input += previous_hash;
  return input;
}

Result<std::string, AuditError> AuditEntry::compute_hash() const {
  const std::string input = hash_input();
  Sha256Digest digest{};
  if (!sha256_into(as_bytes(input), digest)) {
    return unexpected(AuditError::serialization("SHA-256 of the audit entry could not be computed"));
  }
  // The 32 digest bytes become 64 hexadecimal digits.
  return hex::encode(digest);
}

Result<std::string, AuditError> AuditEntry::to_json() const {
  try {
    // The key order is fixed by this code, and only free texts go through json_string.
    std::string line = "{\"sequence\":" + std::to_string(sequence) + ",\"timestamp\":\"" +
                       rfc3339_text(timestamp) + "\",\"action\":";
    if (action.kind() == AuditAction::Kind::Custom) {
      line += "{\"custom\":" + json_string(action.text()) + "}";
    } else {
      line += "\"" + std::string(action.key()) + "\"";
    }
    line += ",\"actor\":" + json_string(actor);
    line += ",\"target\":" + (target ? json_string(*target) : std::string("null"));
    line += ",\"result\":\"" + std::string(result_key(result)) + "\"";
    // details is inserted as stored, so it must already be JSON such as canonical_details returns;
    // the default "null" qualifies.
    line += ",\"details\":" + details;
    line += ",\"previous_hash\":" + json_string(previous_hash);
    line += ",\"hash\":" + json_string(hash);
    // An absent signature leaves its key out entirely, while an absent target is written as null.
    if (signature) line += ",\"signature\":" + json_string(*signature);
    line += "}";
    return line;
  } catch (const nlohmann::json::exception& e) {
    return unexpected(AuditError::serialization(e.what()));
  }
}

Result<std::string, AuditError> canonical_details(std::string_view json) {
  try {
    std::string out;
    // parse throws on text that is not JSON, and the catch turns that into a Serialization error.
    append_canonical(out, nlohmann::json::parse(json));
    return out;
  } catch (const nlohmann::json::exception& e) {
    return unexpected(AuditError::serialization(e.what()));
  }
}

}  // namespace grelk::core

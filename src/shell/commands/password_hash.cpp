/*
 * Parses PHC-format password hash strings and checks passwords against them with libargon2. parse
 * checks only the structure: a lowercase identifier, an optional "v=" version, optional
 * comma-separated name=value parameters, and an optional unpadded-base64 salt and hash. verify
 * then decides whether those parts name a supported Argon2 hash and, if so, fills an
 * argon2_context from them so that argon2_verify_ctx recomputes and compares. The constructor is
 * private, so every PasswordHash that verify sees has passed parse's syntax checks.
 */
#include "shell/commands/password_hash.h"

#include <argon2.h>

#include <algorithm>

#include "core/encoding/base64.h"
#include "core/secret_bytes.h"

namespace grelk::shell {
namespace {

// Identifier and parameter-name characters. Uppercase is refused, so "$Argon2id" fails as an
// identifier.
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The base64 alphabet plus '.' and '-'; '$', ',' and '=' are left out because they separate fields
// and parameters.
bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}

// Names are 1 to 32 characters, so "$" alone (an empty identifier) is refused.
bool is_name(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), is_name_char);
}

// Decimal without sign or leading zeros, at most 4294967295.
std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  // Ten digits are the most a uint32 needs. A leading zero is refused, so "019" fails while "0"
  // passes.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulates in 64 bits: even 9999999999 fits, so the range check below sees the true value,
    // and "4294967296" is refused there.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The PHC format's base64: the standard alphabet without "=" padding.
std::optional<Bytes> decode_unpadded(std::string_view text) {
  // A length of 1 mod 4 can never be base64, e.g. "a". Any '=' is refused because PHC strings
  // carry no padding.
  if (text.empty() || text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  // Pads to a multiple of 4: 11 characters get one '=', 14 get two, and 12 get none because of the
  // outer % 4.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return base64::decode(padded);
}

// Keeps empty pieces and always returns at least one: "a$$b" gives {"a", "", "b"}, and "" gives
// {""}, so parse may read fields[0] unchecked.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<argon2_type> variant(std::string_view algorithm) {
  if (algorithm == "argon2id") return Argon2_id;
  if (algorithm == "argon2i") return Argon2_i;
  if (algorithm == "argon2d") return Argon2_d;
  return std::nullopt;
}

}  // namespace

Result<PasswordHash, std::string> PasswordHash::parse(std::string_view text) {
  if (text.empty() || text[0] != '$') return unexpected(std::string("password hash must start with '$'"));
  // "$argon2id$v=19$m=8,t=1,p=1$S$H" becomes {"argon2id", "v=19", "m=8,t=1,p=1", "S", "H"} once
  // the leading '$' is dropped.
  const std::vector<std::string_view> fields = split(text.substr(1), '$');
  std::size_t next = 0;
  PasswordHash hash;

  if (!is_name(fields[next])) return unexpected(std::string("invalid algorithm identifier"));
  hash.algorithm_ = std::string(fields[next++]);

  // A version counts only in the field right after the identifier; without one, version_ stays
  // empty and verify uses 19.
  if (next < fields.size() && fields[next].substr(0, 2) == "v=") {
    hash.version_ = parse_decimal(fields[next].substr(2));
    if (!hash.version_) return unexpected(std::string("invalid version"));
    ++next;
  }
  // The parameter field is told from a salt by its '=', which a salt can never contain because
  // decode_unpadded refuses '='.
  if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
    for (std::string_view parameter : split(fields[next], ',')) {
      const std::size_t equals = parameter.find('=');
      const std::string_view name = parameter.substr(0, equals);
      // A piece with no '=', like "m", gets an empty value and is refused below.
      const std::string_view value = equals == std::string_view::npos ? "" : parameter.substr(equals + 1);
      if (!is_name(name) || value.empty() || value.size() > 64 ||
          !std::all_of(value.begin(), value.end(), is_value_char)) {
        return unexpected("invalid parameter: " + std::string(parameter));
      }
      const auto same = [&](const auto& known) { return known.first == name; };
      // Linear scan of the names kept so far: "m=8,t=1,m=9" fails on the second m.
      if (std::any_of(hash.parameters_.begin(), hash.parameters_.end(), same)) {
        return unexpected("duplicate parameter: " + std::string(name));
      }
      hash.parameters_.emplace_back(name, value);
    }
    ++next;
  }
  if (next < fields.size()) {
    // A single remaining field is the salt, so a string with a salt but no hash still parses;
    // verify refuses it.
    hash.salt_ = decode_unpadded(fields[next++]);
    if (!hash.salt_) return unexpected(std::string("invalid salt"));
  }
  if (next < fields.size()) {
    hash.hash_ = decode_unpadded(fields[next++]);
    if (!hash.hash_) return unexpected(std::string("invalid hash"));
  }
  // Anything after the hash, e.g. "$H$more", is refused.
  if (next < fields.size()) return unexpected(std::string("too many fields"));
  return hash;
}

bool PasswordHash::verify(std::string_view password) const {
  const auto type = variant(algorithm_);
  const std::uint32_t version = version_.value_or(ARGON2_VERSION_13);
  // Any unknown variant, any version other than 16 or 19, or a missing salt or hash makes verify
  // false before any hashing.
  if (!type || (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) || !salt_ || !hash_) return false;

  std::optional<std::uint32_t> memory, passes, lanes;
  for (const auto& [name, value] : parameters_) {
    // Only m, t and p map to a slot; any other name, such as keyid, refuses the whole hash.
    std::optional<std::uint32_t>* slot = name == "m" ? &memory : name == "t" ? &passes : name == "p" ? &lanes : nullptr;
    if (!slot) return false;
    *slot = parse_decimal(value);
    if (!*slot) return false;
  }
  if (!memory || !passes || !lanes) return false;

  // The output length follows the stored hash, so 16-, 20- and 64-byte hashes are each recomputed
  // at their own length.
  SecretBytes computed(hash_->size());
  // argon2_context takes non-const pointers, so the password is copied into a buffer of its own,
  // while the salt is cast instead.
  SecretBytes secret(ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  argon2_context context{};
  context.out = computed.data();
  context.outlen = static_cast<std::uint32_t>(computed.size());
  context.pwd = secret.data();
  context.pwdlen = static_cast<std::uint32_t>(secret.size());
  context.salt = const_cast<std::uint8_t*>(salt_->data());
  context.saltlen = static_cast<std::uint32_t>(salt_->size());
  context.t_cost = *passes;
  context.m_cost = *memory;
  context.lanes = *lanes;
  // Uses as many threads as lanes.
  context.threads = *lanes;
  context.version = version;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // Computes into `out` and compares in constant time; bad parameters are
  // an error code like a mismatch.
  return argon2_verify_ctx(&context, reinterpret_cast<const char*>(hash_->data()), *type) == ARGON2_OK;
}

}  // namespace grelk::shell

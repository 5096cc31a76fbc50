#pragma once
// The key-ceremony file: the 16 bytes "GRELK-CEREMONY\0\0", then one CBOR map
// with the ceremony's header, its encrypted payload (opaque here: it is
// carried, hashed for approvals, never decrypted), the plan signature and the
// approvals collected so far.
//
//   auto file = CeremonyFile::from_bytes(content);   // lenient reader
//   file->approvals.push_back(approval);
//   auto bytes = file->to_bytes();                    // deterministic writer
//
// The writer puts the keys in field order (not sorted), writes byte fields as
// arrays of integers (only the ceremony id as a byte string) and absent
// optional fields as null. The reader takes what other writers of the format
// produce: byte or text keys, definite or indefinite maps and strings, tags,
// big numbers, undefined for absent, unknown keys (their values are still
// parsed and must be well-formed), and it ignores bytes after the item.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ceremony/error.h"
#include "core/bytes.h"
#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::ceremony {

using KeyId = std::array<std::uint8_t, 16>;
using Uuid = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 12>;

// The order of the values is part of the type.
enum class CeremonyType : std::uint8_t {
  RootCaInit,
  IntermediateCaInit,
  KeyGeneration,
  CrossCertification,
  KeyDestruction,
  CaRenewal,
  Custom,
};

// "RootCaInit": the name in the file and on the terminal.
std::string_view name_of(CeremonyType type);

struct CeremonyHeader {
  std::uint16_t version = 1;
  Uuid ceremony_id{};
  core::UtcDateTime created_at;
  KeyId signer_key_id{};
  std::optional<KeyId> encryption_key_id;
  std::uint8_t required_approvals = 0;
  CeremonyType ceremony_type = CeremonyType::Custom;
  std::optional<KeyId> password_salt;

  bool operator==(const CeremonyHeader&) const = default;
};

struct Approval {
  std::string approver;
  // The first 16 bytes of the SHA-256 of the approver's SubjectPublicKeyInfo.
  KeyId key_id{};
  std::string role;
  core::UtcDateTime approved_at;
  Bytes signature;
  std::optional<std::string> comment;

  bool operator==(const Approval&) const = default;
};

struct CeremonyFile {
  CeremonyHeader header;
  Bytes encrypted_payload;
  Nonce payload_nonce{};
  Bytes signature;
  std::vector<Approval> approvals;

  bool operator==(const CeremonyFile&) const = default;

  // The whole file. Error: Encoding ("CBOR encode: {}") for what the format
  // cannot hold: text that is not UTF-8, a time outside the years 0 to 9999.
  Result<Bytes, Error> to_bytes() const;
  // Errors: InvalidFormat "Not a GRELK ceremony file" (wrong magic),
  // Decoding "CBOR decode: {}" with the decoder's diagnostic.
  static Result<CeremonyFile, Error> from_bytes(ByteView content);
};

// "GRELK-CEREMONY" and two zero bytes.
inline constexpr std::string_view kCeremonyMagic{"GRELK-CEREMONY\0\0", 16};

// The canonical lower-case form 8-4-4-4-12.
std::string uuid_text(const Uuid& id);

}  // namespace grelk::ceremony

/*
 * Builds the RFC 6962 TLS encodings of version 1 SCTs and their list, then wraps the list in a DER
 * OCTET STRING. Every variable-length part goes through append_opaque16, which refuses anything
 * over 65535 bytes, so failure passes from a signature up to the SCT and list.
 */
#include "core/cert/extensions/sct.h"

#include <string>

#include "core/der/writer.h"

namespace grelk::core {
namespace {

constexpr std::size_t kMaxOpaque = 0xffff;
constexpr std::uint8_t kSha256 = 4;
constexpr std::uint8_t kVersion1 = 0;

// A TLS opaque<0..2^16-1>: two-byte big-endian length, then the bytes.
Result<void, Error> append_opaque16(Bytes& out, ByteView bytes, const char* what) {
  // Checked before writing, so a length that does not fit is never cut down to its low 16 bits.
  if (bytes.size() > kMaxOpaque) {
    return unexpected(Error::encoding(std::string(what) + " of " + std::to_string(bytes.size()) +
                                      " bytes exceeds the TLS limit of 65535"));
  }
  // High byte then low byte; the check above guarantees no higher bits remain.
  out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  append(out, bytes);
  return {};
}

}  // namespace

Result<Bytes, Error> DigitallySigned::encode() const {
  Bytes out{kSha256, signature_algorithm};
  GRELK_TRY_VOID(append_opaque16(out, signature, "SCT signature"));
  return out;
}

Result<Bytes, Error> Sct::encode() const {
  Bytes out{kVersion1};
  append(out, log_id);
  // Eight bytes, most significant first: shifts 56, 48, ... 0.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  GRELK_TRY_VOID(append_opaque16(out, extensions, "SCT extensions"));
  append(out, GRELK_TRY(signature.encode()));
  return out;
}

Result<Bytes, Error> SctList::encode_tls() const {
  Bytes entries;
  // Each SCT gets its own two-byte length inside the list, and an SCT's failure stops the whole
  // list.
  for (const auto& sct : scts) GRELK_TRY_VOID(append_opaque16(entries, GRELK_TRY(sct.encode()), "SCT"));
  Bytes out;
  GRELK_TRY_VOID(append_opaque16(out, entries, "SCT list"));
  return out;
}

// Any TLS encoding error is returned before the OCTET STRING is built.
Result<Bytes, Error> SctList::to_der() const { return der::tlv(der::tag::kOctetString, GRELK_TRY(encode_tls())); }

}  // namespace grelk::core

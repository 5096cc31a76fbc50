/*
 * Parses PKCS#10 certificate requests, verifies their self-signatures, detects the key algorithm
 * and builds signature AlgorithmIdentifiers. from_der first walks the whole TLV tree with our DER
 * reader, so lengths that break its rules are refused with a byte position; only then does OpenSSL
 * parse the bytes, and anything after the request is refused. verify_signature and
 * detect_algorithm both split the request's SubjectPublicKeyInfo with split_public_key_info.
 * verify_signature then maps the signature OID through kAccepted to a Scheme and calls the
 * verify.h helper for it: Ed25519 and ECDSA get the raw key octets, and RSA gets the whole SPKI
 * DER.
 */
#include "core/cert/csr.h"

#include <openssl/objects.h>

#include <algorithm>
#include <array>

#include "core/cert/verify.h"
#include "core/der/reader.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

// Key-type OIDs, compared in detect_algorithm with the dotted text of the SPKI algorithm and of
// the EC curve parameter.
constexpr std::string_view kOidEd25519 = "1.3.101.112";
constexpr std::string_view kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kOidSecp256r1 = "1.2.840.10045.3.1.7";
constexpr std::string_view kOidSecp384r1 = "1.3.132.0.34";

// One value per verify path; each RSA PKCS#1 hash has its own value because each calls its own
// verifier.
enum class Scheme { Ed25519, EcdsaP256, EcdsaP384, RsaSha256, RsaSha384, RsaSha512, RsaPss };

struct AcceptedAlgorithm {
  std::string_view oid;
  Scheme scheme;
};

// The signature OIDs a request may be signed with; any other OID makes verify_signature return
// unsupported_algorithm. The Ed25519 OID is both a signature and a key OID, so it also appears
// above as kOidEd25519.
constexpr std::array<AcceptedAlgorithm, 7> kAccepted = {{
    {"1.3.101.112", Scheme::Ed25519},
    {"1.2.840.10045.4.3.2", Scheme::EcdsaP256},
    {"1.2.840.10045.4.3.3", Scheme::EcdsaP384},
    {"1.2.840.113549.1.1.11", Scheme::RsaSha256},
    {"1.2.840.113549.1.1.12", Scheme::RsaSha384},
    {"1.2.840.113549.1.1.13", Scheme::RsaSha512},
    {"1.2.840.113549.1.1.10", Scheme::RsaPss},
}};

// OpenSSL reads BER as well; checking the TLV layout first keeps the request
// DER (definite, minimal lengths at every level) and gives positions.
constexpr int kMaxDepth = 32;

// Recurses only into constructed elements (tag bit 0x20); primitive contents are not parsed. Each
// child comes from Reader::next, so one bad length anywhere fails the whole request with that
// reader error. The outer element is depth 0, so 33 levels are walked before "nesting too deep".
Result<void, der::DerError> check_der_layout(const der::Element& element, int depth) {
  if (!(element.tag & 0x20)) return {};
  if (depth > kMaxDepth) return unexpected(der::DerError{"nesting too deep", element.offset});
  der::Reader reader = der::Reader::inside(element);
  while (!reader.at_end()) {
    auto child = reader.next();
    if (!child) return unexpected(child.error());
    GRELK_TRY_VOID(check_der_layout(*child, depth + 1));
  }
  return {};
}

// With no_name set, OBJ_obj2txt gives dotted numbers and returns the full text length even when
// the buffer is too small. A negative return gives an empty string, which matches no row of
// kAccepted.
std::string oid_text(const ASN1_OBJECT* object) {
  char small[128];
  int length = OBJ_obj2txt(small, sizeof small, object, 1);
  if (length < 0) return {};
  if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, static_cast<std::size_t>(length));
  // For longer OIDs the first call was truncated, so a second call gets a buffer of exactly length
  // plus the terminator; resize then drops the terminator.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  OBJ_obj2txt(text.data(), length + 1, object, 1);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Calls an i2d function with a null output pointer, so OpenSSL allocates the buffer; the bytes are
// copied out and the buffer freed. ok reports success, and on failure the returned Bytes are
// empty.
template <typename T>
Bytes encode_with(int (*i2d)(const T*, unsigned char**), const T* value, bool& ok) {
  unsigned char* out = nullptr;
  int length = i2d(value, &out);
  ok = length > 0;
  Bytes bytes;
  if (ok) bytes.assign(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

// The pieces of a SubjectPublicKeyInfo that the checks look at.
struct PublicKeyInfo {
  Bytes der;
  std::string algorithm_oid;
  // The single element after the OID, when there is one, such as an EC key's curve OID.
  std::optional<der::Element> parameters;
  std::uint8_t unused_bits = 0;
  // Points into der's own buffer.
  ByteView key;  // subjectPublicKey contents after the unused-bits octet
};

// Errors carry "SPKI encode:" because the input is the request key re-encoded by OpenSSL. The
// algorithm SEQUENCE and the BIT STRING are read in order, and nothing after them is checked. An
// empty BIT STRING is refused because its first octet is the unused-bits count. That count is
// stored without a range check, for callers to test.
Result<PublicKeyInfo, Error> split_public_key_info(Bytes der) {
  auto fail = [](const der::DerError& e) { return unexpected(Error::encoding("SPKI encode: " + e.message())); };
  PublicKeyInfo info;
  // Moved in first so that every view taken below points into info.der.
  info.der = std::move(der);
  auto outer = der::parse_single(info.der);
  if (!outer) return fail(outer.error());
  der::Reader spki = der::Reader::inside(*outer);
  auto algorithm = spki.expect(der::tag::kSequence);
  if (!algorithm) return fail(algorithm.error());
  auto bits = spki.expect(der::tag::kBitString);
  if (!bits) return fail(bits.error());
  der::Reader alg = der::Reader::inside(*algorithm);
  auto oid = alg.expect(der::tag::kOid);
  if (!oid) return fail(oid.error());
  auto dotted = der::decode_oid(oid->content, oid->offset);
  if (!dotted) return fail(dotted.error());
  info.algorithm_oid = *dotted;
  if (!alg.at_end()) {
    auto parameters = alg.next();
    if (!parameters) return fail(parameters.error());
    info.parameters = *parameters;
  }
  if (bits->content.empty()) return fail(der::DerError{"empty bit string", bits->offset});
  info.unused_bits = bits->content[0];
  info.key = bits->content.subspan(1);
  return info;
}

// The hash of an RSASSA-PSS signature algorithm: the first SHA-2 OID
// (2.16.840.1.101.3.4.2.x) in its encoding decides; this also covers a
// hashAlgorithm left at its default with only the MGF1 hash given.
PssHash pss_hash_of(ByteView algorithm_der) {
  // The prefix named in the comment above; the byte after it is the last arc of the hash OID.
  static constexpr std::uint8_t kSha2Arc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
  auto found = std::search(algorithm_der.begin(), algorithm_der.end(), std::begin(kSha2Arc), std::end(kSha2Arc));
  // No match, or a match at the very end with no byte after it, means SHA-256. The length test
  // also keeps found[sizeof kSha2Arc] in range.
  if (found == algorithm_der.end() || algorithm_der.end() - found <= static_cast<std::ptrdiff_t>(sizeof kSha2Arc)) {
    return PssHash::Sha256;
  }
  // A last arc of 2 gives SHA-384 and 3 gives SHA-512; 1 or any other value gives SHA-256.
  // Example: the first SHA-2 OID in the encoding is the prefix followed by 0x02, so Sha384 is
  // returned.
  switch (found[sizeof kSha2Arc]) {
    case 0x02:
      return PssHash::Sha384;
    case 0x03:
      return PssHash::Sha512;
    default:
      return PssHash::Sha256;
  }
}

}  // namespace

// parameters holds complete DER and is appended as is. Without it the result is a one-element
// SEQUENCE, not one with an explicit NULL.
Bytes AlgorithmIdentifier::to_der() const {
  Bytes encoded_oid = der::oid_literal(oid);
  if (!parameters) return der::sequence({encoded_oid});
  return der::sequence({encoded_oid, *parameters});
}

// The PSS branch comes first, so a PSS id gets the SHA-256 PSS parameters even if is_rsa also
// holds for it. Those parameters are parsed here so that a malformed constant becomes an encoding
// error. Every other non-RSA id leaves parameters absent.
Result<AlgorithmIdentifier, Error> signature_algorithm_identifier(AlgorithmId id) {
  AlgorithmIdentifier identifier{std::string(signature_oid(id)), std::nullopt};
  if (is_pss(id)) {
    auto parameters = der::parse_single(pss_sha256_params());
    if (!parameters) return unexpected(Error::encoding("PSS params: " + parameters.error().message()));
    identifier.parameters = Bytes(parameters->whole.begin(), parameters->whole.end());
  } else if (is_rsa(id)) {
    // RFC 4055 section 5: the parameters of sha*WithRSAEncryption MUST be
    // NULL; strict verifiers refuse them absent, or compare the bytes.
    identifier.parameters = der::null();
  }
  return identifier;
}

// parse_single and check_der_layout run before OpenSSL, which also reads BER, so non-DER framing
// is refused with a byte position. The cursor check after d2i then refuses bytes after the request
// and reports the offset where OpenSSL stopped.
Result<CertificateRequest, Error> CertificateRequest::from_der(ByteView der) {
  auto outer = der::parse_single(der);
  if (!outer) return unexpected(Error::invalid_csr(outer.error().message()));
  if (auto layout = check_der_layout(*outer, 0); !layout) {
    return unexpected(Error::invalid_csr(layout.error().message()));
  }
  const unsigned char* p = der.data();
  ossl::X509Req request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!request) return unexpected(Error::invalid_csr(ossl::last_error()));
  if (p != der.data() + der.size()) {
    return unexpected(Error::invalid_csr("trailing data at DER byte " + std::to_string(p - der.data())));
  }
  return CertificateRequest(std::move(request));
}

const X509_NAME* CertificateRequest::subject() const { return X509_REQ_get_subject_name(request_.get()); }

// The subject is written out by encode_with; a failure becomes Error::encoding with OpenSSL's
// error text.
Result<Bytes, Error> CertificateRequest::subject_der() const {
  bool ok = false;
  Bytes der = encode_with<X509_NAME>(i2d_X509_NAME, subject(), ok);
  if (!ok) return unexpected(Error::encoding(ossl::last_error()));
  return der;
}

// Feeds split_public_key_info in both verify_signature and detect_algorithm.
Result<Bytes, Error> CertificateRequest::public_key_info_der() const {
  bool ok = false;
  Bytes der = encode_with<X509_PUBKEY>(i2d_X509_PUBKEY, X509_REQ_get_X509_PUBKEY(request_.get()), ok);
  if (!ok) return unexpected(Error::encoding("SPKI encode: " + ossl::last_error()));
  return der;
}

Result<bool, Error> CertificateRequest::verify_signature() const {
  // The signed bytes are the certificationRequestInfo written afresh, not a
  // cached copy of what was read.
  unsigned char* tbs_raw = nullptr;
  // i2d_re_X509_REQ_tbs allocates tbs_raw. It is freed on both paths; on success this happens only
  // after the bytes are copied into message.
  int tbs_length = i2d_re_X509_REQ_tbs(request_.get(), &tbs_raw);
  if (tbs_length <= 0) {
    OPENSSL_free(tbs_raw);
    return unexpected(Error::encoding("Failed to encode CertReqInfo: " + ossl::last_error()));
  }
  Bytes message(tbs_raw, tbs_raw + tbs_length);
  OPENSSL_free(tbs_raw);

  const ASN1_BIT_STRING* signature_bits = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_REQ_get0_signature(request_.get(), &signature_bits, &algorithm);
  // Only a non-zero unused-bit count that OpenSSL recorded is refused; a signature must be whole
  // bytes.
  const bool has_unused_bits =
      (signature_bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (signature_bits->flags & 0x07) != 0;
  if (has_unused_bits) return unexpected(Error::invalid_signature("Signature BitString has unused bits"));
  ByteView signature(ASN1_STRING_get0_data(signature_bits),
                     static_cast<std::size_t>(ASN1_STRING_length(signature_bits)));

  const ASN1_OBJECT* algorithm_oid = nullptr;
  X509_ALGOR_get0(&algorithm_oid, nullptr, nullptr, algorithm);
  const std::string dotted = oid_text(algorithm_oid);
  // Exact match on the dotted OID text; the empty string from a failed oid_text matches no row.
  auto row = std::find_if(kAccepted.begin(), kAccepted.end(), [&](const auto& a) { return a.oid == dotted; });
  if (row == kAccepted.end()) {
    return unexpected(
        Error::unsupported_algorithm("CSR signature verification not supported for algorithm OID: " + dotted));
  }

  // Either GRELK_TRY can return early: first when the SPKI cannot be encoded, then when the
  // encoded SPKI does not split.
  const PublicKeyInfo key = GRELK_TRY(split_public_key_info(GRELK_TRY(public_key_info_der())));
  switch (row->scheme) {
    case Scheme::Ed25519:
    case Scheme::EcdsaP256:
    case Scheme::EcdsaP384:
      // These three verifiers take the raw key octets, so a key BIT STRING with unused bits is
      // refused before they run. The RSA paths below pass the whole SPKI DER instead.
      if (key.unused_bits != 0) return unexpected(Error::invalid_csr("Invalid public key BitString"));
      if (row->scheme == Scheme::Ed25519) return verify_ed25519_sig(key.key, message, signature);
      if (row->scheme == Scheme::EcdsaP256) return verify_ecdsa_p256_sig(key.key, message, signature);
      return verify_ecdsa_p384_sig(key.key, message, signature);
    case Scheme::RsaSha256:
      return verify_rsa_pkcs1_sha256_sig(key.der, message, signature);
    case Scheme::RsaSha384:
      return verify_rsa_pkcs1_sha384_sig(key.der, message, signature);
    case Scheme::RsaSha512:
      return verify_rsa_pkcs1_sha512_sig(key.der, message, signature);
    case Scheme::RsaPss: {
      bool ok = false;
      // An identifier that cannot be written counts as empty: SHA-256.
      Bytes algorithm_der = encode_with<X509_ALGOR>(i2d_X509_ALGOR, algorithm, ok);
      // pss_hash_of scans the whole encoded identifier, parameters included, for the hash.
      return verify_rsa_pss_sig(key.der, message, signature, pss_hash_of(algorithm_der));
    }
  }
  // Reached only when row->scheme holds a value other than the enumerators handled above.
  return unexpected(
      Error::unsupported_algorithm("CSR signature verification not supported for algorithm OID: " + dotted));
}

Result<AlgorithmId, Error> CertificateRequest::detect_algorithm() const {
  const PublicKeyInfo key = GRELK_TRY(split_public_key_info(GRELK_TRY(public_key_info_der())));
  if (key.algorithm_oid == kOidEd25519) return AlgorithmId::Ed25519;
  if (key.algorithm_oid == kOidRsaEncryption) {
    // RSAPublicKey sizes with e = 65537: 270 (2048), 398 (3072), 526 (4096).
    if (key.key.size() > 450) return AlgorithmId::Rsa4096;
    if (key.key.size() > 340) return AlgorithmId::Rsa3072;
    return AlgorithmId::Rsa2048;
  }
  if (key.algorithm_oid == kOidEcPublicKey) {
    // The curve is taken from the parameters element. Any tag other than OBJECT IDENTIFIER is
    // refused, with that element's offset in the message.
    if (!key.parameters) return unexpected(Error::invalid_csr("EC key missing curve parameters"));
    if (key.parameters->tag != der::tag::kOid) {
      return unexpected(Error::invalid_csr("Failed to decode EC curve OID: " +
                                           der::DerError{"unexpected tag", key.parameters->offset}.message()));
    }
    auto curve = der::decode_oid(key.parameters->content, key.parameters->offset);
    if (!curve) return unexpected(Error::invalid_csr("Failed to decode EC curve OID: " + curve.error().message()));
    if (*curve == kOidSecp256r1) return AlgorithmId::EcdsaP256;
    if (*curve == kOidSecp384r1) return AlgorithmId::EcdsaP384;
    // A well-formed OID for any other curve is reported as unsupported, not as an invalid request.
    return unexpected(Error::unsupported_algorithm("EC curve " + *curve));
  }
  // Any key algorithm not matched above is reported as unsupported, with its dotted OID.
  return unexpected(Error::unsupported_algorithm(key.algorithm_oid));
}

}  // namespace grelk::core

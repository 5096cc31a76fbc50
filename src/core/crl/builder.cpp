#include "core/crl/builder.h"

#include "core/cert/extensions/crl_distribution.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/base64.h"
#include "core/encoding/hex.h"
#include "core/encoding/pem.h"
#include "core/time/x509_time.h"

namespace grelk::core::crl {
namespace {

// DER content octets of the extension OIDs, all under 2.5.29.
constexpr std::uint8_t kCrlNumber[] = {0x55, 0x1d, 0x14};
constexpr std::uint8_t kAuthorityKeyIdentifier[] = {0x55, 0x1d, 0x23};
constexpr std::uint8_t kIssuingDistributionPoint[] = {0x55, 0x1d, 0x1c};
constexpr std::uint8_t kFreshestCrl[] = {0x55, 0x1d, 0x2e};
constexpr std::uint8_t kCertificateIssuer[] = {0x55, 0x1d, 0x1d};

constexpr std::uint8_t kVersion2[] = {der::tag::kInteger, 0x01, 0x01};
constexpr std::int64_t kFutureSlackSeconds = 300;
// Room after a TBSCertList for the CertificateList's header, the signature
// algorithm and a signature of up to 512 bytes (RSA-4096).
constexpr std::size_t kSignatureRoom = 8 + 80 + 520;

// Extension ::= SEQUENCE { extnID, critical DEFAULT FALSE, extnValue }
void append_extension(Bytes& out, ByteView oid_content, bool critical, ByteView value) {
  const std::size_t value_tlv = 1 + der::length_of_length(value.size()) + value.size();
  const std::size_t content = 2 + oid_content.size() + (critical ? 3 : 0) + value_tlv;
  out.push_back(der::tag::kSequence);
  encode_length(out, content);
  out.push_back(der::tag::kOid);
  encode_length(out, oid_content.size());
  append(out, oid_content);
  if (critical) append(out, der::boolean(true));
  out.push_back(der::tag::kOctetString);
  encode_length(out, value.size());
  append(out, value);
}

Result<void, Error> write_time(der::Writer& out, const UtcDateTime& time) {
  const X509Time text = GRELK_TRY(x509_time(time));
  out.tlv(text.tag, text.content());
  return {};
}

// A Name given as bytes is written unchanged, so it has to be one DER value.
Result<void, Error> check_name(ByteView name, const char* what) {
  auto element = der::parse_single(name);
  if (!element) return unexpected(Error::encoding(std::string(what) + ": " + element.error().message()));
  if (element->tag != der::tag::kSequence) {
    return unexpected(Error::encoding(std::string(what) + ": " + der::DerError{"unexpected tag", 0}.message()));
  }
  return {};
}

// crlEntryExtensions of one entry, when it has any. The reason code and the
// invalidity date have fixed sizes and are written without a buffer of their
// own: lists can hold a million entries.
Result<void, Error> write_entry_extensions(der::Writer& out, const CrlEntry& entry) {
  if (!entry.reason && !entry.invalidity_date && !entry.certificate_issuer) return {};
  out.begin(der::tag::kSequence);
  if (entry.reason) {
    const std::uint8_t reason[] = {der::tag::kSequence, 0x0a, der::tag::kOid, 0x03, 0x55, 0x1d, 0x15,
                                   der::tag::kOctetString, 0x03, der::tag::kEnumerated, 0x01,
                                   static_cast<std::uint8_t>(*entry.reason)};
    out.raw(reason);
  }
  if (entry.invalidity_date) {
    // Always a GeneralizedTime (RFC 5280 5.3.2), whatever the year.
    const X509Time text = GRELK_TRY(generalized_time(*entry.invalidity_date));
    const std::uint8_t head[] = {der::tag::kSequence, 0x18, der::tag::kOid, 0x03, 0x55, 0x1d, 0x18,
                                 der::tag::kOctetString, 0x11, der::tag::kGeneralizedTime, 0x0f};
    out.raw(head);
    out.raw(text.content());
  }
  if (entry.certificate_issuer) {
    GRELK_TRY_VOID(check_name(*entry.certificate_issuer, "CRL certificate issuer"));
    // GeneralNames holding one directoryName [4].
    const Bytes names =
        der::tlv(der::tag::kSequence, der::tlv(der::tag::context(4, true), *entry.certificate_issuer));
    Bytes extension;
    append_extension(extension, kCertificateIssuer, true, names);
    out.raw(extension);
  }
  out.end();
  return {};
}

// At least the encoded size of an entry (the headers counted at their
// largest).
std::size_t entry_size_bound(const CrlEntry& entry) {
  std::size_t size = 6 + 9 + entry.serial.size() + 17;
  if (entry.reason || entry.invalidity_date || entry.certificate_issuer) size += 6;
  if (entry.reason) size += 12;
  if (entry.invalidity_date) size += 26;
  if (entry.certificate_issuer) size += 40 + entry.certificate_issuer->size();
  return size;
}

// What follows a TBSCertList in a CertificateList: the signature algorithm
// (the same identifier as inside) and the signature as a BIT STRING without
// unused bits.
class SignatureTail {
 public:
  SignatureTail(ByteView signature, AlgorithmId algorithm)
      : signature_(signature), algorithm_(signature_algorithm_der(algorithm)) {}

  std::size_t size() const {
    const std::size_t bits = signature_.size() + 1;
    return algorithm_.size() + 1 + der::length_of_length(bits) + bits;
  }
  // The CertificateList's tag and length for a TBSCertList of this size.
  void append_header(Bytes& out, std::size_t tbs_size) const {
    out.push_back(der::tag::kSequence);
    encode_length(out, tbs_size + size());
  }
  void append_to(Bytes& out) const {
    append(out, algorithm_);
    out.push_back(der::tag::kBitString);
    encode_length(out, signature_.size() + 1);
    out.push_back(0x00);
    append(out, signature_);
  }

 private:
  ByteView signature_;
  Bytes algorithm_;
};

}  // namespace

bool is_serial_number(ByteView content) {
  if (content.empty() || (content[0] & 0x80) != 0) return false;
  if (content[0] == 0x00) return content.size() > 1 && (content[1] & 0x80) != 0;
  return true;
}

void encode_idp_scope_extension(Bytes& out, bool only_contains_user_certs, bool only_contains_ca_certs,
                                bool indirect_crl) {
  // IssuingDistributionPoint with neither distributionPoint [0] nor
  // onlySomeReasons [3]; each flag is an IMPLICIT BOOLEAN.
  Bytes flags;
  const auto flag = [&](unsigned number) {
    const std::uint8_t element[] = {der::tag::context(number, false), 0x01, 0xff};
    append(flags, element);
  };
  if (only_contains_user_certs) flag(1);
  if (only_contains_ca_certs) flag(2);
  if (indirect_crl) flag(4);
  append_extension(out, kIssuingDistributionPoint, true, der::tlv(der::tag::kSequence, flags));
}

Result<void, Error> encode_freshest_crl_extension(Bytes& out, std::string_view url) {
  // CRLDistributionPoints { DistributionPoint { distributionPoint [0] {
  // fullName [0] { uniformResourceIdentifier [6] } } } }
  const Bytes points = GRELK_TRY(CrlDistributionPoints::with_url(std::string(url)).to_der());
  append_extension(out, kFreshestCrl, false, points);
  return {};
}

std::string base64_encode(ByteView bytes) {
  const std::string flat = base64::encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 64);
  for (std::size_t i = 0; i < flat.size(); i += 64) {
    if (i != 0) out += '\n';
    out.append(flat, i, 64);
  }
  return out;
}

std::string crl_pem(ByteView der) { return pem::encode("X509 CRL", der, pem::LineStyle::kCrl); }

Result<void, Error> CrlBuilder::validate() const { return validate_at(UtcDateTime::now()); }

Result<void, Error> CrlBuilder::validate_at(const UtcDateTime& now) const {
  if (previous_crl_number && crl_number <= *previous_crl_number) {
    return unexpected(Error::encoding("CRL number " + std::to_string(crl_number) +
                                      " must be greater than previous CRL number " +
                                      std::to_string(*previous_crl_number) + " (RFC 5280 §5.2.3)"));
  }
  if (only_contains_user_certs && only_contains_ca_certs) {
    return unexpected(Error::encoding(
        "IDP onlyContainsUserCerts and onlyContainsCACerts cannot both be TRUE (RFC 5280 §5.2.5)"));
  }
  const UtcDateTime latest{now.seconds + kFutureSlackSeconds, now.nanoseconds};
  if (this_update > latest) {
    return unexpected(Error::encoding("CRL thisUpdate (" + display_text(this_update) + ") is in the future (now: " +
                                      display_text(now) + ")"));
  }
  // Compared as written: the CRL carries whole seconds, and a nextUpdate a
  // fraction of a second later is the same time there, a CRL stale when made.
  if (next_update && next_update->seconds <= this_update.seconds) {
    return unexpected(Error::encoding("CRL nextUpdate (" + display_text({next_update->seconds, 0}) +
                                      ") must be later than thisUpdate (" + display_text({this_update.seconds, 0}) +
                                      ")"));
  }
  return {};
}

Result<Bytes, Error> CrlBuilder::build_extensions(const SigningAlgorithm& key) const {
  Bytes content;
  // cRLNumber: an INTEGER of at most nine content octets.
  Bytes number(8);
  for (std::size_t i = 0; i < 8; ++i) number[i] = static_cast<std::uint8_t>(crl_number >> (56 - 8 * i));
  append_extension(content, kCrlNumber, false, der::integer_unsigned(number));

  // keyIdentifier [0] alone, never issuer and serial.
  AuthorityKeyIdentifier aki;
  if (authority_key_id) {
    aki.key_id = *authority_key_id;
  } else {
    aki.key_id = SubjectKeyIdentifier::from_public_key(GRELK_TRY(key.public_key_der())).id;
  }
  append_extension(content, kAuthorityKeyIdentifier, false, aki.to_der());

  if (only_contains_user_certs || only_contains_ca_certs || indirect_crl) {
    encode_idp_scope_extension(content, only_contains_user_certs, only_contains_ca_certs, indirect_crl);
  }
  if (freshest_crl_url) GRELK_TRY_VOID(encode_freshest_crl_extension(content, *freshest_crl_url));
  return der::tlv(der::tag::kSequence, content);
}

Result<Bytes, Error> CrlBuilder::build_tbs_cert_list_internal(AlgorithmId algorithm,
                                                              const SigningAlgorithm& key) const {
  GRELK_TRY_VOID(check_name(issuer, "CRL issuer"));
  const Bytes extensions = GRELK_TRY(build_extensions(key));

  der::Writer out;
  // Reserved in one piece, with room for the signature part after it: a
  // buffer that grows copies the whole list each time.
  std::size_t bound = 128 + issuer.size() + extensions.size() + kSignatureRoom;
  for (const CrlEntry& entry : entries) bound += entry_size_bound(entry);
  out.reserve(bound);
  out.begin(der::tag::kSequence);
  out.raw(kVersion2);
  out.raw(signature_algorithm_der(algorithm));
  out.raw(issuer);
  GRELK_TRY_VOID(write_time(out, this_update));
  if (next_update) GRELK_TRY_VOID(write_time(out, *next_update));
  // An empty list is left out, never written as an empty SEQUENCE.
  if (!entries.empty()) {
    out.begin(der::tag::kSequence);
    for (const CrlEntry& entry : entries) {
      if (!is_serial_number(entry.serial)) {
        if (entry.serial.empty()) return unexpected(Error::encoding("CRL entry serial number is empty"));
        return unexpected(Error::encoding("CRL entry serial number " + hex::encode(entry.serial) +
                                          " is not a positive INTEGER in minimal form"));
      }
      out.begin(der::tag::kSequence);
      out.tlv(der::tag::kInteger, entry.serial);
      GRELK_TRY_VOID(write_time(out, entry.revocation_date));
      GRELK_TRY_VOID(write_entry_extensions(out, entry));
      out.end();
    }
    out.end();
  }
  out.begin(der::tag::context(0, true));
  out.raw(extensions);
  out.end();
  out.end();
  return out.take();
}

Bytes CrlBuilder::build_certificate_list_for_algorithm(ByteView tbs, ByteView signature, AlgorithmId algorithm) {
  const SignatureTail tail(signature, algorithm);
  Bytes out;
  out.reserve(tbs.size() + tail.size() + 8);
  tail.append_header(out, tbs.size());
  append(out, tbs);
  tail.append_to(out);
  return out;
}

Result<Bytes, Error> CrlBuilder::sign(const SigningAlgorithm& key) const {
  const AlgorithmId algorithm = key.algorithm_id();
  Bytes list = GRELK_TRY(build_tbs_cert_list_internal(algorithm, key));
  const Bytes signature = GRELK_TRY(key.sign(list));
  // Wrapped where it lies: the TBSCertList was given room for the rest, and
  // a list of a million entries is not copied again.
  const SignatureTail tail(signature, algorithm);
  Bytes header;
  tail.append_header(header, list.size());
  list.insert(list.begin(), header.begin(), header.end());
  tail.append_to(list);
  return list;
}

}  // namespace grelk::core::crl

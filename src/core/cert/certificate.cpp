#include "core/cert/certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/memory_told.h"
#include "core/ossl.h"

namespace grelk::core {
namespace {

struct Fields {
  der::Element serial;
  der::Element issuer;
  der::Element subject;
  der::Element public_key_info;
};

// A reader inside the TBSCertificate, past the optional version: at the
// serial number. `der` may be the first bytes alone of a certificate of
// `size` bytes: the two SEQUENCE headers are checked against that size and
// the reader holds what of the TBSCertificate is at hand. Given the whole
// DER, it fails where and as our reader fails on it.
Result<der::Reader, der::DerError> tbs_at_serial(ByteView der, std::size_t size) {
  const der::Header certificate = GRELK_TRY(der::read_header(der));
  if (certificate.header_size > size || certificate.length > size - certificate.header_size) {
    return unexpected(der::DerError{"length out of bounds", 1});
  }
  const std::size_t end = certificate.header_size + certificate.length;
  if (end != size) return unexpected(der::DerError{"trailing data", end});
  if (certificate.tag != der::tag::kSequence) return unexpected(der::DerError{"unexpected tag", 0});

  const ByteView content = der.subspan(certificate.header_size);
  const std::size_t at = certificate.header_size;
  if (content.empty()) return unexpected(der::DerError{"unexpected end of data", at});
  if (content[0] != der::tag::kSequence) return unexpected(der::DerError{"unexpected tag", at});
  const der::Header tbs = GRELK_TRY(der::read_header(content, at));
  if (tbs.length > certificate.length - tbs.header_size) {
    return unexpected(der::DerError{"length out of bounds", at + 1});
  }
  const ByteView fields = content.subspan(tbs.header_size);
  der::Reader reader(fields.first(std::min(fields.size(), tbs.length)), at + tbs.header_size);
  GRELK_TRY(reader.optional(der::tag::context(0, true)));
  return reader;
}

// Walks the TBSCertificate up to the SubjectPublicKeyInfo; OpenSSL has
// already checked the rest, this only locates the fields' exact bytes.
Result<Fields, der::DerError> locate_fields(ByteView der) {
  auto reader = GRELK_TRY(tbs_at_serial(der, der.size()));
  Fields fields;
  fields.serial = GRELK_TRY(reader.expect(der::tag::kInteger));
  GRELK_TRY(reader.expect(der::tag::kSequence));  // signature algorithm
  fields.issuer = GRELK_TRY(reader.expect(der::tag::kSequence));
  GRELK_TRY(reader.expect(der::tag::kSequence));  // validity
  fields.subject = GRELK_TRY(reader.expect(der::tag::kSequence));
  fields.public_key_info = GRELK_TRY(reader.expect(der::tag::kSequence));
  return fields;
}

Result<UtcDateTime, Error> read_time(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return unexpected(Error::decoding("certificate time: " + ossl::last_error()));
  }
  CivilDateTime civil;
  civil.year = tm.tm_year + 1900;
  civil.month = static_cast<unsigned>(tm.tm_mon + 1);
  civil.day = static_cast<unsigned>(tm.tm_mday);
  civil.hour = static_cast<unsigned>(tm.tm_hour);
  civil.minute = static_cast<unsigned>(tm.tm_min);
  civil.second = static_cast<unsigned>(tm.tm_sec);
  return UtcDateTime::from_civil(civil);
}

}  // namespace

Result<Certificate, Error> Certificate::from_der(ByteView der) {
  // A certificate that could not be read for want of memory is not malformed.
  return told_out_of_memory([&]() -> Result<Certificate, Error> {
    // Our reader first: it refuses trailing bytes and indefinite or
    // non-minimal lengths at the top level, and names the offending byte.
    auto fields = locate_fields(der);
    if (!fields) return unexpected(Error::decoding(fields.error().message()));

    const unsigned char* cursor = der.data();
    X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (parsed == nullptr) return unexpected(Error::decoding(ossl::last_error()));
    Certificate certificate;
    certificate.x509_.reset(parsed, X509_free);
    if (static_cast<std::size_t>(cursor - der.data()) != der.size()) {
      return unexpected(Error::decoding("trailing data at DER byte " + std::to_string(cursor - der.data())));
    }
    certificate.der_.assign(der.begin(), der.end());
    const auto span = [](const der::Element& element, bool content) {
      if (content) {
        return Span{element.offset + (element.whole.size() - element.content.size()), element.content.size()};
      }
      return Span{element.offset, element.whole.size()};
    };
    certificate.serial_ = span(fields->serial, true);
    certificate.issuer_ = span(fields->issuer, false);
    certificate.subject_ = span(fields->subject, false);
    certificate.public_key_info_ = span(fields->public_key_info, false);
    certificate.not_before_ = GRELK_TRY(read_time(X509_get0_notBefore(parsed)));
    certificate.not_after_ = GRELK_TRY(read_time(X509_get0_notAfter(parsed)));
    return certificate;
  });
}

Result<ByteView, Error> certificate_serial(ByteView der) { return certificate_serial(der, der.size()); }

Result<ByteView, Error> certificate_serial(ByteView first_bytes, std::size_t size) {
  auto serial = [&]() -> Result<ByteView, der::DerError> {
    auto reader = GRELK_TRY(tbs_at_serial(first_bytes, size));
    return GRELK_TRY(reader.expect(der::tag::kInteger)).content;
  }();
  if (!serial) return unexpected(Error::decoding(serial.error().message()));
  return *serial;
}

// Our reader accepts only definite, minimal lengths, so the bytes it accepts
// are already their own DER re-encoding.
Result<Bytes, Error> reencode_public_key_info(ByteView der) {
  auto check = [&]() -> Result<void, der::DerError> {
    const auto spki = GRELK_TRY(der::parse_single(der));
    if (spki.tag != der::tag::kSequence) return unexpected(der::DerError{"unexpected tag", spki.offset});
    auto fields = der::Reader::inside(spki);
    const auto algorithm = GRELK_TRY(fields.expect(der::tag::kSequence));
    auto algorithm_fields = der::Reader::inside(algorithm);
    const auto oid = GRELK_TRY(algorithm_fields.expect(der::tag::kOid));
    GRELK_TRY_VOID(der::decode_oid(oid.content, oid.offset));
    if (!algorithm_fields.at_end()) GRELK_TRY(algorithm_fields.next());
    GRELK_TRY_VOID(algorithm_fields.finish());
    const auto key = GRELK_TRY(fields.expect(der::tag::kBitString));
    if (key.content.empty() || key.content[0] > 7) {
      return unexpected(der::DerError{"invalid BIT STRING", key.offset});
    }
    return fields.finish();
  };
  if (auto checked = check(); !checked) return unexpected(Error::decoding("SPKI decode: " + checked.error().message()));
  return Bytes(der.begin(), der.end());
}

ByteView Certificate::serial_bytes() const { return slice(serial_); }
ByteView Certificate::issuer_der() const { return slice(issuer_); }
ByteView Certificate::subject_der() const { return slice(subject_); }
ByteView Certificate::public_key_info_der() const { return slice(public_key_info_); }

std::optional<Bytes> Certificate::subject_key_identifier() const {
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x509_.get());
  if (id == nullptr) return std::nullopt;
  const unsigned char* data = ASN1_STRING_get0_data(id);
  return Bytes(data, data + ASN1_STRING_length(id));
}

}  // namespace grelk::core

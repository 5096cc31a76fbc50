#pragma once
// The authorityInfoAccess and subjectInfoAccess extensions
// (RFC 5280 4.2.2.1, 4.2.2.2).

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

struct AuthorityInfoAccess {
  static constexpr std::string_view kOid = "1.3.6.1.5.5.7.1.1";
  static constexpr bool kCritical = false;
  static constexpr std::string_view kOcsp = "1.3.6.1.5.5.7.48.1";       // id-ad-ocsp
  static constexpr std::string_view kCaIssuers = "1.3.6.1.5.5.7.48.2";  // id-ad-caIssuers

  std::vector<std::string> ocsp_urls;
  std::vector<std::string> ca_issuers_urls;

  // One AccessDescription per URL, every OCSP URL before every CA-issuers
  // URL. A URL that is not ASCII or holds a zero byte fails with
  // Error::InvalidCertificate.
  Result<Bytes, Error> to_der() const;

  // SEQUENCE { accessMethod, accessLocation uniformResourceIdentifier [6] }.
  // An access-method OID that cannot be encoded fails with Error::Der.
  static Result<Bytes, Error> encode_access_description(std::string_view method_oid, std::string_view url);
};

struct SubjectInformationAccess {
  static constexpr std::string_view kOid = "1.3.6.1.5.5.7.1.11";
  static constexpr bool kCritical = false;
  static constexpr std::string_view kCaRepository = "1.3.6.1.5.5.7.48.5";  // id-ad-caRepository
  static constexpr std::string_view kTimeStamping = "1.3.6.1.5.5.7.48.3";  // id-ad-timeStamping

  std::vector<std::string> ca_repository_urls;
  std::vector<std::string> time_stamping_urls;

  // CA-repository URLs first, then time-stamping URLs; failures as above.
  Result<Bytes, Error> to_der() const;
};

}  // namespace grelk::core

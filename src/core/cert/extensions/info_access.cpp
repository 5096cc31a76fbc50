/*
 * Builds both information-access extensions through one helper. Each to_der pairs its two URL
 * lists with their access-method OIDs, and encode_descriptions writes one AccessDescription per
 * URL into a single SEQUENCE, keeping the groups in order. The first URL or OID that fails stops
 * the whole encoding with its error.
 */
#include "core/cert/extensions/info_access.h"

#include "core/cert/extensions/ia5_text.h"
#include "core/cert/extensions/oid_text.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

// Context tag [6] in primitive form, the uniformResourceIdentifier choice of GeneralName.
constexpr std::uint8_t kUri = 0x86;

// Holds a reference to the caller's vector, so a group must not outlive the extension it came
// from. Here each group lives for a single to_der call.
struct UrlGroup {
  std::string_view method_oid;
  const std::vector<std::string>& urls;
};

Result<Bytes, Error> encode_descriptions(std::initializer_list<UrlGroup> groups) {
  Bytes content;
  for (const auto& group : groups) {
    for (const auto& url : group.urls) {
      append(content, GRELK_TRY(AuthorityInfoAccess::encode_access_description(group.method_oid, url)));
    }
  }
  // With no URLs at all, the result is an empty SEQUENCE, 30 00.
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace

Result<Bytes, Error> AuthorityInfoAccess::encode_access_description(std::string_view method_oid,
                                                                    std::string_view url) {
  // The URL is checked before the OID is encoded. So a bad URL reports InvalidCertificate even
  // when the OID is also bad.
  GRELK_TRY_VOID(check_ia5_text("Information access URL", url));
  Bytes content = GRELK_TRY(oid_der_from_text(method_oid, &Error::der));
  der::append_tlv(content, kUri, as_bytes(url));
  return der::tlv(der::tag::kSequence, content);
}

Result<Bytes, Error> AuthorityInfoAccess::to_der() const {
  return encode_descriptions({{kOcsp, ocsp_urls}, {kCaIssuers, ca_issuers_urls}});
}

Result<Bytes, Error> SubjectInformationAccess::to_der() const {
  return encode_descriptions({{kCaRepository, ca_repository_urls}, {kTimeStamping, time_stamping_urls}});
}

}  // namespace grelk::core

/*
 * Encodes certificatePolicies, policyMappings, policyConstraints and inhibitAnyPolicy. Each policy
 * becomes a SEQUENCE of its OID followed, when it has any, by its qualifiers. A CPS qualifier is
 * an IA5String URI checked first; a user notice is an optional noticeRef and an optional
 * explicitText, both as UTF8String. Bad OIDs are Der errors in policies but Encoding errors in
 * mappings. Integers are written by pushing a tag byte and then calling encode_der_uint.
 */
#include "core/cert/extensions/policies.h"

#include "core/cert/extensions/der_lengths.h"
#include "core/cert/extensions/ia5_text.h"
#include "core/cert/extensions/oid_text.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

// id-qt-cps 1.3.6.1.5.5.7.2.1 and id-qt-unotice 1.3.6.1.5.5.7.2.2.
constexpr std::uint8_t kCpsOid[] = {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01};
// Complete OID TLVs, copied in as the start of each qualifier's content.
constexpr std::uint8_t kUserNoticeOid[] = {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02};

// noticeRef is SEQUENCE { organization, SEQUENCE OF INTEGER }. With neither part set, the notice
// is the empty SEQUENCE 30 00.
Bytes encode_user_notice(const UserNotice& notice) {
  Bytes content;
  if (notice.notice_ref) {
    Bytes numbers;
    for (std::uint32_t number : notice.notice_ref->notice_numbers) {
      numbers.push_back(der::tag::kInteger);
      // The INTEGER tag is pushed first; encode_der_uint writes the rest of the element after it.
      encode_der_uint(numbers, number);
    }
    Bytes reference = der::tlv(der::tag::kUtf8String, as_bytes(notice.notice_ref->organization));
    der::append_tlv(reference, der::tag::kSequence, numbers);
    der::append_tlv(content, der::tag::kSequence, reference);
  }
  if (notice.explicit_text) der::append_tlv(content, der::tag::kUtf8String, as_bytes(*notice.explicit_text));
  return der::tlv(der::tag::kSequence, content);
}

Result<Bytes, Error> encode_qualifier(const PolicyQualifier& qualifier) {
  Bytes content;
  if (const auto* cps = std::get_if<Cps>(&qualifier)) {
    // A bad URI fails the whole extension before any of this qualifier's bytes are written.
    GRELK_TRY_VOID(check_ia5_text("CPS URI", cps->uri));
    content.assign(std::begin(kCpsOid), std::end(kCpsOid));
    der::append_tlv(content, der::tag::kIa5String, as_bytes(cps->uri));
  } else {
    // Any qualifier that is not a Cps is read as a UserNotice.
    content.assign(std::begin(kUserNoticeOid), std::end(kUserNoticeOid));
    append(content, encode_user_notice(std::get<UserNotice>(qualifier)));
  }
  return der::tlv(der::tag::kSequence, content);
}

Result<Bytes, Error> encode_policy(const PolicyInformation& policy) {
  // An unparsable policy OID is reported as Error::der.
  Bytes content = GRELK_TRY(oid_der_from_text(policy.policy_oid, &Error::der));
  // An entry without qualifiers has no empty SEQUENCE after its OID.
  if (!policy.qualifiers.empty()) {
    Bytes qualifiers;
    // The first qualifier that fails stops the encoding.
    for (const auto& qualifier : policy.qualifiers) append(qualifiers, GRELK_TRY(encode_qualifier(qualifier)));
    der::append_tlv(content, der::tag::kSequence, qualifiers);
  }
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace

CertificatePolicies CertificatePolicies::with_policy(std::string policy_oid) {
  CertificatePolicies policies;
  // policy_oid is copied into policies before it is moved into policy_oids; in the other order the
  // first copy would be of a moved-from string.
  policies.policies.push_back({policy_oid, {}});
  policies.policy_oids.push_back(std::move(policy_oid));
  return policies;
}

Result<Bytes, Error> CertificatePolicies::to_der() const {
  Bytes content;
  // No policies gives the empty SEQUENCE 30 00.
  for (const auto& policy : policies) append(content, GRELK_TRY(encode_policy(policy)));
  return der::tlv(der::tag::kSequence, content);
}

Result<Bytes, Error> PolicyMappings::to_der() const {
  Bytes content;
  for (const auto& mapping : mappings) {
    // Here an unparsable OID is reported as Error::encoding, unlike in the policies above.
    Bytes pair = GRELK_TRY(oid_der_from_text(mapping.issuer_domain_policy, &Error::encoding));
    append(pair, GRELK_TRY(oid_der_from_text(mapping.subject_domain_policy, &Error::encoding)));
    der::append_tlv(content, der::tag::kSequence, pair);
  }
  return der::tlv(der::tag::kSequence, content);
}

Bytes PolicyConstraints::to_der() const {
  Bytes content;
  // requireExplicitPolicy [0] and inhibitPolicyMapping [1], IMPLICIT INTEGERs.
  if (require_explicit_policy) {
    // The context tag 0x80 replaces the INTEGER tag, giving an implicit INTEGER.
    content.push_back(der::tag::context(0, false));
    encode_der_uint(content, *require_explicit_policy);
  }
  if (inhibit_policy_mapping) {
    content.push_back(der::tag::context(1, false));
    encode_der_uint(content, *inhibit_policy_mapping);
  }
  return der::tlv(der::tag::kSequence, content);
}

Bytes InhibitAnyPolicy::to_der() const {
  // A bare INTEGER, not wrapped in a SEQUENCE.
  Bytes out{der::tag::kInteger};
  encode_der_uint(out, skip_certs);
  return out;
}

}  // namespace grelk::core

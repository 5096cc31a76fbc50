#include "core/ca/foreign_ca.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <string>

#include "core/ossl.h"

namespace grelk::core {
namespace {

// KeyUsage bit 5 (RFC 5280 4.2.1.3).
constexpr int kKeyCertSignBit = 5;

Error refused(std::string reason) {
  // A failed decoding leaves OpenSSL's reasons behind; the text says ours.
  ERR_clear_error();
  return Error::policy_violation(std::move(reason));
}

// X509_get_ext_d2i of the extension; `found` is -1 when it is absent, and
// the result null also when it is there more than once or does not decode.
template <typename T, void (*Free)(T*)>
ossl::Handle<T, Free> decoded(const Certificate& certificate, int nid, int& found) {
  return ossl::Handle<T, Free>(static_cast<T*>(X509_get_ext_d2i(certificate.native(), nid, &found, nullptr)));
}

Result<ForeignCa, Error> read_version_3(const Certificate& certificate) {
  ForeignCa foreign;
  int found = 0;
  const auto constraints =
      decoded<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>(certificate, NID_basic_constraints, found);
  if (!constraints && found == -1) {
    return unexpected(refused("is a version 3 certificate without basicConstraints, which may not sign certificates"));
  }
  std::uint64_t length = 0;
  const bool length_read =
      constraints && (constraints->pathlen == nullptr || ASN1_INTEGER_get_uint64(&length, constraints->pathlen) == 1);
  if (!length_read) {
    return unexpected(refused("has a basicConstraints extension that cannot be read"));
  }
  if (!constraints->ca) return unexpected(refused("is not a CA certificate (basicConstraints cA is false)"));
  if (constraints->pathlen != nullptr) foreign.path_length = length;

  const auto usage = decoded<ASN1_BIT_STRING, ASN1_BIT_STRING_free>(certificate, NID_key_usage, found);
  if (!usage && found != -1) return unexpected(refused("has a keyUsage extension that cannot be read"));
  if (usage && ASN1_BIT_STRING_get_bit(usage.get(), kKeyCertSignBit) != 1) {
    return unexpected(refused("has a keyUsage that does not allow signing certificates (no keyCertSign)"));
  }
  foreign.name_constraints = X509_get_ext_by_NID(certificate.native(), NID_name_constraints, -1) >= 0;
  return foreign;
}

}  // namespace

Result<ForeignCa, Error> read_foreign_ca(const Certificate& certificate) {
  X509* x509 = const_cast<X509*>(certificate.native());
  const long version = X509_get_version(x509);
  if (version == X509_VERSION_3) return read_version_3(certificate);
  if (version != X509_VERSION_1 && version != X509_VERSION_2) return unexpected(refused("has an unknown version"));
  const std::string named = "is a version " + std::to_string(version + 1) + " certificate";
  // Extensions belong to version 3 alone (RFC 5280 4.1.2.9): what one
  // claims in an older certificate is read by some verifiers and not others.
  if (X509_get_ext_count(x509) > 0) return unexpected(refused(named + " that carries extensions"));
  // Names compared canonically, and the signature checked, by the library
  // verifiers use to decide the same.
  if (X509_self_signed(x509, 1) != 1) {
    return unexpected(refused(named + " that is not self-signed, which may not sign certificates"));
  }
  ERR_clear_error();
  return ForeignCa{static_cast<int>(version) + 1, std::nullopt, false};
}

}  // namespace grelk::core

#include "core/crl/crl.h"

#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <utility>

#include "core/encoding/pem.h"

namespace grelk::core::crl {
namespace {

Result<UtcDateTime, Error> crl_time(const ASN1_TIME* time, std::string_view what) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) {
    return unexpected(Error::decoding("CRL " + std::string(what) + " does not decode: " + ossl::last_error()));
  }
  return UtcDateTime{static_cast<std::int64_t>(::timegm(&tm)), 0};
}

}  // namespace

Result<Crl, Error> Crl::from_pem(std::string_view text) {
  pem::ParseResult parsed = pem::parse(text);
  if (!parsed.error.empty()) return unexpected(Error::decoding("CRL PEM does not decode: " + parsed.error));
  if (parsed.blocks.empty()) return unexpected(Error::decoding("CRL PEM does not decode: no PEM block"));
  Crl out;
  pem::Block& block = parsed.blocks.front();
  out.der_ = std::move(block.der);
  out.pem_ = std::string(text.substr(block.text_begin, block.text_end - block.text_begin));
  const unsigned char* cursor = out.der_.data();
  out.crl_.reset(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(out.der_.size())));
  if (!out.crl_) return unexpected(Error::decoding("Not a CRL: " + ossl::last_error()));
  if (static_cast<std::size_t>(cursor - out.der_.data()) != out.der_.size()) {
    return unexpected(Error::decoding("Not a CRL: trailing data at DER byte " + std::to_string(cursor - out.der_.data())));
  }
  X509_CRL* crl = out.crl_.get();

  int critical = -1;
  auto* number = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, &critical, nullptr));
  if (number != nullptr) {
    std::uint64_t value = 0;
    const bool fits = ASN1_INTEGER_get_uint64(&value, number) == 1;
    ASN1_INTEGER_free(number);
    if (!fits) return unexpected(Error::decoding("CRL number is negative or above 64 bits"));
    out.number_ = value;
  } else if (critical != -1) {
    // -1 is "absent"; anything else is a cRLNumber that does not decode or
    // appears twice.
    return unexpected(Error::decoding("CRL number extension does not decode"));
  }

  out.this_update_ = GRELK_TRY(crl_time(X509_CRL_get0_lastUpdate(crl), "thisUpdate"));
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl)) {
    out.next_update_ = GRELK_TRY(crl_time(next, "nextUpdate"));
  }
  if (const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl)) {
    out.entry_count_ = static_cast<std::uint64_t>(sk_X509_REVOKED_num(revoked));
  }
  return out;
}

Result<void, Error> Crl::check_issued_by(const Certificate& issuer) const {
  X509_CRL* crl = crl_.get();
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer.native())) != 0) {
    return unexpected(Error::invalid_certificate("CRL issuer does not match the certificate"));
  }
  EVP_PKEY* key = X509_get0_pubkey(issuer.native());
  if (key == nullptr || X509_CRL_verify(crl, key) != 1) {
    ossl::last_error();  // clears the queue
    return unexpected(Error::invalid_signature("CRL signature does not verify with the certificate"));
  }
  return {};
}

bool Crl::lists(const Certificate& certificate) const {
  X509_REVOKED* entry = nullptr;
  // 1: listed; 2: listed as removeFromCRL, which takes a hold back.
  const int found = X509_CRL_get0_by_serial(crl_.get(), &entry, X509_get0_serialNumber(certificate.native()));
  ossl::last_error();  // clears the queue
  return found == 1;
}

}  // namespace grelk::core::crl

#pragma once
// What the issuing commands read out of a stored CA and its certificate: the
// CA's signer, the organization and country of its subject, a certificate's
// subject key identifier and its first common name. Nothing here prints or
// changes the state.

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/ca/signer.h"
#include "core/cert/certificate.h"
#include "core/cert/name.h"
#include "core/result.h"
#include "shell/terminal/command_error.h"
#include "shell/state/records.h"

namespace grelk::shell {

// A software signer over a copy of the CA's PKCS#8 key; the working copies
// are wiped when released. Errors (State/Invalid): "CA has no private key",
// "Failed to load CA key: {}", "Failed to export key DER: {}".
Result<core::Signer, CommandError> load_ca_signer(const StoredCa& ca);

struct CaDnComponents {
  std::optional<std::string> organization;
  std::optional<std::string> country;
};

// The subject of a CA certificate exactly as written there. Error
// (State/Invalid): "Failed to parse CA cert: {}".
Result<core::RdnSequence, CommandError> read_ca_subject(std::string_view certificate_pem);

// The certificate of a CA that is about to sign, refused when it does not
// parse ("Failed to parse CA cert: {}") or when the CA is outside its own
// validity now: a CA may issue only within it (the core's refusal, both
// State/Invalid).
Result<core::Certificate, CommandError> read_issuing_certificate(std::string_view certificate_pem);

// A certificate may be asked to outlive its issuer's; it keeps the validity
// asked for, but relying parties stop accepting it once the issuer's
// certificate expires, so the operator is told on standard error.
void warn_if_outliving_issuer(const core::UtcDateTime& not_after, const core::Certificate& issuer);

// The organization (2.5.4.10) and country (2.5.4.6) of a subject: every
// attribute of every RDN in order, UTF8String and PrintableString values
// only, the last one of a type winning.
CaDnComponents dn_components(const core::RdnSequence& subject);

// dn_components of the certificate's subject (read_ca_subject and its error).
Result<CaDnComponents, CommandError> extract_ca_dn_components(std::string_view certificate_pem);

// The key identifier of the first subjectKeyIdentifier extension whose value
// is a DER OCTET STRING; none when there is none or the PEM does not parse.
std::optional<Bytes> extract_ski_from_cert(std::string_view certificate_pem);

// The first subject common name held as a UTF8String or PrintableString;
// none when there is none or the DER does not decode.
std::optional<std::string> extract_cn_from_cert_der(ByteView certificate_der);

// The CA id written into the issuance-information extension: the lower-case
// hexadecimal of the first eight bytes of a key identifier (all of a shorter one).
std::string issuance_ca_id(ByteView key_id);

}  // namespace grelk::shell

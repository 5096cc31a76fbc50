/*
 * Authenticates an administrator from a PKCS#12 credential against the shell state.
 * validate_admin_pfx reads the file, and parse_pfx opens it under its own OpenSSL library context
 * once check_iterations has bounded every key-derivation count. validate_admin_credential then
 * checks, in order: the key matches, a CA of the state signed the certificate, neither the state's
 * records nor the latest CRL list it, and both the certificate and its issuer are within validity.
 * Only then does it read the common name and the access level from certificatePolicies, accepting
 * Admin or higher. prompt_pfx_password supplies the password from the environment or from a
 * prompt.
 */
#include "shell/commands/auth.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/provider.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>

#include "common/file_io.h"
#include "core/cert/builder.h"
#include "core/cert/key_possession.h"
#include "core/crl/crl.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/hex.h"
#include "core/encoding/utf8.h"
#include "core/io_error.h"
#include "core/ossl.h"
#include "shell/terminal/prompt.h"
#include "shell/state/crl.h"

namespace grelk::shell {
namespace {

// The commonName attribute type. extract_cn_from_name compares it in DER content form.
constexpr std::string_view kCommonNameOid = "2.5.4.3";

// The level policies in order of preference: arc 20 before arc 10, and
// within an arc the lowest N first; N grants level N - 1.
struct LevelPolicy {
  std::string_view oid;
  AccessLevel level;
};
// For example, a certificate listing both ...1.20.3 and ...1.20.1 gets Viewer, because
// access_level_from_policies returns the first entry of this table that is present.
constexpr std::array<LevelPolicy, 8> kLevelPolicies = {{
    {"1.3.6.1.4.1.32473.1.20.1", AccessLevel::Viewer},
    {"1.3.6.1.4.1.32473.1.20.2", AccessLevel::Operator},
    {"1.3.6.1.4.1.32473.1.20.3", AccessLevel::Admin},
    {"1.3.6.1.4.1.32473.1.20.4", AccessLevel::SuperAdmin},
    {"1.3.6.1.4.1.32473.1.10.1", AccessLevel::Viewer},
    {"1.3.6.1.4.1.32473.1.10.2", AccessLevel::Operator},
    {"1.3.6.1.4.1.32473.1.10.3", AccessLevel::Admin},
    {"1.3.6.1.4.1.32473.1.10.4", AccessLevel::SuperAdmin},
}};

// Every DER problem in the policies extension is reported as an authentication error with one
// common prefix.
ShellError invalid_policies(const der::DerError& error) {
  return ShellError::auth("Invalid certificate policies: " + error.message());
}

// Accepts letters, digits, space and ' ( ) + , - . / : = ?; any other byte, including NUL or a
// non-ASCII byte, rejects the text. An empty text passes.
bool is_printable_string(std::string_view text) {
  for (char c : text) {
    const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && std::string_view(" '()+,-./:=?").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// PKCS#12 files of older tools (and `openssl pkcs12 -legacy`) encrypt their
// certificates with RC2, which OpenSSL 3 keeps in its legacy provider. That
// provider is loaded into a library context of its own, used only while a
// PKCS#12 file is opened, so the rest of the process keeps to the default
// algorithms. Without the provider module, files of current tools still open.
OSSL_LIB_CTX* pkcs12_library() {
  // The lambda runs once per process, and a failure is kept as nullptr, in which case
  // DefaultLibrary switches nothing.
  static OSSL_LIB_CTX* const library = []() -> OSSL_LIB_CTX* {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) return nullptr;
    // Without the default provider this context could not run the current algorithms, so it is
    // discarded entirely.
    if (OSSL_PROVIDER_load(context, "default") == nullptr) {
      OSSL_LIB_CTX_free(context);
      ERR_clear_error();
      return nullptr;
    }
    // The result is ignored and the error queue is cleared, so a missing legacy module leaves no
    // error behind for a later ossl::last_error.
    OSSL_PROVIDER_load(context, "legacy");
    ERR_clear_error();
    return context;
  }();
  return library;
}

// Makes `library` this thread's default library context while it lives.
class DefaultLibrary {
 public:
  explicit DefaultLibrary(OSSL_LIB_CTX* library)
      : previous_(library != nullptr ? OSSL_LIB_CTX_set0_default(library) : nullptr) {}
  // Copying is deleted so that the previous context is restored exactly once.
  DefaultLibrary(const DefaultLibrary&) = delete;
  DefaultLibrary& operator=(const DefaultLibrary&) = delete;
  ~DefaultLibrary() {
    if (previous_ != nullptr) OSSL_LIB_CTX_set0_default(previous_);
  }

 private:
  OSSL_LIB_CTX* previous_;
};

template <typename T>
Bytes encode_with(int (*i2d)(const T*, unsigned char**), const T* value) {
  unsigned char* out = nullptr;
  // Given a null output pointer, i2d allocates the buffer itself. A length of zero or less leaves
  // Bytes empty, and OPENSSL_free accepts the null pointer in that case.
  int length = i2d(value, &out);
  Bytes bytes;
  if (length > 0) bytes.assign(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

// The CA of the state whose certificate names the certificate's issuer and
// whose key verifies its signature, with that certificate.
struct IssuingCa {
  // Points into the state, so it stays valid only while the state's CA list is unchanged.
  const StoredCa* record;
  core::Certificate certificate;
};

std::optional<IssuingCa> find_issuing_ca(const ShellState& state, const core::Certificate& certificate) {
  // OpenSSL's verification calls take a non-const X509, although nothing here modifies it.
  X509* subject = const_cast<X509*>(certificate.native());
  // CAs without a PEM, or whose PEM does not parse, are skipped. The first CA whose subject equals
  // the issuer name and whose key verifies the signature wins, so two CAs sharing a name are told
  // apart by their keys.
  for (const StoredCa* ca : state.list_cas()) {
    if (!ca->certificate_pem) continue;
    auto ca_certificate = core::parse_certificate_pem(*ca->certificate_pem);
    if (!ca_certificate) continue;
    if (X509_NAME_cmp(X509_get_issuer_name(subject), X509_get_subject_name(ca_certificate->native())) != 0) {
      continue;
    }
    EVP_PKEY* ca_key = X509_get0_pubkey(ca_certificate->native());
    if (ca_key && X509_verify(subject, ca_key) == 1) return IssuingCa{ca, std::move(ca_certificate).value()};
  }
  return std::nullopt;
}

// The issuer vouches for the credential only while it is a CA
// (basicConstraints cA) within its own validity.
Result<void, ShellError> check_issuer(const core::Certificate& issuer, const core::UtcDateTime& now) {
  // X509_check_ca returns 1 only for a certificate with basicConstraints cA set. Its other nonzero
  // results, such as keyUsage alone, are refused here.
  if (X509_check_ca(const_cast<X509*>(issuer.native())) != 1) {
    return unexpected(ShellError::auth("Issuing certificate is not a CA certificate"));
  }
  // Only strict comparisons refuse, so a time exactly at notBefore or notAfter is accepted.
  if (now < issuer.not_before()) return unexpected(ShellError::auth("Issuing CA certificate is not yet valid"));
  if (now > issuer.not_after()) return unexpected(ShellError::auth("Issuing CA certificate has expired"));
  return {};
}

// Revocation goes by issuer and serial number, as in a CRL: the state's own
// records, and the latest CRL it holds for the issuer, which may list
// revocations made elsewhere (an imported CRL). A latest CRL that cannot be
// read cannot tell, so it refuses.
Result<void, ShellError> check_not_revoked(const ShellState& state, const StoredCa& issuer,
                                           const core::Certificate& certificate) {
  const ByteView serial = certificate.serial_bytes();
  for (const auto& [shell_serial, record] : state.certificates()) {
    // Serial numbers identify a certificate only within one issuer, so records of other issuers
    // are skipped, as are unrevoked records and records without a PEM.
    if (!record.revoked || record.issuer_id != issuer.id || !record.certificate_pem) continue;
    auto stored = core::parse_certificate_pem(*record.certificate_pem);
    if (!stored) continue;
    const ByteView stored_serial = stored->serial_bytes();
    // The serials are compared as raw bytes.
    if (std::equal(serial.begin(), serial.end(), stored_serial.begin(), stored_serial.end())) {
      return unexpected(ShellError::auth("Certificate has been revoked"));
    }
  }
  const StoredCrl* crl = latest_crl(state, issuer.id);
  // With no CRL, or a CRL record without PEM, only the state's own records decide.
  if (!crl || !crl->crl_pem) return {};
  auto read = core::crl::Crl::from_pem(*crl->crl_pem);
  if (!read) {
    return unexpected(ShellError::auth("The latest CRL of CA " + issuer.id +
                                       " cannot be read: " + read.error().message()));
  }
  if (read->lists(certificate)) return unexpected(ShellError::auth("Certificate has been revoked"));
  return {};
}

// PKCS#12 files ask for as many key derivation rounds as they like; each
// round costs time while the state is held. Current tools use 2,048 to a few
// hundred thousand.
constexpr std::uint64_t kMaxPkcs12Iterations = 10'000'000;

std::optional<std::uint64_t> iteration_value(const ASN1_INTEGER* count) {
  std::uint64_t value = 0;
  // An integer that does not fit in 64 bits, such as a negative one, gives nullopt, which
  // too_many_iterations reports as out of range.
  if (count == nullptr) return 1;  // absent: the default of one round
  if (ASN1_INTEGER_get_uint64(&value, count) != 1) return std::nullopt;
  return value;
}

// The rounds a password-based algorithm would derive with: PKCS#12's own
// PBE and PBES1 schemes, or PBES2 with PBKDF2; an inner nothing when the
// parameters do not decode (refused). Nothing for any other algorithm.
std::optional<std::optional<std::uint64_t>> algorithm_iterations(const X509_ALGOR* algorithm) {
  // The outer empty optional means the algorithm is not password based and has no limit. An
  // engaged outer with an empty inner means undecodable parameters, which are refused. Otherwise
  // the count is returned.
  const int nid = OBJ_obj2nid(algorithm->algorithm);
  if (nid == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, void (*)(PBE2PARAM*)> pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)),
        PBE2PARAM_free);
    // An engaged outer holding an empty inner, so the caller refuses the file.
    if (!pbes2) return std::optional<std::uint64_t>();
    // scrypt bounds its own cost through OpenSSL's memory limit.
    if (OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) return std::nullopt;
    std::unique_ptr<PBKDF2PARAM, void (*)(PBKDF2PARAM*)> pbkdf2(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)),
        PBKDF2PARAM_free);
    if (!pbkdf2) return std::optional<std::uint64_t>();
    return iteration_value(pbkdf2->iter);
  }
  // EVP_PBE_find with EVP_PBE_TYPE_OUTER returns 1 for algorithm identifiers registered as
  // password-based encryption, which covers the PKCS#12 and PBES1 schemes.
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1) {
    std::unique_ptr<PBEPARAM, void (*)(PBEPARAM*)> pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)),
        PBEPARAM_free);
    if (!pbe) return std::optional<std::uint64_t>();
    return iteration_value(pbe->iter);
  }
  return std::nullopt;
}

// A count of 2048 passes. A count of 20000000 gives "... iteration count 20000000 is above
// 10000000", and an empty count gives "... out of range ...".
std::optional<std::string> too_many_iterations(std::string_view what, std::optional<std::uint64_t> count) {
  if (count && *count <= kMaxPkcs12Iterations) return std::nullopt;
  return "PKCS#12 " + std::string(what) + " iteration count " + (count ? std::to_string(*count) : "out of range") +
         " is above " + std::to_string(kMaxPkcs12Iterations);
}

// Declared ahead because check_bag and check_bags call each other for nested safe contents.
std::optional<std::string> check_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth);

std::optional<std::string> check_bag(const PKCS12_SAFEBAG* bag, int depth) {
  // Only shrouded key bags derive a key of their own from the password.
  if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
    // The if tests only the outer optional, so a bag whose algorithm is not password based passes
    // on to the nesting check.
    if (auto count = algorithm_iterations(algorithm)) return too_many_iterations("key derivation", *count);
  }
  if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) return check_bags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
  return std::nullopt;
}

std::optional<std::string> check_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
  // Depth 0 is the top-level list, so at most nine nested lists are walked before the file is
  // refused, which bounds the recursion.
  if (depth > 8) return "PKCS#12 safe contents are nested too deep";
  // A null list, for example one that failed to unpack, counts as empty.
  for (int i = 0; bags != nullptr && i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    if (auto refused = check_bag(sk_PKCS12_SAFEBAG_value(bags, i), depth)) return refused;
  }
  return std::nullopt;
}

// Refuses a file that would derive keys with more than kMaxPkcs12Iterations
// rounds, before any key is derived with such a count: the MAC first, then
// each encrypted part as it is reached (an encrypted part is opened only
// once its own count passed), then each shrouded key. Parts this walk cannot
// open are left to the PKCS#12 reader to report.
std::optional<std::string> check_iterations(PKCS12* pkcs12, const SecretString& password) {
  const ASN1_INTEGER* mac_iterations = nullptr;
  const X509_ALGOR* mac_algorithm = nullptr;
  PKCS12_get0_mac(nullptr, &mac_algorithm, nullptr, &mac_iterations, pkcs12);
  // A file without a MAC leaves mac_algorithm null, so there is no count to check.
  if (mac_algorithm != nullptr) {
    if (auto refused = too_many_iterations("MAC", iteration_value(mac_iterations))) return refused;
  }
  std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)> safes(
      PKCS12_unpack_authsafes(pkcs12), [](STACK_OF(PKCS7)* stack) { sk_PKCS7_pop_free(stack, PKCS7_free); });
  for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), void (*)(STACK_OF(PKCS12_SAFEBAG)*)> bags(
        nullptr, [](STACK_OF(PKCS12_SAFEBAG)* stack) { sk_PKCS12_SAFEBAG_pop_free(stack, PKCS12_SAFEBAG_free); });
    const int type = OBJ_obj2nid(safe->type);
    // Plain data safes are unpacked without the password.
    if (type == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (type == NID_pkcs7_encrypted && safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr) {
      // The count is checked before decrypting, because decrypting already derives a key from it.
      if (auto count = algorithm_iterations(safe->d.encrypted->enc_data->algorithm)) {
        if (auto refused = too_many_iterations("key derivation", *count)) return refused;
      }
      bags.reset(PKCS12_unpack_p7encdata(safe, password.c_str(), static_cast<int>(password.size())));
      // The reader tries an empty password also as no password at all.
      if (!bags && password.empty()) bags.reset(PKCS12_unpack_p7encdata(safe, nullptr, 0));
    }
    // Safes of any other type leave bags null, so nothing inside them is checked here.
    if (auto refused = check_bags(bags.get(), 0)) return refused;
  }
  // Failed unpacks above leave errors on OpenSSL's queue, and this keeps them out of the message
  // of a later failure.
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace

std::string_view display_name(AccessLevel level) {
  switch (level) {
    case AccessLevel::Viewer: return "Viewer";
    case AccessLevel::Operator: return "Operator";
    case AccessLevel::Admin: return "Admin";
    case AccessLevel::SuperAdmin: return "Super Admin";
  }
  // Reached only by a value outside the four enumerators.
  return "Viewer";
}

Result<SecretString, ShellError> prompt_pfx_password() {
  if (const char* value = std::getenv("GRELK_ADMIN_PASSWORD");
      value && utf8::is_valid(value)) {
    return SecretString(value);
  }
  auto answer = Prompter(PromptTheme::Colour).password("Enter PFX password");
  if (!answer) return unexpected(ShellError::auth("Failed to read password: " + answer.error().message()));
  return std::move(answer).value();
}

Result<ParsedPfx, std::string> parse_pfx(ByteView data, std::string_view password) {
  // The error queue is read when failure() is called, not when the lambda is created.
  auto failure = []() { return unexpected("Failed to parse PKCS#12: " + ossl::last_error()); };
  // Parsing, the iteration check and PKCS12_parse all run under the legacy-capable context, and
  // every return path restores the previous default.
  DefaultLibrary library(pkcs12_library());
  const unsigned char* p = data.data();
  ossl::Pkcs12 pkcs12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!pkcs12) return failure();

  // A SecretString copy provides the NUL-terminated c_str that check_iterations and PKCS12_parse
  // need.
  SecretString pass(password);
  // The refusal comes before PKCS12_parse, which would derive keys with the refused count.
  if (auto refused = check_iterations(pkcs12.get(), pass)) return unexpected(std::move(*refused));
  EVP_PKEY* raw_key = nullptr;
  X509* raw_certificate = nullptr;
  STACK_OF(X509)* raw_others = nullptr;
  if (PKCS12_parse(pkcs12.get(), pass.c_str(), &raw_key, &raw_certificate, &raw_others) != 1) return failure();
  // The owners take the raw pointers at once, so each later return frees them.
  ossl::Pkey key(raw_key);
  ossl::X509Cert certificate(raw_certificate);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> others(
      raw_others, [](STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); });

  if (!key) return unexpected(std::string("No private key chain found in PKCS#12"));
  std::vector<Bytes> certificates;
  // The certificate that PKCS12_parse matched to the key goes first. If there is none, the first
  // of the others becomes parsed.certificate: with others [A, B] that gives certificate A and
  // chain [B], and validate_admin_credential later checks that A matches the key.
  if (certificate) certificates.push_back(encode_with<X509>(i2d_X509, certificate.get()));
  for (int i = 0; others && i < sk_X509_num(others.get()); ++i) {
    certificates.push_back(encode_with<X509>(i2d_X509, sk_X509_value(others.get(), i)));
  }
  if (certificates.empty()) return unexpected(std::string("No certificates found in PKCS#12"));

  // The key is re-encoded as PKCS#8 DER for SecretBytes.
  ossl::Pkcs8Info info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return failure();
  unsigned char* key_der = nullptr;
  const int key_length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &key_der);
  if (key_length <= 0) {
    OPENSSL_free(key_der);
    return failure();
  }
  ParsedPfx parsed;
  parsed.private_key = SecretBytes(std::span<const std::uint8_t>(key_der, static_cast<std::size_t>(key_length)));
  // The DER buffer is cleared before it is freed, so the key bytes do not stay behind in freed
  // memory.
  OPENSSL_clear_free(key_der, static_cast<std::size_t>(key_length));
  parsed.certificate = std::move(certificates.front());
  // The chain holds every certificate after the first.
  parsed.chain.assign(std::make_move_iterator(certificates.begin() + 1), std::make_move_iterator(certificates.end()));
  return parsed;
}

Result<std::string, ShellError> extract_cn_from_name(const core::RdnSequence& subject) {
  // The OID is a constant, so encoding it cannot fail and .value() is used.
  const Bytes common_name_oid = der::oid_content(kCommonNameOid).value();
  for (const auto& rdn : subject.rdns) {
    for (const auto& attribute : rdn.attributes) {
      if (attribute.type != common_name_oid) continue;
      auto value = der::parse_single(attribute.value);
      if (value) {
        const std::string_view text = as_text(value->content);
        if (value->tag == der::tag::kUtf8String && utf8::is_valid(text)) return std::string(text);
        if (value->tag == der::tag::kPrintableString && is_printable_string(text)) return std::string(text);
      }
      // The first CN attribute decides. Any other string type, an invalid UTF8String or a bad
      // PrintableString fails at once instead of moving on to a later CN.
      return unexpected(ShellError::auth("Failed to decode CN value"));
    }
  }
  return unexpected(ShellError::auth("No CN found in certificate subject"));
}

// An empty optional means the extension parsed but names none of kLevelPolicies, which lets
// extract_access_level go on to further policy extensions.
Result<std::optional<AccessLevel>, ShellError> access_level_from_policies(ByteView policies_der) {
  // certificatePolicies ::= SEQUENCE SIZE (1..MAX) OF PolicyInformation
  // PolicyInformation ::= SEQUENCE { policyIdentifier OID, policyQualifiers SEQUENCE OPTIONAL }
  auto list = der::parse_single(policies_der);
  if (!list) return unexpected(invalid_policies(list.error()));
  if (list->tag != der::tag::kSequence) return unexpected(invalid_policies({"unexpected tag", list->offset}));
  std::vector<std::string> identifiers;
  der::Reader policies = der::Reader::inside(*list);
  while (!policies.at_end()) {
    auto information = policies.expect(der::tag::kSequence);
    if (!information) return unexpected(invalid_policies(information.error()));
    der::Reader fields = der::Reader::inside(*information);
    auto identifier = fields.expect(der::tag::kOid);
    if (!identifier) return unexpected(invalid_policies(identifier.error()));
    auto dotted = der::decode_oid(identifier->content, identifier->offset);
    if (!dotted) return unexpected(invalid_policies(dotted.error()));
    // Policy qualifiers are skipped when present and fail only when malformed. finish then refuses
    // anything left over in the PolicyInformation.
    if (auto qualifiers = fields.optional(der::tag::kSequence); !qualifiers) {
      return unexpected(invalid_policies(qualifiers.error()));
    }
    if (auto end = fields.finish(); !end) return unexpected(invalid_policies(end.error()));
    identifiers.push_back(std::move(dotted).value());
  }
  for (const auto& policy : kLevelPolicies) {
    if (std::find(identifiers.begin(), identifiers.end(), policy.oid) != identifiers.end()) return policy.level;
  }
  return std::optional<AccessLevel>{};
}

Result<AccessLevel, ShellError> extract_access_level(const core::Certificate& certificate) {
  const X509* native = certificate.native();
  const int count = X509_get_ext_count(native);
  // A certificate without extensions cannot carry certificatePolicies, so it is refused.
  if (count <= 0) return unexpected(ShellError::auth("No extensions in certificate"));
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(native, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_certificate_policies) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    ByteView der(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
    // A malformed policies extension fails the whole check, while one that parses without a level
    // OID moves on to the next extension.
    if (auto level = GRELK_TRY(access_level_from_policies(der))) return *level;
  }
  return unexpected(ShellError::auth("No admin access level OID found in certificate policies"));
}

Result<AdminCertInfo, ShellError> validate_admin_credential(const ShellState& state, const ParsedPfx& credential,
                                                            core::UtcDateTime now) {
  auto certificate = core::Certificate::from_der(credential.certificate);
  if (!certificate) return unexpected(ShellError::auth("Failed to parse certificate: " + certificate.error().message()));

  // Who holds the credential and who vouches for it, before anything the
  // certificate claims is believed.
  const bool holds_key = core::key_signs_for_certificate(credential.private_key, *certificate);
  if (!holds_key) return unexpected(ShellError::auth("Private key does not match certificate"));
  const std::optional<IssuingCa> issuer = find_issuing_ca(state, *certificate);
  // Clears errors left by CA certificates that failed to parse or verify during the search.
  ERR_clear_error();
  if (!issuer) return unexpected(ShellError::auth("Certificate not issued by a CA of this state"));
  // Revocation is checked before validity dates, so a revoked and expired certificate is reported
  // as revoked.
  GRELK_TRY_VOID(check_not_revoked(state, *issuer->record, *certificate));

  if (now < certificate->not_before()) return unexpected(ShellError::auth("Certificate not yet valid"));
  if (now > certificate->not_after()) return unexpected(ShellError::auth("Certificate has expired"));
  // The issuer is checked at the same instant as the certificate.
  GRELK_TRY_VOID(check_issuer(issuer->certificate, now));

  auto subject = certificate->subject();
  if (!subject) return unexpected(ShellError::auth("Failed to parse certificate: " + subject.error().message()));
  AdminCertInfo info;
  info.cn = GRELK_TRY(extract_cn_from_name(*subject));
  info.serial = hex::encode(certificate->serial_bytes());
  info.not_after = certificate->not_after();
  info.level = GRELK_TRY(extract_access_level(*certificate));
  // Viewer and Operator are refused here even though their signature, issuer and dates all passed.
  if (info.level < AccessLevel::Admin) {
    return unexpected(ShellError::auth("Insufficient privileges: Admin required, found " +
                                       std::string(display_name(info.level))));
  }
  return info;
}

Result<AdminCertInfo, ShellError> validate_admin_pfx(const ShellState& state, const std::filesystem::path& path,
                                                     std::string_view password) {
  struct stat metadata;
  // stat only separates a missing path from other problems; any read failure after it is reported
  // as a PFX parse failure.
  if (::stat(path.c_str(), &metadata) != 0) return unexpected(ShellError::auth("PFX file not found: " + path.string()));
  auto content = common::read_input_file(path);
  if (!content) return unexpected(ShellError::auth("Failed to parse PFX: " + content.error().message()));
  auto credential = parse_pfx(*content, password);
  if (!credential) return unexpected(ShellError::auth("Failed to parse PFX: " + credential.error()));
  // The time is taken once, here, and validate_admin_credential uses it for every validity check.
  return validate_admin_credential(state, *credential, core::UtcDateTime::now());
}

}  // namespace grelk::shell

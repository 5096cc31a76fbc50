/*
 * Provides the database steps of administrator enrollment. They report whether any active ca_owner
 * exists and where a username stands. They issue a TLS client certificate signed by a CA whose
 * certificate and PKCS#8 key are read from ca_state, and walk a CA's parent links.
 * create_admin_user stores an issued certificate together with the new user, the user's
 * certificate mapping and the ca_owner role in one transaction. The caller supplies the mapping
 * fields in NewAdminUser. Each function stops at the first call that fails and passes that error
 * on.
 */
#include "web/enrollment/admin_records.h"

#include <array>
#include <new>
#include <set>
#include <utility>

#include "core/algo/digests.h"
#include "core/algo/key_pair.h"
#include "core/ca/authority.h"
#include "core/cert/builder.h"
#include "core/cert/key_possession.h"
#include "core/encoding/hex.h"
#include "core/time/date_time.h"
#include "db/connection.h"

namespace grelk::web {
namespace {

// Sixteen hex digits are eight bytes. Serial bytes 01 02 give "0102", padded to
// "0000000000000102", and longer serials stay unchanged.
constexpr std::size_t kMinSerialDigits = 16;

// The CA kinds that may sign administrator certificates, by the text the
// database carries for them.
constexpr std::array kIssuingKinds = {core::AlgorithmId::Rsa2048, core::AlgorithmId::Rsa3072,
                                      core::AlgorithmId::Rsa4096, core::AlgorithmId::EcdsaP256,
                                      core::AlgorithmId::EcdsaP384};

// Matches the database text against display_name. Kinds not in the list, Ed25519 and the PSS kinds
// among them, are refused as unsupported.
Result<core::AlgorithmId, EnrollmentError> issuing_kind(std::string_view algorithm) {
  for (core::AlgorithmId kind : kIssuingKinds) {
    if (core::display_name(kind) == algorithm) return kind;
  }
  return unexpected(EnrollmentError::refused("Unsupported algorithm: " + std::string(algorithm)));
}

std::string serial_text(ByteView serial) {
  std::string digits = hex::encode(serial);
  if (digits.size() < kMinSerialDigits) digits.insert(0, kMinSerialDigits - digits.size(), '0');
  return digits;
}

}  // namespace

// Columns are read in order, and the first missing or ill-typed one ends the read with its error.
// A NULL key column becomes an empty optional.
Result<CaRecord, db::ClientError> CaRecord::from_row(const db::Row& row) {
  CaRecord record;
  record.ca_id = GRELK_TRY(row.get<std::string>("ca_id"));
  record.common_name = GRELK_TRY(row.get<std::string>("common_name"));
  record.certificate_der = GRELK_TRY(row.get<Bytes>("certificate_der"));
  record.algorithm = GRELK_TRY(row.get<std::string>("algorithm"));
  record.encrypted_private_key = GRELK_TRY(row.get<std::optional<SecretBytes>>("encrypted_private_key"));
  return record;
}

Result<bool, db::ClientError> has_admin_users(db::Connection& connection) {
  // Counts user-role pairs in which both the user and the role are active.
  db::Row row = GRELK_TRY(connection.query_one(
      "SELECT COUNT(*) FROM mtls_users u JOIN mtls_user_roles r ON u.id = r.user_id "
      "WHERE r.role_name = 'ca_owner' AND u.is_active = true AND r.is_active = true"));
  // The unaliased COUNT(*) comes back in PostgreSQL as the column "count".
  return GRELK_TRY(row.get<std::int64_t>("count")) > 0;
}

Result<UsernameStanding, db::ClientError> username_standing(db::Connection& connection, std::string_view username) {
  // An aggregate without GROUP BY returns exactly one row, even for an unknown name, and COALESCE
  // turns the NULL that bool_or gives over zero rows into false. held means some row with this
  // username is active and has an active mapping. used means any row exists.
  db::Row row = GRELK_TRY(connection.query_one(
      "SELECT COALESCE(bool_or(u.is_active AND m.user_id IS NOT NULL), false) AS held, count(*) > 0 AS used "
      "FROM mtls_users u LEFT JOIN mtls_user_cert_mappings m ON m.user_id = u.id AND m.is_active = true "
      "WHERE u.username = $1",
      db::Params().text(username)));
  // Held is checked first. A name with one inactive row and one active, mapped row is Held.
  if (GRELK_TRY(row.get<bool>("held"))) return UsernameStanding::Held;
  return GRELK_TRY(row.get<bool>("used")) ? UsernameStanding::Released : UsernameStanding::Unused;
}

Result<IssuedAdminCertificate, EnrollmentError> issue_admin_certificate(
    db::Connection& connection, std::string_view ca_id, const core::DistinguishedName& subject,
    ByteView public_key_der, core::AlgorithmId key_kind, std::string_view email, std::uint32_t validity_days) {
  // Only rows with a key are selected, so a CA without a key is reported as not found.
  auto row = GRELK_TRY(connection.query_optional(
      "SELECT ca_id, common_name, certificate_der, algorithm, encrypted_private_key FROM ca_state "
      "WHERE ca_id = $1 AND encrypted_private_key IS NOT NULL",
      db::Params().text(ca_id)));
  if (!row) return unexpected(EnrollmentError::refused("CA not found or not available: " + std::string(ca_id)));
  CaRecord ca_record = GRELK_TRY(CaRecord::from_row(*row));
  const core::AlgorithmId ca_kind = GRELK_TRY(issuing_kind(ca_record.algorithm));
  // This has a value because the query selected only rows whose key is not NULL.
  const SecretBytes& ca_key_der = *ca_record.encrypted_private_key;
  const core::KeyPair ca_key = GRELK_TRY(core::KeyPair::from_pkcs8_der(ca_key_der.view(), ca_kind));

  // A row whose key is not its certificate's would issue certificates that
  // name one CA and are signed by another: no relying party accepts them.
  core::CertificateAuthority ca =
      GRELK_TRY(core::CertificateAuthority::load(ca_record.certificate_der, ca_key_der.clone(), ca_kind));
  // The key bytes are compared with the loaded certificate. A mismatch is refused and names the
  // CA's id.
  if (!core::key_signs_for_certificate(ca_key_der, ca.certificate())) {
    return unexpected(
        EnrollmentError::refused("CA private key does not match its certificate: " + ca_record.ca_id));
  }

  // Whole seconds: the certificate cannot carry a fraction, and the rows
  // should hold the instants the certificate does.
  const core::UtcDateTime not_before{core::UtcDateTime::now().seconds, 0};
  // validity_days is widened to 64 bits before the multiplication. 365 days adds 365 × 86,400 =
  // 31,536,000 seconds.
  const core::UtcDateTime not_after{not_before.seconds + std::int64_t{validity_days} * core::kSecondsPerDay, 0};
  core::CertificateBuilder builder = core::CertificateBuilder::create(subject, Bytes(public_key_der.begin(), public_key_der.end()), key_kind);
  // The issuer name is copied from the CA certificate's subject, and the authority key identifier
  // names the CA key. The certificate allows digital signatures and TLS client authentication
  // only.
  builder.validity(core::Validity{not_before, not_after})
      .issuer_name(GRELK_TRY(ca.certificate().subject()))
      .authority_key_identifier(ca.authority_key_identifier())
      .key_usage(core::KeyUsage{core::KeyUsage::kDigitalSignature})
      .extended_key_usage(core::ExtendedKeyUsage::tls_client());
  const core::Certificate certificate = GRELK_TRY(std::move(builder).build_and_sign(ca_key.algorithm()));

  IssuedAdminCertificate issued;
  issued.certificate_der = GRELK_TRY(core::encode_certificate_der(certificate));
  issued.serial_hex = serial_text(certificate.serial_bytes());
  // Only the common name is recorded, whatever other fields the subject holds.
  issued.subject_dn = "CN=" + subject.common_name;
  // Unlike subject_dn, this is the CA's bare common name, with no "CN=" prefix.
  issued.issuer_dn = ca_record.common_name;
  issued.not_before = not_before;
  issued.not_after = not_after;

  issued.issuer_id = std::string(ca_id);
  issued.algorithm = ca_record.algorithm;
  issued.contact_email = std::string(email);
  return issued;
}

// Builds the chain from the given CA up through parent_ca_id. A missing row ends the walk, while a
// NULL certificate is skipped and the walk continues. With A → B → A, the chain holds A and B and
// then stops because A was already visited.
Result<std::vector<Bytes>, db::ClientError> get_ca_chain(db::Connection& connection, std::string_view ca_id) {
  std::vector<Bytes> chain;
  std::set<std::string, std::less<>> visited;
  std::optional<std::string> current(ca_id);
  while (current && visited.insert(*current).second) {
    auto row = GRELK_TRY(connection.query_optional("SELECT certificate_der, parent_ca_id FROM ca_state WHERE ca_id = $1",
                                                   db::Params().text(*current)));
    if (!row) break;
    if (auto der = GRELK_TRY(row->get<std::optional<Bytes>>("certificate_der"))) chain.push_back(std::move(*der));
    current = GRELK_TRY(row->get<std::optional<std::string>>("parent_ca_id"));
  }
  return chain;
}

std::string compute_cert_fingerprint(ByteView certificate_der) {
  core::Sha256Digest digest{};
  // Only an allocation failure inside OpenSSL gets here.
  if (!core::sha256_into(certificate_der, digest)) throw std::bad_alloc();
  // A SHA-256 digest is 32 bytes, so the result is 64 hex characters.
  return hex::encode(digest);
}

Result<void, db::ClientError> create_admin_user(db::Connection& connection, const IssuedAdminCertificate& certificate,
                                                const NewAdminUser& user) {
  // Any failing statement returns before the commit, so a partial enrollment is never committed.
  db::Transaction transaction = GRELK_TRY(connection.begin());
  GRELK_TRY(transaction.execute(
      "INSERT INTO certificates (serial, issuer_id, subject_cn, subject_dn, certificate_der, algorithm, not_before, "
      "not_after, profile, revoked, contact_email) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'admin', false, $9)",
      db::Params()
          .text(certificate.serial_hex)
          .text(certificate.issuer_id)
          .text(certificate.contact_email)
          .text(certificate.subject_dn)
          .bytea(certificate.certificate_der)
          .text(certificate.algorithm)
          .timestamptz(certificate.not_before)
          .timestamptz(certificate.not_after)
          .text(certificate.contact_email)));
  // RETURNING id gives the new user's key, which the mapping row and the role row both need.
  db::Row inserted = GRELK_TRY(transaction.query_one(
      "INSERT INTO mtls_users (username, display_name, email) VALUES ($1, $2, $3) RETURNING id",
      db::Params().text(user.username).text(user.display_name).text(user.email)));
  const std::int64_t user_id = GRELK_TRY(inserted.get<std::int64_t>("id"));
  GRELK_TRY(transaction.execute(
      "INSERT INTO mtls_user_cert_mappings (user_id, cert_fingerprint, subject_dn, issuer_dn, serial_number, "
      "not_before, not_after) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      db::Params()
          .int8(user_id)
          .text(user.cert_fingerprint)
          .text(user.subject_dn)
          .text(user.issuer_dn)
          .text(user.serial_number)
          .timestamptz(user.not_before)
          .timestamptz(user.not_after)));
  // $1 is used twice, so the user is recorded as granting the role to itself, and the NULL ca_id
  // ties the role to no single CA.
  GRELK_TRY(transaction.execute(
      "INSERT INTO mtls_user_roles (user_id, role_name, ca_id, granted_by) VALUES ($1, 'ca_owner', NULL, $1)",
      db::Params().int8(user_id)));
  GRELK_TRY_VOID(transaction.commit());
  return {};
}

}  // namespace grelk::web

#pragma once
// The database side of an administrator: the client certificate issued with
// the key of a CA held in `ca_state` and recorded in `certificates`, the
// certificate chain of that CA, and the three rows that make its holder an
// administrator of the web service (`mtls_users`, `mtls_user_cert_mappings`,
// `mtls_user_roles` with the role 'ca_owner').
//
// Administrator rows are inserted once and afterwards only deactivated
// (`is_active` false), never deleted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/algo/algorithm_id.h"
#include "core/bytes.h"
#include "core/cert/name.h"
#include "core/result.h"
#include "core/secret_bytes.h"
#include "core/time/date_time.h"
#include "db/client_error.h"
#include "web/error.h"

namespace grelk::db {
class Connection;
class Row;
}  // namespace grelk::db

namespace grelk::web {

// A `ca_state` row as enrollment reads it. The key column holds the CA key
// as unencrypted PKCS#8 DER (the store that writes it has no cipher).
struct CaRecord {
  std::string ca_id;
  std::string common_name;
  Bytes certificate_der;
  std::string algorithm;
  std::optional<SecretBytes> encrypted_private_key;

  // By column name; a missing column, another type or NULL in
  // `certificate_der` fails with the client's decode error.
  static Result<CaRecord, db::ClientError> from_row(const db::Row& row);
};

struct IssuedAdminCertificate {
  Bytes certificate_der;
  std::string serial_hex;  // lower-case hex of the serial, at least 16 digits
  std::string subject_dn;  // "CN=" and the subject's common name
  std::string issuer_dn;   // the issuing CA row's common name alone
  core::UtcDateTime not_before;
  core::UtcDateTime not_after;
  // Of its `certificates` row, written with the user rows.
  std::string issuer_id;      // the issuing CA row's ca_id
  std::string algorithm;      // the issuing CA row's algorithm text
  std::string contact_email;  // also its subject_cn
};

// Whether an active user holds an active 'ca_owner' role.
Result<bool, db::ClientError> has_admin_users(db::Connection& connection);

// What the administrator rows say of a username about to be enrolled. The
// schema lets several users share a name: enrolling one again after
// `admin reenroll` (its certificate mappings switched off) or `admin
// revoke` adds a user row beside the old one.
enum class UsernameStanding {
  Unused,    // no user of that name
  Released,  // users of that name, none of them active with an active certificate mapping
  Held,      // an active user of that name with an active certificate mapping
};
Result<UsernameStanding, db::ClientError> username_standing(db::Connection& connection, std::string_view username);

// Issues the administrator's client certificate with the key of CA `ca_id`;
// its `certificates` row is written by create_admin_user. The certificate names its issuer by the CA
// certificate's subject, byte for byte, and carries the CA certificate's key
// identifier as authority key identifier, so it chains to that certificate;
// a CA row whose key is not the one of its certificate issues nothing.
// Valid from now, to the second, for `validity_days` days of 86,400 seconds.
// Failures: "CA not found or not available: {}", "Unsupported algorithm: {}",
// "CA private key does not match its certificate: {}", the core's errors
// (key import, signing, encoding), the client's.
Result<IssuedAdminCertificate, EnrollmentError> issue_admin_certificate(
    db::Connection& connection, std::string_view ca_id, const core::DistinguishedName& subject,
    ByteView public_key_der, core::AlgorithmId key_kind, std::string_view email, std::uint32_t validity_days);

// The DER certificates of CA `ca_id` and its ancestors, the CA's first. A row
// without a certificate is passed over; a missing row or a parent seen before
// (a cycle) ends the chain.
Result<std::vector<Bytes>, db::ClientError> get_ca_chain(db::Connection& connection, std::string_view ca_id);

// SHA-256 of the certificate DER in 64 lower-case hex digits; the same 32
// bytes are the local key id of the administrator's PKCS#12 file.
std::string compute_cert_fingerprint(ByteView certificate_der);

struct NewAdminUser {
  std::string username;
  std::string display_name;
  std::string email;
  std::string cert_fingerprint;
  std::string subject_dn;
  std::string issuer_dn;
  std::string serial_number;
  core::UtcDateTime not_before;
  core::UtcDateTime not_after;
};

// The certificate's row (profile 'admin', subject_cn and contact_email the
// e-mail), the user, its certificate mapping and its 'ca_owner' role
// (granted by itself), in one transaction: all four rows or none, so that no
// administrator certificate is ever recorded without the user who holds it.
Result<void, db::ClientError> create_admin_user(db::Connection& connection, const IssuedAdminCertificate& certificate,
                                                const NewAdminUser& user);

}  // namespace grelk::web

#pragma once
// Enrollment of an administrator of the web administration interface: a
// fresh key pair, a client certificate from a CA held in the database, a
// password-protected PKCS#12 file "<username>-admin.pfx" for the browser, and
// the user rows that grant the role 'ca_owner' (see admin_records.h).
//
// The terminal side (the wizard, the choice of CA, what is printed) belongs
// to the shell's admin command; this is what both of its modes share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/algo/algorithm_id.h"
#include "core/cert/name.h"
#include "core/result.h"
#include "core/secret_bytes.h"
#include "core/time/date_time.h"
#include "db/client_error.h"
#include "web/error.h"

namespace grelk::db {
class Connection;
}

namespace grelk::web {

inline constexpr std::string_view kDefaultPfxDir = "/etc/grelk/admin-certs";
inline constexpr std::uint32_t kAdminValidityDays = 365;
inline constexpr std::string_view kAdminOrganization = "GRELK Administrators";

struct BootstrapConfig {
  std::string issuing_ca_id;
  std::filesystem::path pfx_dir{std::string(kDefaultPfxDir)};
  std::uint32_t validity_days = kAdminValidityDays;
};

// A CA that can issue administrator certificates: its row has both a
// certificate and a key.
struct IssuingCaInfo {
  std::string ca_id;
  std::string common_name;
};

// In ascending common-name order. A row that does not read fails the call.
Result<std::vector<IssuingCaInfo>, db::ClientError> get_available_cas(db::Connection& connection);

// The wizard's rules: the message to show, or nothing to accept.
// Username: at least 3 characters once trimmed, then only letters and digits
// of any script, "_" and "-" (so never "/", "..", white space or NUL).
std::optional<std::string> check_username(std::string_view username);
// Display name: no control character (it is the certificate's common name
// and is shown wherever administrators are listed).
std::optional<std::string> check_display_name(std::string_view display_name);
// E-mail: an "@" and a "." anywhere, and nothing the certificate's
// IA5String cannot hold (NUL, non-ASCII), nor another control character.
std::optional<std::string> check_email(std::string_view email);
// PKCS#12 password: at least 8 characters.
std::optional<std::string> check_pfx_password(std::string_view password);
// What an e-mail address given on the command line must be to go into the
// certificate: ASCII without control characters. Its form is not checked.
std::optional<std::string> check_certificate_email(std::string_view email);

// 18 random bytes in URL-safe base64 without padding: 24 characters of
// A-Z, a-z, 0-9, "-" and "_".
Result<SecretString, EnrollmentError> generate_pfx_password();

// CN = the display name, O = "GRELK Administrators", emailAddress = the e-mail.
core::DistinguishedName admin_subject(std::string_view display_name, std::string_view email);

struct AdminIdentity {
  std::string username;
  std::string display_name;
  std::string email;
};

// The credential file of `username`: "<username>-admin.pfx" in the directory.
std::filesystem::path pfx_path(const BootstrapConfig& config, std::string_view username);

// Why `username` cannot be enrolled now, or nothing. Refused: a username
// that an active administrator holds with an active certificate (re-enroll
// or revoke that one first), and anything but a regular file at the
// credential file's path. A regular file there is kept as
// "<username>-admin.pfx.old", or ".old.2", ".old.3" and on (the higher, the
// newer; an earlier kept file is never replaced): an earlier
// administrator's, re-enrolled or revoked, or one an enrollment stopped
// before its user rows left, which maps to no user. So no working
// credential is ever written over.
Result<std::optional<std::string>, EnrollmentError> enrollment_refusal(db::Connection& connection,
                                                                       const BootstrapConfig& config,
                                                                       std::string_view username);

// The steps of enrollment, announced before each begins.
enum class EnrollmentStep { KeyPair, Certificate, PfxFile, UserRows };
using EnrollmentProgress = std::function<void(EnrollmentStep)>;

struct EnrolledAdmin {
  std::filesystem::path pfx_path;
  std::optional<std::filesystem::path> kept_as;  // where the file found at pfx_path went
  std::string fingerprint;  // of the certificate, 64 lower-case hex digits
  core::UtcDateTime not_after;
};

// The issuance sequence: key pair, certificate and its `certificates` row,
// the PKCS#12 file (its directory made if missing and locked, with what an
// enrollment of the name stopped before its rename left there removed; an
// earlier file kept under the next kept name), the user rows. First, under
// a lock of the database session that orders enrollments of one username,
// enrollment_refusal() is asked again and its refusal returned before
// anything is written. A later failure
// undoes nothing done before it: the certificate row (and the file) stay.
Result<EnrolledAdmin, EnrollmentError> enroll_admin(db::Connection& connection, const BootstrapConfig& config,
                                                    const AdminIdentity& admin, core::AlgorithmId key_kind,
                                                    std::string_view pfx_password,
                                                    const EnrollmentProgress& progress = {});

struct EnrollmentCredentials {
  std::filesystem::path pfx_path;
  std::optional<std::filesystem::path> kept_as;
  SecretString pfx_password;
  std::string fingerprint;
  core::UtcDateTime not_after;
};

// Enrollment without prompts: the username, the display name and the e-mail
// are checked (the username and the display name by the wizard's rules, the
// first keeping it a plain file name) before anything is written, the password is generated and the key is ECDSA P-256.
Result<EnrollmentCredentials, EnrollmentError> run_bootstrap_enrollment_non_interactive(
    db::Connection& connection, const BootstrapConfig& config, const AdminIdentity& admin,
    const EnrollmentProgress& progress = {});

}  // namespace grelk::web

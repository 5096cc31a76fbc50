#include "web/enrollment/bootstrap.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <utility>

#include "common/file_io.h"
#include "common/safe_files.h"
#include "core/algo/key_pair.h"
#include "core/cert/name.h"
#include "core/encoding/base64.h"
#include "core/encoding/utf8.h"
#include "db/connection.h"
#include "web/enrollment/admin_records.h"
#include "web/enrollment/pfx.h"

namespace grelk::web {
namespace {

constexpr std::size_t kMinUsernameCharacters = 3;
constexpr std::size_t kMinPasswordCharacters = 8;
constexpr std::size_t kPasswordRandomBytes = 18;
// A credential file found where the new one goes is kept as
// "<username>-admin.pfx.old", or ".old.2", ".old.3" and on when that is taken.
constexpr std::string_view kKeptSuffix = ".old";

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) utf8::next_code_point(text, i);
  return count;
}

// What an IA5String holds: ASCII; NUL would cut the address short for most
// readers, and the other control characters would act on the terminals the
// address is shown on.
bool fits_ia5_string(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

void announce(const EnrollmentProgress& progress, EnrollmentStep step) {
  if (progress) progress(step);
}

// A lock of the database session (an advisory lock keyed by the username)
// held from the check of a username to its user rows: two operators
// enrolling one name at once would both pass the check, and the second
// would write over the first's credential file.
class UsernameLock {
 public:
  static Result<UsernameLock, db::ClientError> acquire(db::Connection& connection, std::string_view username) {
    std::string key = "grelk admin enroll " + std::string(username);
    GRELK_TRY(connection.query("SELECT pg_advisory_lock(hashtextextended($1, 0))", db::Params().text(key)));
    return UsernameLock(connection, std::move(key));
  }
  // Released by the caller once the enrollment ended, never by a destructor
  // (a query there could neither fail nor report). Left held when the
  // release fails, or never comes (an exception), it goes with the session.
  void release() {
    auto ignored = connection_->query("SELECT pg_advisory_unlock(hashtextextended($1, 0))", db::Params().text(key_));
    (void)ignored;
  }

 private:
  UsernameLock(db::Connection& connection, std::string key) : connection_(&connection), key_(std::move(key)) {}
  db::Connection* connection_;
  std::string key_;
};

// What is at the path, without following a link: nothing, a regular file or
// something else.
enum class PathEntry { None, RegularFile, Other };
Result<PathEntry, EnrollmentError> path_entry(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return PathEntry::None;
  if (error) return unexpected(EnrollmentError::io(IoError(error.value())));
  return status.type() == std::filesystem::file_type::regular ? PathEntry::RegularFile : PathEntry::Other;
}

}  // namespace

Result<std::vector<IssuingCaInfo>, db::ClientError> get_available_cas(db::Connection& connection) {
  db::Rows rows = GRELK_TRY(connection.query(
      "SELECT ca_id, common_name, certificate_der, algorithm, encrypted_private_key FROM ca_state "
      "WHERE encrypted_private_key IS NOT NULL AND certificate_der IS NOT NULL ORDER BY common_name"));
  std::vector<IssuingCaInfo> cas;
  for (const db::Row& row : rows) {
    CaRecord record = GRELK_TRY(CaRecord::from_row(row));
    cas.push_back({std::move(record.ca_id), std::move(record.common_name)});
  }
  return cas;
}

std::optional<std::string> check_username(std::string_view username) {
  if (character_count(utf8::trim_white_space(username)) < kMinUsernameCharacters) {
    return "Username must be at least 3 characters";
  }
  for (std::size_t i = 0; i < username.size();) {
    const char32_t c = utf8::next_code_point(username, i);
    if (c != U'_' && c != U'-' && !utf8::is_alphanumeric(c)) {
      return "Username can only contain letters, numbers, underscore, hyphen";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_display_name(std::string_view display_name) {
  return core::control_character_refusal("Display name", display_name);
}

std::optional<std::string> check_email(std::string_view email) {
  const bool has_parts = email.find('@') != std::string_view::npos && email.find('.') != std::string_view::npos;
  if (!has_parts || !fits_ia5_string(email)) return "Invalid email format";
  return std::nullopt;
}

std::optional<std::string> check_pfx_password(std::string_view password) {
  if (character_count(password) < kMinPasswordCharacters) return "Password must be at least 8 characters";
  return std::nullopt;
}

std::optional<std::string> check_certificate_email(std::string_view email) {
  if (!fits_ia5_string(email)) {
    return "Invalid email address: the certificate holds ASCII characters only, and no control characters";
  }
  return std::nullopt;
}

Result<SecretString, EnrollmentError> generate_pfx_password() {
  SecretBytes random(kPasswordRandomBytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return unexpected(EnrollmentError(core::Error::random_error("Failed to generate the PFX password")));
  }
  std::string encoded = base64::encode_url(random.view());
  SecretString password(encoded);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return password;
}

core::DistinguishedName admin_subject(std::string_view display_name, std::string_view email) {
  core::DistinguishedName subject;
  subject.common_name = std::string(display_name);
  subject.organization = std::string(kAdminOrganization);
  subject.email = std::string(email);
  return subject;
}

std::filesystem::path pfx_path(const BootstrapConfig& config, std::string_view username) {
  return config.pfx_dir / (std::string(username) + "-admin.pfx");
}

Result<std::optional<std::string>, EnrollmentError> enrollment_refusal(db::Connection& connection,
                                                                       const BootstrapConfig& config,
                                                                       std::string_view username) {
  const UsernameStanding standing = GRELK_TRY(username_standing(connection, username));
  if (standing == UsernameStanding::Held) {
    return "Admin '" + std::string(username) + "' already has an active certificate (grelk-shell admin reenroll " +
           std::string(username) + " switches it off)";
  }
  const std::filesystem::path path = pfx_path(config, username);
  if (GRELK_TRY(path_entry(path)) == PathEntry::Other) return "Refusing to replace existing file: " + path.string();
  return std::nullopt;
}

namespace {

// The enrollment under the username's lock.
Result<EnrolledAdmin, EnrollmentError> enroll_locked(db::Connection& connection, const BootstrapConfig& config,
                                                     const AdminIdentity& admin, core::AlgorithmId key_kind,
                                                     std::string_view pfx_password,
                                                     const EnrollmentProgress& progress) {
  if (auto refusal = GRELK_TRY(enrollment_refusal(connection, config, admin.username))) {
    return unexpected(EnrollmentError::refused(std::move(*refusal)));
  }

  announce(progress, EnrollmentStep::KeyPair);
  const core::KeyPair key = GRELK_TRY(core::KeyPair::generate(key_kind));
  const core::DistinguishedName subject = admin_subject(admin.display_name, admin.email);
  const Bytes public_key = GRELK_TRY(key.public_key_der());

  announce(progress, EnrollmentStep::Certificate);
  const IssuedAdminCertificate issued =
      GRELK_TRY(issue_admin_certificate(connection, config.issuing_ca_id, subject, public_key, key_kind, admin.email,
                                        config.validity_days));

  announce(progress, EnrollmentStep::PfxFile);
  if (auto made = common::make_directories(config.pfx_dir); !made) {
    return unexpected(EnrollmentError::io(made.error()));
  }
  const std::filesystem::path path = pfx_path(config, admin.username);
  const std::vector<Bytes> chain = GRELK_TRY(get_ca_chain(connection, config.issuing_ca_id));
  const std::string name = path.filename().string();
  auto locked = common::lock_for_replacement(config.pfx_dir, [&](std::string_view entry) { return entry == name; });
  if (!locked) return unexpected(EnrollmentError::file(std::move(locked).error()));
  // The refusal above lets only a regular file be here, which maps to no
  // active administrator: it stays beside the new one, under a kept name of
  // its own.
  std::optional<std::filesystem::path> kept_as;
  if (GRELK_TRY(path_entry(path)) != PathEntry::None) {
    auto kept = common::keep_under_next_name(path, name + std::string(kKeptSuffix));
    if (!kept) return unexpected(EnrollmentError::file(std::move(kept).error()));
    kept_as = config.pfx_dir / *kept;
  }
  {
    // Wiped when it goes out of scope, whether the file was written or not.
    const SecretBytes key_der = GRELK_TRY(key.private_key_der());
    GRELK_TRY_VOID(create_pfx(path, issued.certificate_der, key_der, chain, pfx_password,
                              PfxOptions{admin.display_name + " - GRELK Admin", true}));
  }
  const std::string fingerprint = compute_cert_fingerprint(issued.certificate_der);

  announce(progress, EnrollmentStep::UserRows);
  GRELK_TRY_VOID(create_admin_user(connection, issued, NewAdminUser{admin.username, admin.display_name, admin.email,
                                                            fingerprint, issued.subject_dn, issued.issuer_dn,
                                                            issued.serial_hex, issued.not_before, issued.not_after}));
  return EnrolledAdmin{path, std::move(kept_as), fingerprint, issued.not_after};
}

}  // namespace

Result<EnrolledAdmin, EnrollmentError> enroll_admin(db::Connection& connection, const BootstrapConfig& config,
                                                    const AdminIdentity& admin, core::AlgorithmId key_kind,
                                                    std::string_view pfx_password,
                                                    const EnrollmentProgress& progress) {
  UsernameLock lock = GRELK_TRY(UsernameLock::acquire(connection, admin.username));
  auto enrolled = enroll_locked(connection, config, admin, key_kind, pfx_password, progress);
  lock.release();
  return enrolled;
}

Result<EnrollmentCredentials, EnrollmentError> run_bootstrap_enrollment_non_interactive(
    db::Connection& connection, const BootstrapConfig& config, const AdminIdentity& admin,
    const EnrollmentProgress& progress) {
  // The username becomes a file name and the e-mail an IA5String: both are
  // refused here, before a row or a file exists.
  if (auto refused = check_username(admin.username)) return unexpected(EnrollmentError::refused(*refused));
  if (auto refused = check_display_name(admin.display_name)) return unexpected(EnrollmentError::refused(*refused));
  if (auto refused = check_certificate_email(admin.email)) return unexpected(EnrollmentError::refused(*refused));
  SecretString password = GRELK_TRY(generate_pfx_password());
  EnrolledAdmin enrolled = GRELK_TRY(enroll_admin(connection, config, admin, core::AlgorithmId::EcdsaP256,
                                                  std::string_view(password.data(), password.size()), progress));
  return EnrollmentCredentials{std::move(enrolled.pfx_path), std::move(enrolled.kept_as), std::move(password),
                               std::move(enrolled.fingerprint), enrolled.not_after};
}

}  // namespace grelk::web

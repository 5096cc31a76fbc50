#pragma once
// The administrator's credential that authorizes a revocation: a PKCS#12
// file holding a client certificate and its private key.
//
// A credential is accepted only when the key in it is the certificate's
// own (proved by a signature, not by comparing public halves, which anyone
// holding the certificate can copy into a made-up key), the certificate is
// signed by a CA of the shell's state, is revoked neither in the state's
// records nor by the latest CRL the state holds for that CA, is within its
// validity, its issuer is a CA certificate (basicConstraints) within its own
// validity, and its certificatePolicies grant at least Admin.
//
//   auto password = prompt_pfx_password();
//   auto admin = validate_admin_pfx(state, "ops-admin.pfx", *password);
//   // admin->cn, admin->level

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/cert/certificate.h"
#include "core/cert/name.h"
#include "core/result.h"
#include "core/secret_bytes.h"
#include "core/time/date_time.h"
#include "shell/state/shell_error.h"
#include "shell/state/shell_state.h"

namespace grelk::shell {

// Ordered: a higher value grants more.
enum class AccessLevel : std::uint8_t { Viewer = 0, Operator = 1, Admin = 2, SuperAdmin = 3 };

// "Viewer", "Operator", "Admin", "Super Admin".
std::string_view display_name(AccessLevel level);

struct AdminCertInfo {
  std::string cn;
  std::string serial;  // the serial INTEGER's content bytes, lower-case hex
  core::UtcDateTime not_after;
  AccessLevel level = AccessLevel::Viewer;
};

// The first private key of a PKCS#12 file with its certificate and the
// file's other certificates.
struct ParsedPfx {
  SecretBytes private_key;  // PKCS#8 DER
  Bytes certificate;        // DER
  std::vector<Bytes> chain;  // DER, the other certificates
};

// GRELK_ADMIN_PASSWORD when it is set and valid UTF-8 (also when empty);
// else a hidden prompt "Enter PFX password" that refuses an empty answer.
// Failure: Auth "Failed to read password: {}".
Result<SecretString, ShellError> prompt_pfx_password();

// Checks the credential in the file against the state at the current time
// (see the top of this file). Every failure is ShellError::Auth.
Result<AdminCertInfo, ShellError> validate_admin_pfx(const ShellState& state, const std::filesystem::path& path,
                                                     std::string_view password);
// The same for a credential already read, at `now`.
Result<AdminCertInfo, ShellError> validate_admin_credential(const ShellState& state, const ParsedPfx& credential,
                                                            core::UtcDateTime now);

// Opens PKCS#12 data with the password, also files whose certificates are
// encrypted with RC2 as older tools write them. The certificate is the one
// that belongs to the private key; when none does, the first other certificate
// is returned in its place (and then fails the possession check). The error
// is the message: "Failed to parse PKCS#12: {}", "No private key chain found
// in PKCS#12", "No certificates found in PKCS#12".
Result<ParsedPfx, std::string> parse_pfx(ByteView data, std::string_view password);

// The first common-name attribute of the name, which must be a UTF8String
// or a PrintableString. Auth "Failed to decode CN value", "No CN found in
// certificate subject".
Result<std::string, ShellError> extract_cn_from_name(const core::RdnSequence& subject);

// The level granted by the first certificatePolicies extension that names a
// level policy. Auth "No extensions in certificate", "No admin access level
// OID found in certificate policies", "Invalid certificate policies: {}".
Result<AccessLevel, ShellError> extract_access_level(const core::Certificate& certificate);

// The level named by one certificatePolicies value (the DER of the policy
// list), none when it names no level policy. Level policies are
// 1.3.6.1.4.1.32473.1.20.N and 1.3.6.1.4.1.32473.1.10.N, N from 1 to 4,
// each granting level N - 1; arc 20 is preferred to arc 10 and, within an
// arc, the lowest N wins. Auth "Invalid certificate policies: {}" when the
// value is not a policy list.
Result<std::optional<AccessLevel>, ShellError> access_level_from_policies(ByteView policies_der);

}  // namespace grelk::shell

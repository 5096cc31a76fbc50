#pragma once
// `cert export <serial> [--pfx|-p] [--password <password>] [--output|-o <path>]`:
// without --pfx, where the certificate's files are; with it, a PKCS#12 file
// holding the certificate, its private key and the issuing CA's certificate,
// protected by the password.
//
// The password is the --password value, else the setting GRELK_PFX_PASSWORD,
// else the public default "wobblefy". Only the public default is printed
// back; a password the operator supplied is shown as "(as given)".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret_bytes.h"
#include "shell/commands/repl.h"

namespace grelk::shell {

inline constexpr std::string_view kDefaultPfxPassword = "wobblefy";

// The words after `cert`, the first being "export".
CommandResult cert_export(ShellState& state, const CommandArgs& args);

// Whether those words write a file (the PKCS#12 file of --pfx); without it
// the command only shows where the certificate's files are.
bool cert_export_writes(const CommandArgs& args);

struct ExportPassword {
  SecretString text;
  bool supplied = false;  // by the operator (option or setting), so never printed
};

// Writes the PKCS#12 file of the certificate to `output`, or to
// certs/<serial>/<common name>.pfx in the state directory, owner-only (a
// symbolic link there is refused), and reports it.
CommandResult export_pfx(ShellState& state, const StoredCertificate& certificate,
                         const ExportPassword& password, const std::optional<std::string>& output);

// The DER of the first "-----BEGIN <label>-----" block of the text, up to the
// matching END marker after it, its white space removed and the rest read as
// strict Base64. The error is the complaint: "PEM begin marker '...' not
// found", "PEM end marker '...' not found", "Base64 decode error: ...".
Result<SecretBytes, std::string> pem_to_der(std::string_view pem, std::string_view label);

}  // namespace grelk::shell

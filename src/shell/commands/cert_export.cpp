#include "shell/commands/cert_export.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <string>

#include "common/safe_files.h"
#include "common/state_entries.h"
#include "common/state_names.h"
#include "core/cert/certificate.h"
#include "core/cert/pkcs12.h"
#include "core/encoding/base64.h"
#include "core/encoding/utf8.h"
#include "shell/commands/command_options.h"
#include "shell/commands/output_files.h"
#include "shell/state/intent.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

constexpr const char* kPasswordSetting = "GRELK_PFX_PASSWORD";

// <state_dir>/certs/<serial>, the serial checked as the file system will
// receive it.
Result<std::filesystem::path, CommandError> certificate_directory_path(const ShellState& state,
                                                                       const StoredCertificate& certificate) {
  if (auto named = common::check_entry_name("certificate serial", certificate.serial); !named) {
    return unexpected(file_error(std::move(named).error()));
  }
  return state.state_dir() / common::kCertsEntry / certificate.serial;
}

// certs/<serial>, reached by the state directory's owner rule; `path` is
// the file to be written there, named by a failure.
Result<common::StateDirectory, CommandError> certificate_directory(const ShellState& state,
                                                                   const StoredCertificate& certificate,
                                                                   const std::filesystem::path& path) {
  auto directory = common::enter_state_path(state.state_dir(), {common::kCertsEntry, certificate.serial});
  if (!directory) return unexpected(written_file_error(path, common::FileMode::Secret, std::move(directory).error()));
  return std::move(directory).value();
}

// The common name as a file name inside the certificate's directory: "@",
// "/" and NUL, which would change where the file lands or cut its name,
// become "_".
std::string pfx_file_name(std::string_view common_name) {
  std::string name(common_name);
  for (char& c : name) {
    if (c == '@' || c == '/' || c == '\0') c = '_';
  }
  return name + ".pfx";
}

Result<ExportPassword, CommandError> export_password(const std::optional<std::string>& given) {
  ExportPassword password;
  if (given) {
    password.text = SecretString(*given);
    password.supplied = true;
  } else if (const char* setting = std::getenv(kPasswordSetting)) {
    password.text = SecretString(setting);
    password.supplied = true;
  } else {
    password.text = SecretString(kDefaultPfxPassword);
  }
  // PKCS#12 derives its MAC key from the password's UTF-8 form.
  if (!utf8::is_valid(password.text)) return unexpected(CommandError::invalid_argument("password is not valid UTF-8"));
  return password;
}

// The DER of one PEM text of the record, or the step's failure.
Result<SecretBytes, CommandError> der_of(std::string_view pem, std::string_view label, std::string_view what) {
  auto der = pem_to_der(pem, label);
  if (!der) return unexpected(invalid_state("Failed to parse " + std::string(what) + " PEM: " + der.error()));
  return std::move(der).value();
}

Result<core::Certificate, CommandError> parse_certificate(const SecretBytes& der, std::string_view what) {
  auto certificate = core::Certificate::from_der(der.view());
  if (!certificate) {
    return unexpected(invalid_state("Failed to parse " + std::string(what) + ": " + certificate.error().message()));
  }
  return std::move(certificate).value();
}

}  // namespace

Result<SecretBytes, std::string> pem_to_der(std::string_view pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const std::size_t begin_at = pem.find(begin);
  if (begin_at == std::string_view::npos) return unexpected("PEM begin marker '" + begin + "' not found");
  const std::size_t body_at = begin_at + begin.size();
  const std::size_t end_at = pem.find(end, body_at);
  if (end_at == std::string_view::npos) return unexpected("PEM end marker '" + end + "' not found");

  const std::string_view body = pem.substr(body_at, end_at - body_at);
  SecretString base64_text;
  base64_text.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    if (std::size_t space = white_space_length(body, i)) {
      i += space;
    } else {
      base64_text.push_back(body[i++]);
    }
  }
  auto decoded = base64::decode(base64_text);
  if (!decoded) return unexpected(std::string("Base64 decode error: invalid Base64 text"));
  SecretBytes der(*decoded);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return der;
}

CommandResult export_pfx(ShellState& state, const StoredCertificate& certificate,
                         const ExportPassword& password, const std::optional<std::string>& output) {
  if (!certificate.certificate_pem) return unexpected(invalid_state("No certificate PEM"));
  if (!certificate.private_key_pem) return unexpected(invalid_state("No private key PEM"));
  const StoredCa& ca = *GRELK_TRY(state.get_ca(certificate.issuer_id));
  if (!ca.certificate_pem) return unexpected(invalid_state("No CA certificate"));

  const SecretBytes certificate_der = GRELK_TRY(der_of(*certificate.certificate_pem, "CERTIFICATE", "certificate"));
  const SecretBytes key_der = GRELK_TRY(der_of(*certificate.private_key_pem, "PRIVATE KEY", "private key"));
  const SecretBytes ca_der = GRELK_TRY(der_of(*ca.certificate_pem, "CERTIFICATE", "CA certificate"));
  const core::Certificate entity = GRELK_TRY(parse_certificate(certificate_der, "entity certificate"));
  const core::Certificate ca_certificate = GRELK_TRY(parse_certificate(ca_der, "CA certificate"));

  auto pfx = core::encode_pkcs12(key_der.view(), entity, {&ca_certificate, 1}, certificate.subject_cn, password.text);
  if (!pfx) return unexpected(invalid_state("Failed to create PKCS#12: " + pfx.error().message()));

  const std::string name = pfx_file_name(certificate.subject_cn);
  const std::filesystem::path path =
      output ? std::filesystem::path(*output) : GRELK_TRY(certificate_directory_path(state, certificate)) / name;
  std::optional<common::StateDirectory> directory;
  if (!output) directory.emplace(GRELK_TRY(certificate_directory(state, certificate, path)));
  // Written beside the target and renamed over it: an existing file is
  // replaced whole, owner-only, and a link at the path is refused. Below the
  // state directory, a kill before the rename leaves the next shell to
  // remove what was written beside it.
  std::optional<Intent> intent;
  if (!output) {
    intent.emplace(GRELK_TRY(Intent::begin(state, IntentKind::ReplaceFiles,
                                           {{"in", common::kCertsEntry}, {"in", certificate.serial}})));
  }
  // An export stopped before its rename left the key beside the path; the
  // next export there removes it (outside the state directory nothing else
  // would), under a lock, so that it never takes another's file in progress.
  const std::string target = path.filename().string();
  const auto is_target = [&](std::string_view entry) { return entry == target; };
  auto locked = directory ? common::lock_for_replacement(directory->fd(), is_target)
                          : common::lock_for_replacement(path.parent_path(), is_target);
  if (!locked) return unexpected(written_file_error(path, common::FileMode::Secret, std::move(locked).error()));
  auto written = directory ? common::replace_file_at(*directory, name, *pfx, common::FileMode::Secret)
                           : common::replace_file(path, *pfx, common::FileMode::Secret);
  if (!written) return unexpected(written_file_error(path, common::FileMode::Secret, std::move(written).error()));
  if (intent) intent->done();

  print_line();
  print_line("PFX file created successfully!");
  print_line("File:     " + escape_controls(path.string()));
  print_line("Password: " + (password.supplied ? std::string("(as given)") : std::string(password.text)));
  print_line();
  print_line("Import this file into your browser or Windows certificate store.");
  print_line();
  return {};
}

namespace {

bool asks_for_pfx(CommandWords& words) { return words.flag({"--pfx", "-p"}); }

}  // namespace

bool cert_export_writes(const CommandArgs& args) {
  CommandWords words(args, 2);
  return asks_for_pfx(words);
}

CommandResult cert_export(ShellState& state, const CommandArgs& args) {
  if (args.size() < 2) return unexpected(CommandError::missing_argument("serial number"));
  const StoredCertificate& certificate = *GRELK_TRY(state.get_certificate(args[1]));
  CommandWords words(args, 2);
  if (asks_for_pfx(words)) {
    const auto given_password = words.value({"--password"});
    const auto output = words.value({"--output", "-o"});
    words.warn_unread("cert export --pfx", "cert export");
    const ExportPassword password = GRELK_TRY(export_password(given_password));
    return export_pfx(state, certificate, password, output);
  }
  // Only the PKCS#12 file is written; an operator naming a path for the
  // files listed below would otherwise look for them there.
  if (auto output = words.option({"--output", "-o"})) {
    print_warning_line("Warning: nothing was written to " + escape_controls(output->value) + ": " + output->name +
                       " names the file of --pfx only");
  }
  words.skip_value({"--password"});
  words.warn_unread("cert export without --pfx");

  const std::string directory = escape_controls(GRELK_TRY(certificate_directory_path(state, certificate)).string());
  print_line();
  print_line("Certificate files:");
  print_line("  Certificate: " + directory + "/cert.crt");
  print_line("  Private Key: " + directory + "/cert.key");
  print_line("  Chain:       " + directory + "/chain.crt");
  print_line();
  print_line("To export as PFX: cert export " + escape_controls(certificate.serial) + " --pfx --password <password>");
  print_line();
  return {};
}

}  // namespace grelk::shell

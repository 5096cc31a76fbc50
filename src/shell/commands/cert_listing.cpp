#include "shell/commands/cert_listing.h"

#include <optional>
#include <string>
#include <string_view>

#include "shell/commands/command_options.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// Every cell is padded, the last one too.
constexpr std::size_t kSerialWidth = 8;
constexpr std::size_t kSubjectWidth = 30;
constexpr std::size_t kIssuerWidth = 15;
constexpr std::size_t kProfileWidth = 12;
constexpr std::size_t kStatusWidth = 10;

std::string_view status_text(const StoredCertificate& certificate) { return certificate.revoked ? "REVOKED" : "Valid"; }

}  // namespace

CommandResult cert_list(const ShellState& state, const CommandArgs& args) {
  CommandWords words(args, 1);
  const std::optional<std::string> issuer = words.value_at(1, "--ca");
  words.warn_unread("cert list");
  const auto certificates = state.list_certificates(issuer);
  if (certificates.empty()) {
    print_line("No certificates found.");
    return {};
  }
  // One write for the whole table: a state can hold tens of thousands.
  std::string table = "\n";
  append_table_row(table, {{"Serial", kSerialWidth},
                           {"Subject", kSubjectWidth},
                           {"Issuer", kIssuerWidth},
                           {"Profile", kProfileWidth},
                           {"Status", kStatusWidth}});
  table.append(80, '-').push_back('\n');
  for (const StoredCertificate* certificate : certificates) {
    append_table_row(table, {{escape_controls(certificate->serial), kSerialWidth},
                             {truncate_escaped(certificate->subject_cn, 28), kSubjectWidth},
                             {truncate_escaped(certificate->issuer_id, 13), kIssuerWidth},
                             {escape_controls(certificate->profile), kProfileWidth},
                             {status_text(*certificate), kStatusWidth}});
  }
  print_line(table);
  return {};
}

CommandResult cert_show(const ShellState& state, const CommandArgs& args) {
  if (args.size() < 2) return unexpected(CommandError::missing_argument("serial number"));
  warn_unread_options(args, 2, "cert show");
  const StoredCertificate& certificate = *GRELK_TRY(state.get_certificate(args[1]));

  std::string text = "\nCertificate Details\n===================";
  text += "\nSerial:        " + escape_controls(certificate.serial);
  text += "\nSubject CN:    " + escape_controls(certificate.subject_cn);
  text += "\nSubject DN:    " + escape_controls(certificate.subject_dn);
  text += "\nIssuer CA:     " + escape_controls(certificate.issuer_id);
  text += "\nAlgorithm:     " + std::string(core::display_name(certificate.algorithm));
  text += "\nProfile:       " + escape_controls(certificate.profile);
  text += "\nNot Before:    " + display_date_time(certificate.not_before);
  text += "\nNot After:     " + display_date_time(certificate.not_after);
  text += "\nCreated:       " + display_date_time(certificate.created_at);
  text += "\n\nStatus:        " + std::string(status_text(certificate));
  if (certificate.revoked) {
    if (certificate.revoked_at) text += "\nRevoked At:    " + display_date_time(*certificate.revoked_at);
    if (certificate.revocation_reason) text += "\nReason:        " + escape_controls(*certificate.revocation_reason);
  }
  print_line(text + "\n");
  return {};
}

}  // namespace grelk::shell

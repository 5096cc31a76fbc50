#include "shell/commands/cert_listing.h"

#include <optional>
#include <string>
#include <string_view>

#include "shell/style.h"
#include "shell/text.h"

namespace grelk::shell {
namespace {

// Serial (8), Subject (30), Issuer (15), Profile (12), Status (10); every
// cell padded, the last one too.
void append_row(std::string& out, std::string_view serial, std::string_view subject, std::string_view issuer,
                std::string_view profile, std::string_view status) {
  out += pad_right(serial, 8);
  out += ' ';
  out += pad_right(subject, 30);
  out += ' ';
  out += pad_right(issuer, 15);
  out += ' ';
  out += pad_right(profile, 12);
  out += ' ';
  out += pad_right(status, 10);
  out += '\n';
}

std::string_view status_text(const StoredCertificate& certificate) { return certificate.revoked ? "REVOKED" : "Valid"; }

}  // namespace

CommandResult cert_list(const ShellState& state, const CommandArgs& args) {
  std::optional<std::string_view> issuer;
  if (args.size() >= 3 && args[1] == "--ca") issuer = args[2];
  const auto certificates = state.list_certificates(issuer);
  if (certificates.empty()) {
    print_line("No certificates found.");
    return {};
  }
  // One write for the whole table: a state can hold tens of thousands.
  std::string table = "\n";
  append_row(table, "Serial", "Subject", "Issuer", "Profile", "Status");
  table.append(80, '-').push_back('\n');
  for (const StoredCertificate* certificate : certificates) {
    append_row(table, certificate->serial, truncate(certificate->subject_cn, 28), truncate(certificate->issuer_id, 13),
               certificate->profile, status_text(*certificate));
  }
  print_line(table);
  return {};
}

CommandResult cert_show(const ShellState& state, const CommandArgs& args) {
  if (args.size() < 2) return unexpected(CommandError::missing_argument("serial number"));
  const StoredCertificate& certificate = *GRELK_TRY(state.get_certificate(args[1]));

  std::string text = "\nCertificate Details\n===================";
  text += "\nSerial:        " + certificate.serial;
  text += "\nSubject CN:    " + certificate.subject_cn;
  text += "\nSubject DN:    " + certificate.subject_dn;
  text += "\nIssuer CA:     " + certificate.issuer_id;
  text += "\nAlgorithm:     " + std::string(core::display_name(certificate.algorithm));
  text += "\nProfile:       " + certificate.profile;
  text += "\nNot Before:    " + display_date_time(certificate.not_before);
  text += "\nNot After:     " + display_date_time(certificate.not_after);
  text += "\nCreated:       " + display_date_time(certificate.created_at);
  text += "\n\nStatus:        " + std::string(status_text(certificate));
  if (certificate.revoked) {
    if (certificate.revoked_at) text += "\nRevoked At:    " + display_date_time(*certificate.revoked_at);
    if (certificate.revocation_reason) text += "\nReason:        " + *certificate.revocation_reason;
  }
  print_line(text + "\n");
  return {};
}

}  // namespace grelk::shell

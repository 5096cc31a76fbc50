#include "shell/commands/ca_listing.h"

#include <string>
#include <string_view>

#include "shell/style.h"
#include "shell/text.h"

namespace grelk::shell {
namespace {

// ID (15), Common Name (30), Type (12), Algorithm (15); every cell padded,
// the last one too.
std::string ca_row(std::string_view id, std::string_view common_name, std::string_view type,
                   std::string_view algorithm) {
  return pad_right(id, 15) + " " + pad_right(common_name, 30) + " " + pad_right(type, 12) + " " +
         pad_right(algorithm, 15);
}

}  // namespace

CommandResult ca_list(const ShellState& state, const CommandArgs&) {
  const auto cas = state.list_cas();
  if (cas.empty()) {
    print_line("No CAs found.");
    return {};
  }
  std::string table = "\n" + ca_row("ID", "Common Name", "Type", "Algorithm") + "\n" + std::string(75, '-');
  for (const StoredCa* ca : cas) {
    table += "\n" + ca_row(ca->id, truncate(ca->common_name, 28), ca_type_name(ca->ca_type),
                           core::display_name(ca->algorithm));
  }
  print_line(table + "\n");
  return {};
}

CommandResult ca_show(const ShellState& state, const CommandArgs& args) {
  if (args.size() < 2) return unexpected(CommandError::missing_argument("CA ID"));
  const StoredCa& ca = *GRELK_TRY(state.get_ca(args[1]));

  std::string text = "\nCA Details\n==========";
  text += "\nID:            " + ca.id;
  text += "\nCommon Name:   " + ca.common_name;
  text += "\nType:          " + std::string(ca_type_name(ca.ca_type));
  text += "\nAlgorithm:     " + std::string(core::display_name(ca.algorithm));
  text += "\nCreated:       " + display_date_time(ca.created_at);
  text += "\nExpires:       " + display_date_time(ca.expires_at);
  if (ca.parent_id) text += "\nParent CA:     " + *ca.parent_id;
  text += "\nSerial Counter: " + std::to_string(ca.serial_counter);
  text += "\n";
  if (ca.certificate_pem) text += "\nCertificate:\n" + indented_lines(*ca.certificate_pem, "  ");
  print_line(text);
  return {};
}

}  // namespace grelk::shell

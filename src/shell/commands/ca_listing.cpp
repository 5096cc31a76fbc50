/*
 * Prints the state's CAs as a table for `ca list` and one CA's record for `ca show`, without
 * changing the state. Both build their whole text in one string and print it with a single
 * print_line. Ids, common names and the parent id go through escape_controls or truncate_escaped
 * first.
 */
#include "shell/commands/ca_listing.h"

#include <string>
#include <string_view>

#include "shell/commands/command_options.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// Every cell is padded, the last one too.
constexpr std::size_t kIdWidth = 15;
// A value wider than its cell is not cut and pushes the rest of its row right, as the 21-character
// id in the listing test shows.
constexpr std::size_t kCommonNameWidth = 30;
constexpr std::size_t kTypeWidth = 12;
constexpr std::size_t kAlgorithmWidth = 15;

}  // namespace

CommandResult ca_list(const ShellState& state, const CommandArgs& args) {
  warn_unread_options(args, 1, "ca list");
  // Rows keep the order list_cas returns, because nothing here sorts them.
  const auto cas = state.list_cas();
  // An empty state prints one line and still succeeds, with no header.
  if (cas.empty()) {
    print_line("No CAs found.");
    return {};
  }
  std::string table = "\n";
  append_table_row(table, {{"ID", kIdWidth},
                           {"Common Name", kCommonNameWidth},
                           {"Type", kTypeWidth},
                           {"Algorithm", kAlgorithmWidth}});
  table.append(75, '-').push_back('\n');
  for (const StoredCa* ca : cas) {
    append_table_row(table, {{escape_controls(ca->id), kIdWidth},
                             {truncate_escaped(ca->common_name, 28), kCommonNameWidth},
                             {ca_type_name(ca->ca_type), kTypeWidth},
                             {core::display_name(ca->algorithm), kAlgorithmWidth}});
  }
  print_line(table);
  return {};
}

CommandResult ca_show(const ShellState& state, const CommandArgs& args) {
  // args[0] is "show", so a missing args[1] gives "Missing argument: CA ID".
  if (args.size() < 2) return unexpected(CommandError::missing_argument("CA ID"));
  warn_unread_options(args, 2, "ca show");
  const StoredCa& ca = *GRELK_TRY(state.get_ca(args[1]));

  std::string text = "\nCA Details\n==========";
  text += "\nID:            " + escape_controls(ca.id);
  text += "\nCommon Name:   " + escape_controls(ca.common_name);
  text += "\nType:          " + std::string(ca_type_name(ca.ca_type));
  text += "\nAlgorithm:     " + std::string(core::display_name(ca.algorithm));
  text += "\nCreated:       " + display_date_time(ca.created_at);
  text += "\nExpires:       " + display_date_time(ca.expires_at);
  // Printed as recorded, not looked up.
  if (ca.parent_id) text += "\nParent CA:     " + escape_controls(*ca.parent_id);
  text += "\nSerial Counter: " + std::to_string(ca.serial_counter);
  text += "\n";
  // Each PEM line gets two leading spaces. The listing test shows CRLF line ends coming out as LF.
  if (ca.certificate_pem) text += "\nCertificate:\n" + indented_lines(*ca.certificate_pem, "  ");
  print_line(text);
  return {};
}

}  // namespace grelk::shell

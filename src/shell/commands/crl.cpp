/*
 * Runs the "crl" subcommands against a ShellState. generate reads an optional --next-update hours
 * value (default 24) and asks the state for a new CRL. show prints the stored CRL, the revoked
 * certificates as the records stand now, and the PEM text line by line. export writes the stored
 * PEM to a file, and import reads a file as PEM or DER before the state checks it. Every handler
 * first names the option words it does not read, then prints with controls escaped.
 */
#include "shell/commands/crl.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "core/encoding/pem.h"
#include "core/encoding/utf8.h"
#include "core/time/date_time.h"
#include "shell/commands/command_options.h"
#include "shell/commands/output_files.h"
#include "shell/state/crl.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// Hours used when --next-update is absent or not read.
constexpr std::uint64_t kDefaultHours = 24;

// "2030-01-01 00:00:00 UTC": the display form to the whole second.
std::string date_text(const core::UtcDateTime& time) { return core::display_text({time.seconds, 0}); }

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_hours(std::string_view word) {
  auto hours = parse_decimal(word, std::numeric_limits<std::uint64_t>::max());
  if (!hours) return std::nullopt;
  return *hours;
}

// Where a text stops being UTF-8, told the usual way: "invalid utf-8
// sequence of N bytes from index I" for a broken sequence (N the bytes that
// form its longest valid start, at least 1), "incomplete utf-8 byte sequence
// from index I" for one cut off by the end. Nothing for valid text.
std::optional<std::string> utf8_error(std::string_view text) {
  // Walks the text one sequence at a time and stops at the first bad one. For example, "a"
  // followed by a lead byte cut off by the end gives "incomplete utf-8 byte sequence from index
  // 1".
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Sequence sequence = utf8::sequence_at(text, i);
    if (!sequence.valid()) {
      const std::string at = " from index " + std::to_string(i);
      if (sequence.fault == utf8::Sequence::Fault::kEnd) return "incomplete utf-8 byte sequence" + at;
      return "invalid utf-8 sequence of " + std::to_string(sequence.length) + " bytes" + at;
    }
    i += sequence.length;
  }
  return std::nullopt;
}

// Lines 4 to 7 of a CRL's summary.
void print_crl_fields(const StoredCrl& crl) {
  print_line("CA:           " + escape_controls(crl.ca_id));
  print_line("CRL Number:   " + std::to_string(crl.crl_number));
  print_line("This Update:  " + date_text(crl.this_update));
  print_line("Next Update:  " + date_text(crl.next_update));
}

// Adds the revoked count stored with the CRL and a blank line after the fields.
void print_crl_summary(const StoredCrl& crl) {
  print_crl_fields(crl);
  print_line("Revoked:      " + std::to_string(crl.revoked_count) + " certificate(s)");
  print_line();
}

CommandResult crl_generate(ShellState& state, const CommandArgs& args) {
  if (args.size() < 2) return unexpected(CommandError::missing_argument("CA ID"));
  std::uint64_t hours = kDefaultHours;
  CommandWords words(args, 2);
  // --next-update is read only as the word right after the CA ID. Anywhere else it is named as
  // ignored. Warnings print before the value is parsed, so they appear even when parsing then
  // fails.
  const auto hours_word = words.value_at(2, "--next-update");
  words.warn_unread("crl generate");
  if (hours_word) {
    auto parsed = parse_hours(*hours_word);
    // Unlike number_option, a non-number fails the command instead of falling back to the default.
    if (!parsed) return unexpected(CommandError::invalid_argument("hours must be a number"));
    hours = *parsed;
  }
  auto crl = state.generate_crl(args[1], hours);
  if (!crl) return unexpected(CommandError::state(std::move(crl).error()));
  print_line();
  print_line("CRL Generated");
  print_line("=============");
  print_crl_summary(**crl);
  return {};
}

CommandResult crl_show(const ShellState& state, const CommandArgs& args) {
  if (args.size() < 2) return unexpected(CommandError::missing_argument("CA ID"));
  warn_unread_options(args, 2, "crl show");
  const std::string& word = args[1];
  // A missing CRL is a hint, not a failure: show still succeeds.
  const StoredCrl* crl = find_crl(state, word);
  if (crl == nullptr) {
    print_line("No CRL found for CA: " + escape_controls(word));
    print_line("Use 'crl generate " + escape_controls(word) + "' to create one.");
    return {};
  }
  print_line();
  print_line("Current CRL");
  print_line("===========");
  print_crl_summary(*crl);

  // The certificate records now, which may have changed since the CRL.
  auto ca = state.get_ca(word);
  bool heading = false;
  // get_ca may resolve the typed word to a record with its own ID. Certificates are listed under
  // that ID, or under the word as typed when no CA is found.
  for (const StoredCertificate* certificate : state.list_certificates(ca ? std::string_view((*ca)->id) : word)) {
    if (!certificate->revoked) continue;
    // The heading prints once, and only when at least one certificate is revoked. The trailing
    // blank line follows the same rule.
    if (!heading) print_line("Revoked Certificates:");
    heading = true;
    print_line("  " + escape_controls(certificate->serial) + " - " + escape_controls(certificate->subject_cn) + " (" +
               escape_controls(certificate->revocation_reason.value_or("unspecified")) + ")");
  }
  if (heading) print_line();

  if (crl->crl_pem) {
    print_line("CRL Data:");
    std::string_view rest = *crl->crl_pem;
    // Splits the PEM on '\n' and drops a trailing '\r', so CRLF text prints the same. With
    // "A\nB\n" the loop prints A, then B, then stops on the empty rest, with no extra empty line.
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      print_line("  " + escape_controls(line));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    print_line();
  }
  return {};
}

CommandResult crl_export(const ShellState& state, const CommandArgs& args) {
  if (args.size() < 3) return unexpected(CommandError::missing_argument("CA ID and path"));
  warn_unread_options(args, 3, "crl export");
  const StoredCrl* crl = find_crl(state, args[1]);
  // Nothing written is no export: the command fails after saying why.
  if (crl == nullptr) {
    print_line("No CRL found for CA: " + escape_controls(args[1]));
    return unexpected(CommandError::reported());
  }
  // A record without PEM data has nothing to write, so export fails the same way as for a missing
  // CRL.
  if (!crl->crl_pem) {
    print_line("No CRL data available.");
    return unexpected(CommandError::reported());
  }
  if (auto written = write_public_file(args[2], *crl->crl_pem); !written) {
    return unexpected(CommandError::io(written.error()));
  }
  print_line("CRL exported to: " + escape_controls(args[2]));
  return {};
}

CommandResult crl_import(ShellState& state, const CommandArgs& args) {
  if (args.size() < 3) return unexpected(CommandError::missing_argument("CA ID and CRL file path"));
  warn_unread_options(args, 3, "crl import");
  const std::string& word = args[1];
  auto content = common::read_input_file(args[2]);
  if (!content) return unexpected(CommandError::io(content.error()));

  std::string text;
  // PEM is detected by the prefix alone. Such text must be valid UTF-8, and the error names the
  // path and where decoding stopped.
  if (as_text(*content).starts_with("-----BEGIN")) {
    if (auto error = utf8_error(as_text(*content))) {
      return unexpected(CommandError::invalid_argument("Invalid PEM encoding in " + args[2] + ": " + *error));
    }
    text = std::string(as_text(*content));
  } else {
    // Anything else is taken as DER; the state refuses it unless it is a CRL.
    text = pem::encode("X509 CRL", *content, pem::LineStyle::kKey);
  }

  // The state decides whether the text is a CRL for this CA. Its refusal becomes the command's
  // state error.
  auto crl = state.import_crl(word, std::move(text));
  if (!crl) return unexpected(CommandError::state(std::move(crl).error()));
  print_line();
  print_styled_line("CRL Imported Successfully", kSuccessStyle);
  print_line("========================");
  print_crl_fields(**crl);
  print_line();
  // The word is escaped once and reused in both suggested commands.
  const std::string shown = escape_controls(word);
  print_line("Use 'crl show " + shown + "' to view details or 'crl export " + shown + " <path>' to re-export.");
  print_line();
  return {};
}

}  // namespace

CommandResult cmd_crl(ShellState& state, const CommandArgs& args) {
  // Subcommands are matched exactly. Any other word fails as an unknown command, prefixed with
  // "crl ".
  if (args.empty()) return unexpected(CommandError::missing_argument("subcommand (generate, show)"));
  const std::string& subcommand = args[0];
  if (subcommand == "generate") return crl_generate(state, args);
  if (subcommand == "show") return crl_show(state, args);
  if (subcommand == "export") return crl_export(state, args);
  if (subcommand == "import") return crl_import(state, args);
  return unexpected(CommandError::unknown_command("crl " + subcommand));
}

}  // namespace grelk::shell

/*
 * Implements the `ceremony` shell command over ceremony files. cmd_ceremony dispatches on the
 * first word and requires a file path as the second word for verify, execute and approve. verify
 * and execute both load the file through load_ceremony_file and check it with a default
 * CeremonyVerifier. verify reports every check and fails the command when verification fails;
 * execute runs nothing and only prints a pre-flight report or a refusal. approve hands off to
 * ceremony_approve, and plan just prints where the planner is. Every path and every string taken
 * from the file passes through escape_controls before printing.
 */
#include "shell/commands/ceremony.h"

#include "ceremony/verifier.h"
#include "common/file_io.h"
#include "core/encoding/hex.h"
#include "shell/commands/ceremony_approve.h"
#include "shell/commands/command_options.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using ceremony::CeremonyFile;

// "2026-03-01 12:00:00 UTC": the display form to the whole second.
std::string created_text(const core::UtcDateTime& time) { return core::display_text({time.seconds, 0}); }

// The checks every shell command runs: the verifier's fixed three, with no
// trusted signers and no required roles configured anywhere.
ceremony::VerificationResult verify(const CeremonyFile& file) { return ceremony::CeremonyVerifier{}.verify_file(file); }

// Prints guidance only and never fails.
CommandResult ceremony_plan() {
  print_line();
  print_line("Launching ceremony planner...");
  print_line("Run: grelk-tui plan");
  print_line();
  return {};
}

CommandResult ceremony_verify(const std::string& path) {
  print_title("Ceremony File Verification");
  print_line("Loading ceremony file: " + escape_controls(path));
  // A load failure returns early, after the "Loading" line has already printed.
  const CeremonyFile file = GRELK_TRY(load_ceremony_file(path));
  print_line("Ceremony ID: " + ceremony::uuid_text(file.header.ceremony_id));
  print_line("Created:     " + created_text(file.header.created_at));
  print_line("Type:        " + std::string(ceremony::name_of(file.header.ceremony_type)));
  print_line("Approvals:   " + approvals_text(file));
  print_line();

  const ceremony::VerificationResult result = verify(file);
  print_line("Verification Checks:");
  print_line(std::string(40, '-'));
  // Every check is listed, passed or not, each marked green PASS or red FAIL.
  for (const auto& check : result.checks) {
    const std::string mark = check.passed ? styled("[PASS]", Style::plain_colour(Colour::Green))
                                          : styled("[FAIL]", Style::plain_colour(Colour::Red));
    print_line("  " + mark + " " + escape_controls(check.name) + " - " + escape_controls(check.detail));
  }
  if (!result.warnings.empty()) {
    print_line();
    print_line("Warnings:");
    for (const auto& warning : result.warnings) {
      print_line("  " + styled("[WARN]", kWarningStyle) + " " + escape_controls(warning));
    }
  }
  print_line();
  if (result.valid) {
    print_styled_line("Verification PASSED", kSuccessStyle);
  } else {
    print_styled_line("Verification FAILED", Style::bold_colour(Colour::Red));
  }
  print_line();
  // Scripts see the verdict in the exit status of a single command.
  if (!result.valid) return unexpected(CommandError::other("Ceremony file verification failed"));
  return {};
}

// Prints a pre-flight report and points to the TUI. When verification fails it lists only the
// failed checks and returns an invalid-state error.
CommandResult ceremony_execute(const std::string& path) {
  print_title("Ceremony Execution");
  print_line("Loading ceremony file: " + escape_controls(path));
  const CeremonyFile file = GRELK_TRY(load_ceremony_file(path));
  print_line("Ceremony ID: " + ceremony::uuid_text(file.header.ceremony_id));
  print_line("Type:        " + std::string(ceremony::name_of(file.header.ceremony_type)));
  print_line();

  const ceremony::VerificationResult result = verify(file);
  if (!result.valid) {
    print_styled_line("Ceremony file verification failed!", kRefusalStyle);
    for (const auto& check : result.checks) {
      if (!check.passed) print_line("  - " + escape_controls(check.name) + ": " + escape_controls(check.detail));
    }
    return unexpected(invalid_state("Cannot execute ceremony with failed verification"));
  }

  const auto& encryption_key_id = file.header.encryption_key_id;
  print_styled_line("Ceremony Pre-flight Check:", kBoldStyle);
  print_line("  Format version:      " + std::to_string(file.header.version));
  print_line("  Approvals:           " + approvals_text(file));
  print_line("  Encryption key ID:   " +
             (encryption_key_id ? "Some(\"" + hex::encode(*encryption_key_id) + "\")" : std::string("None")));
  print_line();
  if (encryption_key_id) {
    print_styled_line("This ceremony file is encrypted.", kWarningStyle);
    print_line("To execute, you need the decryption key for this ceremony.");
    print_line();
    print_line("The encryption key ID is: " + hex::encode(*encryption_key_id));
    print_line();
    print_line("Load the key using: ceremony execute " + escape_controls(path) + " --key <path/to/key.pem>");
  } else {
    print_styled_line("This ceremony file is not encrypted.", kWarningStyle);
    print_line("For production ceremonies, encryption is recommended.");
  }
  print_line();
  print_line("To execute interactively with a TUI, run:");
  print_line("  grelk-tui execute " + escape_controls(path));
  print_line();
  return {};
}

// Shown when approve is given no --key; the command still returns success.
void print_approve_usage() {
  print_line();
  print_styled_line("Ceremony Approval", kTitleStyle);
  print_line();
  print_line("Usage: ceremony approve <file> --key <path/to/key.pem>");
  print_line();
  print_line("Options:");
  print_line("  --key, -k    Path to PKCS#8 PEM signing key (required)");
  print_line();
}

}  // namespace

// A read failure becomes an IO error. A parse failure becomes an invalid-state error whose message
// starts "Failed to load ceremony file: ".
Result<CeremonyFile, CommandError> load_ceremony_file(const std::filesystem::path& path) {
  auto content = common::read_input_file(path);
  if (!content) return unexpected(CommandError::io(content.error()));
  auto file = CeremonyFile::from_bytes(*content);
  if (!file) return unexpected(invalid_state("Failed to load ceremony file: " + file.error().message()));
  return std::move(file).value();
}

std::string approvals_text(const CeremonyFile& file) {
  // Counted approvals over required ones: two of three gives "2/3".
  return std::to_string(ceremony::counted_approvals(file)) + "/" + std::to_string(file.header.required_approvals);
}

CommandResult cmd_ceremony(const CommandArgs& args) {
  if (args.empty()) return unexpected(CommandError::missing_argument("subcommand (plan, execute, verify, approve)"));
  const std::string& subcommand = args[0];
  if (subcommand == "plan") {
    // plan uses no words beyond the subcommand; extra words only get a warning.
    warn_unread_options(args, 1, "ceremony plan");
    return ceremony_plan();
  }
  const bool takes_file = subcommand == "verify" || subcommand == "execute" || subcommand == "approve";
  // An unknown subcommand is reported before the path is checked, so "ceremony foo" says unknown
  // command, not missing path.
  if (!takes_file) return unexpected(CommandError::unknown_command("ceremony " + subcommand));
  if (args.size() < 2) return unexpected(CommandError::missing_argument("ceremony file path"));
  const std::string& path = args[1];
  // Option words start after the subcommand and the path.
  CommandWords words(args, 2);
  if (subcommand == "verify") {
    words.warn_unread("ceremony verify");
    return ceremony_verify(path);
  }
  if (subcommand == "execute") {
    words.warn_unread("ceremony execute");
    return ceremony_execute(path);
  }
  // The option is looked for among all words, the file word included.
  const auto key = words.value({"--key", "-k"});
  words.warn_unread("ceremony approve");
  if (key) return ceremony_approve(path, *key);
  // Without a key the usage is printed and success is returned, not an error.
  print_approve_usage();
  return {};
}

}  // namespace grelk::shell

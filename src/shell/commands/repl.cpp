#include "shell/commands/repl.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "core/crl/reason.h"
#include "shell/commands/subcommands.h"
#include "shell/commands/backup.h"
#include "shell/commands/ca.h"
#include "shell/commands/ceremony.h"
#include "shell/commands/command_options.h"
#include "shell/commands/cert.h"
#include "shell/commands/cert_export.h"
#include "shell/commands/crl.h"
#include "shell/commands/db.h"
#include "shell/commands/security.h"
#include "shell/commands/status.h"
#include "shell/terminal/shell_words.h"
#include "shell/terminal/style.h"

namespace grelk::shell {
namespace {

using Handler = CommandResult (*)(ShellState& state, const CommandArgs& args);

struct Route {
  std::string_view word;
  // Null while the command's handler is not part of the program.
  Handler handler;
};

// The command words and their handlers: one line each. Handlers take the
// state and the words after the command word; those that need less are
// adapted here, as for ceremony.
constexpr std::array<Route, 8> kRoutes = {{
    {"ca", cmd_ca},
    {"cert", cmd_cert},
    {"crl", cmd_crl},
    {"backup", cmd_backup},
    {"security", [](ShellState& s, const CommandArgs& a) { return cmd_security(s, a); }},
    {"status", [](ShellState& s, const CommandArgs& a) { return cmd_status(s, a); }},
    {"ceremony", [](ShellState&, const CommandArgs& a) { return cmd_ceremony(a); }},
    {"db", cmd_db},
}};

// The state-changing command lines refused while the CA is locked. An empty
// list of second words means every line of that command.
struct LockedCommand {
  std::string_view word;
  std::vector<std::string_view> subcommands;
};

const std::array<LockedCommand, 6>& locked_commands() {
  static const std::array<LockedCommand, 6> table = {{
      {"ca", {"init", "sign-csr", "generate-csr", "import-signed", "cross-certify"}},
      {"cert", {"issue", "revoke"}},
      {"crl", {"generate", "import"}},
      {"db", {"sync"}},
      {"backup", {"restore"}},
      {"ceremony", {}},
  }};
  return table;
}

// The command lines that write nothing below the state directory: they
// run on the saved state while a recovery cannot finish. Help and version
// are answered before any command. An empty list of second words means
// every line of that command; `writes`, when there is one, tells the lines
// of those second words that do write (by their words after the command).
struct ReadingCommand {
  std::string_view word;
  std::vector<std::string_view> subcommands;
  bool (*writes)(const CommandArgs& args) = nullptr;
};

const std::array<ReadingCommand, 9>& reading_commands() {
  static const std::array<ReadingCommand, 9> table = {{
      {"status", {}},
      {"ca", {"list", "show"}},
      {"cert", {"list", "show"}},
      {"cert", {"export"}, cert_export_writes},  // only its PKCS#12 file
      {"crl", {"show", "export"}},
      {"security", {"audit"}},
      {"backup", {"list"}},
      // Not approve: it writes the ceremony file wherever it is named, the
      // state directory too, and removes leftovers beside it.
      {"ceremony", {"plan", "execute", "verify"}},
      {"db", {"status", "sync"}},  // the database is no file of the state directory
  }};
  return table;
}

bool only_reads(const std::vector<std::string>& words) {
  for (const auto& entry : reading_commands()) {
    if (entry.word != words[0]) continue;
    if (entry.subcommands.empty()) return true;
    if (words.size() < 2) continue;
    if (std::find(entry.subcommands.begin(), entry.subcommands.end(), words[1]) == entry.subcommands.end()) continue;
    return !entry.writes || !entry.writes(CommandArgs(words.begin() + 1, words.end()));
  }
  return false;
}

// The name of the refused command line, when the gate refuses it.
std::optional<std::string> refused_by_lock(const std::vector<std::string>& words) {
  for (const auto& entry : locked_commands()) {
    if (entry.word != words[0]) continue;
    if (entry.subcommands.empty()) return std::string(entry.word);
    if (words.size() < 2) return std::nullopt;
    for (auto sub : entry.subcommands) {
      if (sub == words[1]) return std::string(entry.word) + " " + words[1];
    }
  }
  return std::nullopt;
}

constexpr std::string_view kGeneralHelp = R"(
GRELK Shell Commands
====================

Certificate Authority:
  ca list                    - List all CAs
  ca show <id>               - Show CA details
  ca init                    - Initialize new CA (launches wizard)
  ca sign-csr <id> <file>    - Sign a subordinate CA CSR
  ca generate-csr --cn <cn>  - Generate CSR for external parent signing
  ca import-signed ...       - Import signed cert to complete sub-CA

Certificates:
  cert list [--ca <id>]      - List certificates
  cert show <serial>         - Show certificate details
  cert issue                 - Issue new certificate (interactive)
  cert revoke <serial> <reason> --admin-pfx <path> - Revoke certificate

Certificate Revocation Lists:
  crl generate <ca-id>       - Generate new CRL
  crl show <ca-id>           - Show current CRL
  crl export <ca-id> <file>  - Export CRL to file
  crl import <ca-id> <file>  - Import CRL (offline root CAs)

Ceremony:
  ceremony plan              - Plan new ceremony (launches TUI)
  ceremony execute <file>    - Execute ceremony file
  ceremony verify <file>     - Verify transcript
  ceremony approve <file>    - Add approval signature

Database:
  db sync <url>              - Sync state to PostgreSQL database
  db status <url>            - Check database connection status

Backup:
  backup create [--encrypted] - Create backup of CA state
  backup restore <file>      - Restore from backup
  backup list                - List available backups

Security:
  security audit             - Run security audit on installation
  security harden            - Apply security hardening

Other:
  status                     - Show system status
  version                    - Show version
  help [command]             - Show help
  exit / quit                - Exit shell

)";

constexpr std::string_view kCaHelp = R"(
CA Commands:
  ca list                       - List all Certificate Authorities
  ca show <id>                  - Show details for a specific CA
  ca init                       - Initialize a new CA (launches planner)
  ca sign-csr <id> <csr-file>   - Sign a subordinate CA CSR
    [--output <file>] [--days N] [--path-length N] [--no-path-limit]
  ca generate-csr --cn <name>   - Generate CSR for external parent
    [--org <org>] [--algorithm <algo>] [--output <file>]
  ca cross-certify <ca-id> <foreign-cert>  - Cross-certify a foreign CA
    [--output <file>] [--days N] [--path-length N] [--no-path-limit]
  ca import-signed              - Import signed cert to finalize sub-CA
    --csr-key <key-file> --cert <signed-cert-file>

)";

constexpr std::string_view kDbHelp = R"(
Database Commands:
  db sync <url>              - Sync local JSON state to PostgreSQL
                               Example: db sync postgresql://grelk:<password>@127.0.0.1:5432/grelk
  db status <url>            - Check database connection status

The sync command exports all CAs and certificates from the local
.grelk/ state to a PostgreSQL database for use with grelk-web and
protocol servers (EST, OCSP, ACME).

)";

constexpr std::string_view kCrlHelp = R"(
CRL Commands:
  crl generate <ca-id> [--next-update <hours>]
      Generate a real X.509 CRL signed by the CA

  crl show <ca-id>
      Display the current CRL for a CA

  crl export <ca-id> <path>
      Export CRL to a PEM file

  crl import <ca-id> <path>
      Import a pre-signed CRL (for offline/air-gapped root CAs)
      Accepts PEM (.pem) or DER (.der/.crl) format

)";

constexpr std::string_view kCertHelp = R"(
Certificate Commands:
  cert list [--ca <id>]         - List all certificates
                                  Optionally filter by CA
  cert show <serial>            - Show certificate details
  cert issue                    - Issue new certificate (interactive)
  cert issue --quick --cn <name> --profile <type> [--days N]
                                - Issue certificate non-interactively
  cert export <serial>          - Show certificate file locations
  cert export <serial> --pfx --password <pwd>
                                - Export as PFX for browser import
  cert revoke <serial> <reason> --admin-pfx <path>
                                - Revoke a certificate (requires admin cert)

Profiles: tls-server, tls-client, admin, code-signing

Revocation reasons:
)";

constexpr std::string_view kCertHelpEnd = R"(
Authentication:
  Revocation requires an admin PFX certificate with Admin or SuperAdmin level.
  You will be prompted for the PFX password interactively.

)";

// The reason names of the one table, three to a line.
std::string cert_help() {
  std::string text(kCertHelp);
  const auto& reasons = core::crl::kCertificateReasons;
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    text += i % 3 == 0 ? "  " : " ";
    text += reasons[i].name;
    if (i + 1 < reasons.size()) text += ',';
    if (i % 3 == 2 || i + 1 == reasons.size()) text += '\n';
  }
  return text + std::string(kCertHelpEnd);
}

constexpr std::string_view kBackupHelp = R"(
Backup Commands:
  backup create              - Create a backup of CA state
  backup create --encrypted  - Create encrypted backup (prompts for password)
  backup create --output <path>
                             - Specify output path for backup file
  backup restore <file>      - Restore from a backup file
  backup list                - List available backups in state directory

Backups include CA certificates, private keys, and configuration.
Encrypted backups use AES-256-GCM with a password-derived key.

)";

constexpr std::string_view kCeremonyHelp = R"(
Ceremony Commands:
  ceremony plan              - Launch ceremony planner TUI
  ceremony execute <file>    - Execute a ceremony file
  ceremony verify <file>     - Verify execution transcript
  ceremony approve <file>    - Add approval signature

)";

constexpr std::string_view kSecurityHelp = R"(
Security Commands:
  security audit             - Run security audit of the installation
  security harden            - Apply security hardening measures
  security harden --user <name>
                             - Specify user for file ownership
  security harden --group <name>
                             - Specify group for file ownership

Audit checks:
  - File permissions on keys and certificates
  - Ownership of sensitive files
  - World-readable sensitive data
  - Root CA key accessibility

)";

struct HelpTopic {
  std::string_view topic;
  std::string_view text;
};

const std::array<HelpTopic, 7>& help_topics() {
  static const std::string cert = cert_help();
  static const std::array<HelpTopic, 7> topics = {{
      {"ca", kCaHelp},
      {"db", kDbHelp},
      {"crl", kCrlHelp},
      {"cert", cert},
      {"backup", kBackupHelp},
      {"ceremony", kCeremonyHelp},
      {"security", kSecurityHelp},
  }};
  return topics;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_help(const std::vector<std::string>& words) {
  if (words.size() < 2) return print(kGeneralHelp);
  const std::string& topic = words[1];
  for (const auto& entry : help_topics()) {
    if (entry.topic == topic) return print(entry.text);
  }
  print("No help available for: " + topic + "\n");
}

}  // namespace

CommandResult execute(ShellState& state, std::string_view line) {
  auto split = split_shell_words(line);
  if (!split) return unexpected(CommandError::invalid_argument("Invalid command syntax (check for unclosed quotes)"));
  const std::vector<std::string>& words = *split;
  if (words.empty()) return {};
  const std::string& word = words.front();

  if (word == "help" || word == "?") {
    warn_unread_options(words, 2, word);
    print_help(words);
    return {};
  }
  if (word == "version") {
    warn_unread_options(words, 1, word);
    print(std::string("GRELK Shell v") + kVersion + "\n");
    return {};
  }

  const Route* route = nullptr;
  for (const auto& candidate : kRoutes) {
    if (candidate.word == word) route = &candidate;
  }
  if (!route) return unexpected(CommandError::unknown_command(word));

  if (state.locked()) {
    if (auto refused = refused_by_lock(words)) {
      return unexpected(CommandError::state(StateError::invalid(
          "CA is LOCKED: '" + *refused +
          "' is not permitted after installation. Remove CA_LOCKED from the state directory to unlock (requires "
          "admin access).")));
    }
  }

  // A state that could not be reloaded after a restore holds records older
  // than those on disk: no change may save them.
  if (const auto& refusal = state.change_refusal(); refusal && refused_by_lock(words)) {
    return unexpected(CommandError::state(StateError::invalid(*refusal)));
  }

  if (!route->handler) {
    return unexpected(CommandError::other("Command '" + word + "' is not available in this build"));
  }
  // What a command left half-done is finished first; while it cannot be,
  // only reading runs, on the state as saved.
  const bool reads = only_reads(words);
  if (!reads) {
    if (auto recovered = state.recover(); !recovered) return unexpected(CommandError::state(std::move(recovered).error()));
  } else if (const auto& unfinished = state.unfinished_recovery()) {
    print_warning_line("Warning: " + *unfinished);
  }
  CommandArgs args(words.begin() + 1, words.end());
  auto result = route->handler(state, args);
  // A command that failed half-way leaves its marker: what it did is undone
  // (or finished) now, as the next shell would.
  if (!result && !reads) (void)state.recover();
  return result;
}

}  // namespace grelk::shell

/*
 * Implements `admin enroll` on top of the web enrollment layer, in two forms. The interactive
 * wizard collects and checks an identity, a key kind and a PFX password through a Prompter, shows
 * a summary, and hands everything to web::enroll_admin. The non-interactive form takes the first
 * available CA and lets the web layer generate the password, which it prints once. Both forms
 * first call refused_for_existing_admins. They take the output directory from admin_certs_dir and
 * pass a progress callback so that each EnrollmentStep is announced while enrollment runs.
 */
#include "shell/commands/admin_enroll.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/algo/algorithm_id.h"
#include "db/connection.h"
#include "shell/terminal/prompt.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"
#include "web/enrollment/admin_records.h"

namespace grelk::shell {
namespace {

// Both paths use this when web::get_available_cas returns an empty list. It is returned as an
// error, unlike the refusal for existing admins, which ends successfully.
constexpr std::string_view kNoCa = "No CA available for issuing admin certificates. Create a CA first.";

// Used for the explanatory lines before the password prompt.
constexpr Style kDim = {Colour::Default, false, true};
constexpr Style kGreen = Style::plain_colour(Colour::Green);
constexpr Style kCyan = Style::plain_colour(Colour::Cyan);
constexpr Style kBoldGreen = Style::bold_colour(Colour::Green);

// The menu text and its algorithm sit in one entry, so the index the prompter returns for the text
// maps straight to the algorithm.
struct KeyChoice {
  std::string_view item;
  core::AlgorithmId kind;
};
// The order here is the menu order, and run_bootstrap_enrollment indexes this array directly with
// the selected position.
constexpr std::array<KeyChoice, 4> kKeyChoices = {{
    {"ECDSA P-256 (Recommended)", core::AlgorithmId::EcdsaP256},
    {"ECDSA P-384", core::AlgorithmId::EcdsaP384},
    {"RSA 2048", core::AlgorithmId::Rsa2048},
    {"RSA 4096", core::AlgorithmId::Rsa4096},
}};

// The rule is 59 box-drawing characters wide on screen, and the banner titles are padded with
// spaces toward that width by hand. Since the character is multibyte in UTF-8, line.size() counts
// more than 59.
std::string rule() {
  std::string line;
  for (int i = 0; i < 59; ++i) line += "═";
  return line;
}

std::string check_mark() { return styled("✓", kGreen); }

// True when an active administrator exists and --force was not given: the
// hint has then been printed and the command ends successfully.
Result<bool, GeneralError> refused_for_existing_admins(db::Connection& connection, bool force,
                                                       const std::vector<std::string_view>& hint) {
  // A failed lookup ends the command with an error instead of being read as "no administrators".
  const bool existing = GRELK_TRY(passed_on(web::has_admin_users(connection)));
  // Returning false lets enrollment go ahead, either because no active administrator exists or
  // because --force was given even though some do.
  if (!existing || force) return false;
  print_line();
  print_line("Admin users already exist.");
  // Hint lines are printed as given, so the empty string in the interactive hint becomes a blank
  // line.
  for (std::string_view line : hint) print_line(line);
  return true;
}

void print_banner() {
  print_line();
  print_styled_line(rule(), kBoldStyle);
  print_styled_line("            GRELK ADMIN ENROLLMENT                         ", kTitleStyle);
  print_styled_line(rule(), kBoldStyle);
  print_line();
  print_line("No administrator accounts exist. You must create the first admin");
  print_line("to access the web administration interface.");
  print_line();
  print_styled_line("This process will:", kBoldStyle);
  print_line("  1. Generate a cryptographic key pair");
  print_line("  2. Issue an administrator certificate");
  print_line("  3. Create a PFX file for browser import");
  print_line();
}

// A file found at the credential's path was kept, not written over.
void print_kept_file(const std::optional<std::filesystem::path>& kept_as, std::string_view indent) {
  // Nothing is printed when enrollment found no earlier file at the credential's path.
  if (!kept_as) return;
  // The path is escaped because it comes from the filesystem and could hold control characters
  // that would act on the terminal.
  print_line(std::string(indent) + "Kept the file that was there as " + styled(escape_controls(kept_as->string()), kCyan));
}

// Called only after web::enroll_admin has succeeded, so every item it reports already exists.
void print_completion(const web::EnrolledAdmin& enrolled) {
  print_line();
  print_styled_line(rule(), kBoldGreen);
  print_styled_line("            ENROLLMENT COMPLETE                            ", kBoldGreen);
  print_styled_line(rule(), kBoldGreen);
  print_line();
  print_line("  " + check_mark() + " PFX file created:");
  print_line("    " + styled(enrolled.pfx_path.string(), kCyan));
  print_kept_file(enrolled.kept_as, "    ");
  print_line();
  print_line("  " + check_mark() + " User registered with CA_OWNER role");
  print_line();
  print_styled_line("─── Next Steps ───", kBoldStyle);
  print_line();
  print_line("  1. Copy the PFX file to your workstation");
  print_line("  2. Import into your browser:");
  print_line();
  print_line("     " + styled("Chrome/Edge", kCyan) + ":");
  print_line("     Settings → Privacy and Security → Security → Manage Certificates");
  print_line("     → Personal → Import → Select PFX file → Enter password");
  print_line();
  print_line("     " + styled("Firefox", kCyan) + ":");
  print_line("     Settings → Privacy & Security → View Certificates");
  print_line("     → Your Certificates → Import → Select PFX file");
  print_line();
  print_line("  3. Access the admin interface:");
  print_line("     https://<server>:8443/admin");
  print_line();
  print_styled_line("⚠ SECURITY WARNING:", Style::bold_colour(Colour::Yellow));
  print_line("  After importing, securely delete or store the PFX file.");
  print_line("  Do not leave it accessible on the server.");
  print_line();
}

// The one line that shows a secret, built where it is wiped once written.
void print_secret_line(std::string_view label, const SecretString& secret, Style style) {
  // The escape sequences of the style, found around a stand-in character.
  const std::string around = styled("|", style);
  // at marks where the opening sequences end and the closing ones begin. With plain output, styled
  // returns just "|", so at is 0, both appends add nothing, and the line is the label followed by
  // the secret.
  const std::size_t at = around.find('|');
  // Appending each piece to one SecretString avoids the std::string temporaries that operator+
  // would create and leave holding the secret.
  SecretString line(label);
  line.append(around, 0, at);
  line.append(secret);
  line.append(around, at + 1);
  // A view over the SecretString's buffer is passed, so no std::string copy of the secret is made.
  print_line(std::string_view(line.data(), line.size()));
}

// Adapts a plain checking function such as web::check_email to AnswerCheck. The pointer is
// captured by value, so the returned check outlives this call.
AnswerCheck rule_check(std::optional<std::string> (*rule)(std::string_view)) {
  return [rule](std::string_view answer) { return rule(answer); };
}

}  // namespace

std::filesystem::path admin_certs_dir() {
  const char* value = std::getenv("GRELK_ADMIN_CERTS_DIR");
  // An empty value counts as unset, so `GRELK_ADMIN_CERTS_DIR=` falls back to the default
  // directory.
  if (value == nullptr || *value == '\0') return std::string(web::kDefaultPfxDir);
  return value;
}

Result<std::string, GeneralError> select_issuing_ca(db::Connection& connection, const Prompter& prompter) {
  std::vector<web::IssuingCaInfo> cas = GRELK_TRY(passed_on(web::get_available_cas(connection)));
  if (cas.empty()) return unexpected(GeneralError(std::string(kNoCa)));
  // With a single CA nothing is asked; it is only announced.
  if (cas.size() == 1) {
    // The common name comes from the database, so it is escaped before reaching the terminal.
    print_line("Using CA: " + escape_controls(cas.front().common_name));
    return cas.front().ca_id;
  }
  std::vector<std::string> names;
  // The names are collected in the same order as cas, so the index from select addresses cas
  // directly.
  for (const auto& ca : cas) names.push_back(ca.common_name);
  const std::size_t chosen = GRELK_TRY(passed_on(prompter.select("Select CA for admin certificates", names)));
  return cas[chosen].ca_id;
}

// A refusal returns success without enrolling anyone. Otherwise the CA is chosen before the wizard
// starts, so a database with no usable CA fails before any question is asked.
Result<void, GeneralError> admin_enroll(db::Connection& connection, bool force) {
  if (GRELK_TRY(refused_for_existing_admins(
          connection, force, {"", "To create an additional admin, use: grelk-shell admin enroll --force"}))) {
    return {};
  }
  // This Prompter serves only the CA choice; run_bootstrap_enrollment builds its own.
  const Prompter prompter(PromptTheme::Colour);
  web::BootstrapConfig config;
  config.issuing_ca_id = GRELK_TRY(select_issuing_ca(connection, prompter));
  config.pfx_dir = admin_certs_dir();
  return run_bootstrap_enrollment(connection, config);
}

Result<void, GeneralError> run_bootstrap_enrollment(db::Connection& connection, const web::BootstrapConfig& config) {
  const Prompter prompter(PromptTheme::Colour);
  print_banner();
  web::AdminIdentity admin;
  // The name is also checked against the administrators and the files
  // there are, so that the operator can choose another at once; enrollment
  // asks again before it writes (and fails if the database cannot answer).
  const AnswerCheck username_check = [&](std::string_view answer) -> std::optional<std::string> {
    // Format rules are checked first, so only a well-formed name reaches the database lookup.
    if (auto refused = web::check_username(answer)) return refused;
    auto refusal = web::enrollment_refusal(connection, config, answer);
    // An empty optional accepts the answer; otherwise the refusal text is moved out and shown to
    // the operator.
    return refusal ? std::move(*refusal) : std::nullopt;
  };
  admin.username = GRELK_TRY(passed_on(prompter.text("Admin username", std::nullopt, username_check)));
  admin.display_name =
      GRELK_TRY(passed_on(prompter.text("Display name", admin.username, rule_check(web::check_display_name))));
  admin.email = GRELK_TRY(passed_on(prompter.text("Email address", std::nullopt, rule_check(web::check_email))));
  print_line();
  std::vector<std::string> key_items;
  for (const KeyChoice& choice : kKeyChoices) key_items.emplace_back(choice.item);
  // The index is valid for kKeyChoices because key_items was built from that same array in the
  // same order.
  const core::AlgorithmId key_kind =
      kKeyChoices[GRELK_TRY(passed_on(prompter.select("Key algorithm", key_items)))].kind;

  print_line();
  print_styled_line("Set a password to protect your PFX file.", kDim);
  print_styled_line("You'll need this password when importing into your browser.", kDim);
  print_line();
  // allow_empty is true, so an empty PFX password is possible when check_pfx_password lets it
  // through, and the confirmation must match it.
  const SecretString password = GRELK_TRY(passed_on(
      prompter.password("PFX password", PasswordConfirmation{"Confirm password", "Passwords do not match"},
                        /*allow_empty=*/true, rule_check(web::check_pfx_password))));

  print_line();
  print_styled_line("─── Enrollment Summary ───", kBoldStyle);
  print_line("  Username: " + admin.username);
  print_line("  Display Name: " + admin.display_name);
  print_line("  Email: " + admin.email);
  print_line("  Key Algorithm: " + std::string(core::debug_name(key_kind)));
  // The validity period comes from the config and is never asked for.
  print_line("  Certificate Validity: " + std::to_string(config.validity_days) + " days");
  print_line();
  // Declining returns an error, so the command exits with failure. Nothing has been written at
  // this point, because enroll_admin has not yet been called.
  if (!GRELK_TRY(passed_on(prompter.confirm("Proceed with enrollment?", true)))) {
    return unexpected(GeneralError("Enrollment cancelled"));
  }

  // Only the KeyPair step prints a blank line first, which separates the progress output from the
  // confirmation answer.
  const auto progress = [](web::EnrollmentStep step) {
    switch (step) {
      case web::EnrollmentStep::KeyPair:
        print_line();
        print_line("Generating key pair...");
        break;
      case web::EnrollmentStep::Certificate:
        print_line("Issuing certificate...");
        break;
      case web::EnrollmentStep::PfxFile:
        print_line("Creating PFX file...");
        break;
      case web::EnrollmentStep::UserRows:
        print_line("Registering user...");
        break;
    }
  };
  // The password is passed as a view over the SecretString's buffer. That buffer lives until this
  // function returns, which covers the whole call.
  const web::EnrolledAdmin enrolled = GRELK_TRY(passed_on(web::enroll_admin(
      connection, config, admin, key_kind, std::string_view(password.data(), password.size()), progress)));
  print_completion(enrolled);
  return {};
}

Result<void, GeneralError> admin_enroll_non_interactive(db::Connection& connection, bool force,
                                                        const std::string& username, const std::string& display_name,
                                                        const std::string& email) {
  if (GRELK_TRY(refused_for_existing_admins(connection, force, {"Use --force to create an additional admin."}))) {
    return {};
  }
  std::vector<web::IssuingCaInfo> cas = GRELK_TRY(passed_on(web::get_available_cas(connection)));
  // There is no prompt here, so an empty CA list is the only case to handle before taking the
  // first entry.
  if (cas.empty()) return unexpected(GeneralError(std::string(kNoCa)));
  // The first by common name, without asking: nobody is there to answer.
  print_line("  Using CA: " + escape_controls(cas.front().common_name));
  web::BootstrapConfig config;
  config.issuing_ca_id = cas.front().ca_id;
  config.pfx_dir = admin_certs_dir();

  // Only the key pair and certificate steps are announced; the other steps pass silently.
  const auto progress = [](web::EnrollmentStep step) {
    if (step == web::EnrollmentStep::KeyPair) print_line("  Generating admin key pair...");
    if (step == web::EnrollmentStep::Certificate) print_line("  Issuing admin certificate...");
  };
  // The web layer generates the PFX password and returns it in the credentials together with the
  // file's path and fingerprint.
  const web::EnrollmentCredentials credentials = GRELK_TRY(passed_on(
      web::run_bootstrap_enrollment_non_interactive(connection, config, {username, display_name, email}, progress)));

  print_line();
  print_styled_line("═══ ADMIN CERTIFICATE GENERATED ═══", kBoldGreen);
  print_line();
  print_line("  PFX file:     " + styled(credentials.pfx_path.string(), kCyan));
  print_kept_file(credentials.kept_as, "  ");
  // The password goes through print_secret_line, so the full line that holds it is built in wiped
  // memory.
  print_secret_line("  PFX password: ", credentials.pfx_password, Style::bold_colour(Colour::Yellow));
  print_line("  Username:     " + username);
  // Only the first 16 characters of the fingerprint are shown. A shorter fingerprint is printed
  // whole, because substr stops at the end of the string.
  print_line("  Fingerprint:  " + credentials.fingerprint.substr(0, 16));
  print_line("  Expires:      " + display_date(credentials.not_after));
  print_line();
  print_styled_line("SAVE THE PFX PASSWORD — it will not be shown again.", Style::bold_colour(Colour::Red));
  print_line();
  return {};
}

}  // namespace grelk::shell

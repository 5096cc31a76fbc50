#include "shell/commands/cert.h"

#include <array>
#include <limits>
#include <optional>
#include <tuple>

#include "common/state_entries.h"
#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/cert/name.h"
#include "core/cert/validity.h"
#include "core/encoding/utf8.h"
#include "shell/commands/ca_material.h"
#include "shell/commands/cert_export.h"
#include "shell/commands/cert_listing.h"
#include "shell/commands/cert_revoke.h"
#include "shell/commands/command_options.h"
#include "shell/commands/name_input.h"
#include "shell/commands/output_files.h"
#include "shell/state/intent.h"
#include "shell/terminal/prompt.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using core::KeyUsage;

constexpr std::string_view kLoopbackHost = "localhost";
constexpr std::string_view kDefaultProfile = "tls-server";
constexpr std::uint32_t kDefaultDays = 365;

// The profiles that select extensions; any other profile text is recorded
// and gets none of them.
struct Profile {
  std::string_view name;
  std::uint16_t key_usage;
  // Added for an RSA subject key only: an EC or Ed25519 key cannot encipher
  // a key (RFC 5480 3, RFC 8410 5), so its certificate must not claim it.
  std::uint16_t rsa_key_usage;
  std::string_view purpose;  // the one extendedKeyUsage purpose, or empty for none
  bool alt_names;            // subjectAltName from the list of host names and addresses
  bool super_admin_policy;   // certificatePolicies with the super-administrator policy
};

constexpr std::array<Profile, 6> kProfiles = {{
    {"tls-server", KeyUsage::kDigitalSignature, KeyUsage::kKeyEncipherment, core::ExtendedKeyUsage::kServerAuth,
     true, false},
    {"tls-client", KeyUsage::kDigitalSignature, 0, core::ExtendedKeyUsage::kClientAuth, false, false},
    {"admin", KeyUsage::kDigitalSignature, 0, core::ExtendedKeyUsage::kClientAuth, false, true},
    {"code-signing", KeyUsage::kDigitalSignature, 0, {}, false, false},
    {"tsa", KeyUsage::kDigitalSignature, 0, core::ExtendedKeyUsage::kTimeStamping, false, false},
    {"timestamp", KeyUsage::kDigitalSignature, 0, core::ExtendedKeyUsage::kTimeStamping, false, false},
}};

const Profile* find_profile(std::string_view name) {
  for (const auto& profile : kProfiles) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

// `key_kind`: the subject key's. An entry of `alt_names` that is an IP
// address becomes an iPAddress, any other a DNS name.
CommandResult add_profile_extensions(core::CertificateBuilder& builder, std::string_view profile_name,
                                     core::AlgorithmId key_kind, const std::vector<std::string>& alt_names) {
  const Profile* profile = find_profile(profile_name);
  if (!profile) return {};
  std::uint16_t usage = profile->key_usage;
  if (core::is_rsa(key_kind)) usage |= profile->rsa_key_usage;
  builder.key_usage(KeyUsage{usage});
  if (!profile->purpose.empty()) builder.extended_key_usage(core::ExtendedKeyUsage{{std::string(profile->purpose)}});
  if (profile->alt_names && !alt_names.empty()) {
    core::SubjectAltName names;
    for (const auto& entry : alt_names) {
      if (auto added = names.add_host(entry); !added) return unexpected(core_failure(added.error()));
    }
    builder.subject_alt_name(std::move(names));
  }
  if (profile->super_admin_policy) builder.certificate_policies(core::CertificatePolicies::acme_super_admin());
  return {};
}

std::string subject_dn_text(std::string_view common_name, const CaDnComponents& components) {
  std::string text = "CN=" + std::string(common_name);
  if (components.organization) text += ",O=" + *components.organization;
  if (components.country) text += ",C=" + *components.country;
  return text;
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// The wizard's answer split at every comma, each piece trimmed, empty ones dropped.
std::vector<std::string> split_alt_names(std::string_view answer) {
  std::vector<std::string> names;
  for (;;) {
    std::size_t comma = answer.find(',');
    std::string_view piece = utf8::trim_white_space(answer.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) return names;
    answer.remove_prefix(comma + 1);
  }
}

CommandResult cert_issue_quick(ShellState& state, CommandWords& words) {
  auto ca_word = words.value({"--ca"});
  std::string common_name = words.value({"--cn"}).value_or(std::string(kLoopbackHost));
  std::string profile = words.value({"--profile"}).value_or(std::string(kDefaultProfile));
  const auto days_word = words.value({"--days"});
  words.warn_unread("cert issue in quick mode", "cert issue");

  GRELK_TRY_VOID(check_name_option("--cn", common_name));
  // An unknown profile is recorded as given and selects no extensions.
  if (!find_profile(profile)) warn_unknown_value("--profile", profile, "no key usage or extended key usage");
  std::uint32_t days = kDefaultDays;
  if (const auto& text = days_word) {
    days = static_cast<std::uint32_t>(
        GRELK_TRY(number_option("--days", *text, kDefaultDays, std::numeric_limits<std::uint32_t>::max())));
  }

  std::string ca_id;
  if (ca_word) {
    ca_id = GRELK_TRY(state.get_ca(*ca_word))->id;
  } else {
    auto cas = state.list_cas();
    if (cas.empty()) return unexpected(invalid_state("No CAs available"));
    ca_id = cas.front()->id;
  }
  std::vector<std::string> alt_names;
  if (profile == "tls-server") alt_names.push_back(common_name);
  return issue_certificate(state, ca_id, common_name, profile, alt_names, days);
}

CommandResult cert_issue_wizard(ShellState& state) {
  print_title("Certificate Issuance");
  auto cas = state.list_cas();
  if (cas.empty()) {
    print_styled_line("No CAs available. Initialize a CA first.", kRefusalStyle);
    return unexpected(CommandError::reported());
  }
  Prompter prompter;
  std::vector<std::string> ca_items;
  for (const StoredCa* ca : cas) ca_items.push_back(ca->common_name + " (" + ca->id + ")");
  const StoredCa& ca = *cas[GRELK_TRY(dialog_answer(prompter.select("Select issuing CA", ca_items)))];
  // Copied: the views of the state are valid only until it changes.
  std::string ca_id = ca.id;
  std::string ca_name = ca.common_name;

  std::string common_name = GRELK_TRY(dialog_answer(
      prompter.text("Common Name (CN)", std::string(kLoopbackHost), name_answer_check("Common Name (CN)"))));
  static constexpr std::array<std::string_view, 4> kChoices = {"tls-server", "tls-client", "admin", "code-signing"};
  std::string profile(kChoices[GRELK_TRY(dialog_answer(prompter.select(
      "Certificate profile", {"TLS Server", "TLS Client", "Admin (mTLS)", "Code Signing"}, 0)))]);
  std::vector<std::string> alt_names;
  if (profile == "tls-server") {
    alt_names = split_alt_names(
        GRELK_TRY(dialog_answer(prompter.text("Subject Alt Names (comma-separated, or empty)", common_name))));
  }
  std::uint32_t days = GRELK_TRY(dialog_answer(prompter.number("Validity (days)", kDefaultDays)));

  print_line();
  print_styled_line("Summary:", kBoldStyle);
  print_line("  Issuing CA:   " + escape_controls(ca_name));
  print_line("  Common Name:  " + common_name);
  print_line("  Profile:      " + profile);
  if (!alt_names.empty()) print_line("  SANs:         " + join(alt_names, ", "));
  print_line("  Validity:     " + std::to_string(days) + " days");
  print_line();

  if (!GRELK_TRY(dialog_answer(prompter.confirm("Issue this certificate?", true)))) {
    print_line("Cancelled.");
    return {};
  }
  return issue_certificate(state, ca_id, common_name, profile, alt_names, days);
}

}  // namespace

CommandResult issue_certificate(ShellState& state, std::string_view ca_id, std::string_view common_name,
                                std::string_view profile, const std::vector<std::string>& alt_names,
                                std::uint32_t days) {
  StoredCa ca = GRELK_TRY(state.get_ca(ca_id))->clone();
  if (!ca.certificate_pem) return unexpected(invalid_state("CA has no certificate"));
  const std::string& ca_pem = *ca.certificate_pem;
  const core::Certificate ca_certificate = GRELK_TRY(read_issuing_certificate(ca_pem));
  print_line("Issuing " + escape_controls(profile) + " certificate for: " + escape_controls(common_name));

  core::Signer signer = GRELK_TRY(load_ca_signer(ca));
  auto key = core::KeyPair::generate(ca.algorithm);
  if (!key) return unexpected(core_failure(key.error()));
  // The issuer is the CA certificate's subject exactly as written there:
  // a name rebuilt from a few of its attributes would differ from it for a
  // CA whose subject holds others, and no verifier would find the issuer.
  core::RdnSequence issuer = GRELK_TRY(read_ca_subject(ca_pem));
  CaDnComponents components = dn_components(issuer);

  core::NameBuilder subject(common_name);
  if (components.organization) subject.organization(*components.organization);
  if (components.country) subject.country(*components.country);

  auto public_key = key->public_key_der();
  if (!public_key) return unexpected(core_failure(public_key.error()));
  auto validity = core::Validity::days_from_now(days);
  if (!validity) return unexpected(core_failure(validity.error()));
  warn_if_outliving_issuer(validity->not_after, ca_certificate);

  auto builder = core::CertificateBuilder::create(subject.build(), *public_key, ca.algorithm);
  builder.issuer_name(std::move(issuer)).validity(*validity).basic_constraints(false, std::nullopt);
  GRELK_TRY_VOID(add_profile_extensions(builder, profile, ca.algorithm, alt_names));

  std::optional<Bytes> key_id = extract_ski_from_cert(ca_pem);
  if (!key_id) {
    auto signer_key = signer.public_key_der();
    if (!signer_key) return unexpected(core_failure(signer_key.error()));
    key_id = core::SubjectKeyIdentifier::from_public_key(*signer_key).id;
  }
  builder.issuance_info(core::GrelkIssuanceInfo::create(issuance_ca_id(*key_id)));
  builder.authority_key_identifier(std::move(*key_id));

  auto certificate = std::move(builder).build_and_sign_with_signer(signer);
  if (!certificate) return unexpected(core_failure(certificate.error()));
  auto certificate_pem = core::encode_certificate_pem(*certificate);
  if (!certificate_pem) return unexpected(core_failure(certificate_pem.error()));
  auto key_pem = key->private_key_pem();
  if (!key_pem) return unexpected(core_failure(key_pem.error()));

  // Nothing has changed up to here. The serial skips any value another CA's
  // certificate already holds; its files go into a directory made fresh for
  // it (a name planted by someone else moves on to the next serial), and the
  // certificate is recorded only once they are all written, so a recorded
  // certificate always has its files. The raised counter is saved with the
  // record, in one save of the state. The marker names each serial before
  // its directory is made, and the directory's identity once it is: a
  // failure, or a kill before the record is saved, has that directory (and
  // no other) removed, its key wiped, and the raised counter saved, so that
  // no later run hands the serial out again.
  GRELK_TRY_VOID(check_state_entry(state.state_dir(), common::kCertsEntry));
  std::string serial = GRELK_TRY(state.reserve_serial(ca.id));
  Intent intent =
      GRELK_TRY(Intent::begin(state, IntentKind::IssueCertificate, {{"ca", ca.id}, {"serial", serial}}));
  const common::StateDirectory certs = GRELK_TRY(make_state_directory(state.state_dir(), common::kCertsEntry));
  common::FreshDirectory directory =
      GRELK_TRY(make_record_directory(certs, serial, [&]() -> Result<std::string, CommandError> {
        std::string next = GRELK_TRY(state.reserve_serial(ca.id));
        GRELK_TRY_VOID(intent.add("serial", next));
        return next;
      }));
  serial = directory.name();
  GRELK_TRY_VOID(intent.add_made(directory.identity()));
  const std::string chain_pem = *certificate_pem + ca_pem;
  for (auto [name, text, mode] : {std::tuple{"cert.crt", std::string_view(*certificate_pem), common::FileMode::Public},
                                  std::tuple{"cert.key", std::string_view(key_pem->data(), key_pem->size()),
                                             common::FileMode::Secret},
                                  std::tuple{"chain.crt", std::string_view(chain_pem), common::FileMode::Public}}) {
    GRELK_TRY_VOID(write_record_file(directory, name, text, mode));
  }
  if (auto finished = directory.finish(); !finished) return unexpected(file_error(std::move(finished).error()));

  StoredCertificate record;
  record.serial = serial;
  record.subject_cn = std::string(common_name);
  record.subject_dn = subject_dn_text(common_name, components);
  record.issuer_id = ca.id;
  record.algorithm = ca.algorithm;
  record.profile = std::string(profile);
  record.created_at = core::UtcDateTime::now();
  record.not_before = record.created_at;
  record.not_after = validity->not_after;
  record.certificate_pem = *certificate_pem;
  record.private_key_pem = *key_pem;
  GRELK_TRY_VOID(state.add_certificate(std::move(record)));
  intent.done();

  const std::string certificate_path = directory.file_path("cert.crt").string();
  const std::string key_path = directory.file_path("cert.key").string();
  const std::string chain_path = directory.file_path("chain.crt").string();
  print_line();
  print_line("Certificate issued successfully!");
  print_line("Serial:      " + serial);
  print_line("Certificate: " + escape_controls(certificate_path));
  print_line("Private Key: " + escape_controls(key_path));
  print_line("Chain:       " + escape_controls(chain_path));
  print_line();
  return {};
}

CommandResult cmd_cert(ShellState& state, const CommandArgs& args) {
  if (args.empty()) return unexpected(CommandError::missing_argument("subcommand (list, show, issue, revoke)"));
  const std::string& subcommand = args.front();
  if (subcommand == "issue") {
    CommandWords words(args, 1);
    if (words.flag({"--quick", "-q"})) return cert_issue_quick(state, words);
    // The wizard asks for everything: every option given is one it ignores.
    words.warn_unread("the cert issue wizard");
    return cert_issue_wizard(state);
  }
  if (subcommand == "revoke") return cert_revoke(state, args);
  if (subcommand == "list") return cert_list(state, args);
  if (subcommand == "show") return cert_show(state, args);
  if (subcommand == "export") return cert_export(state, args);
  return unexpected(CommandError::unknown_command("cert " + subcommand));
}

}  // namespace grelk::shell

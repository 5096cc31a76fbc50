#include "shell/commands/ca.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_layout.h"
#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/cert/name.h"
#include "core/cert/validity.h"
#include "core/encoding/hex.h"
#include "shell/commands/ca_chain.h"
#include "shell/commands/ca_listing.h"
#include "shell/commands/ca_material.h"
#include "shell/commands/ca_subordinate.h"
#include "shell/commands/command_options.h"
#include "shell/commands/name_input.h"
#include "shell/commands/output_files.h"
#include "shell/state/intent.h"
#include "shell/terminal/prompt.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;

constexpr std::string_view kDefaultCommonName = "GRELK Root CA";
constexpr std::string_view kDefaultOrganization = "GRELK PKI";
constexpr std::string_view kDefaultCountry = "US";
// The first CRL of a CA made in quick mode is valid one week.
constexpr std::uint64_t kFirstCrlHours = 168;

// keyUsage of every CA certificate: digitalSignature, keyCertSign, cRLSign.
constexpr std::uint16_t kCaKeyUsage =
    core::KeyUsage::kDigitalSignature | core::KeyUsage::kKeyCertSign | core::KeyUsage::kCrlSign;

// The signing side of a CA certificate made under a parent: the parent's key,
// its subject name as written in its certificate (the child's issuer, byte
// for byte, so every verifier matches the two) and its key identifier.
struct Parent {
  core::KeyPair key;
  core::RdnSequence subject;
  Bytes key_id;
  core::Certificate certificate;
};

// The certificate and key of a new CA, not yet recorded.
struct NewCa {
  core::Certificate certificate;
  std::string certificate_pem;
  SecretString private_key_pem;
  core::UtcDateTime expires_at;
};

struct CaSettings {
  CaType type = CaType::Root;
  core::DistinguishedName subject;
  AlgorithmId algorithm = AlgorithmId::EcdsaP256;
  std::uint32_t years = 20;
  std::optional<std::uint8_t> path_length;
  std::optional<std::string> parent_id;  // recorded as given
};

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<Parent, CommandError> load_parent(const StoredCa& parent) {
  if (!parent.certificate_pem) return unexpected(invalid_state("Parent CA has no certificate"));
  if (!parent.private_key_pem) return unexpected(invalid_state("Parent CA has no private key"));
  core::Certificate certificate = GRELK_TRY(read_issuing_certificate(*parent.certificate_pem));
  core::RdnSequence subject = GRELK_TRY(read_ca_subject(*parent.certificate_pem));
  auto key = core::KeyPair::from_pem(
      std::string_view(parent.private_key_pem->data(), parent.private_key_pem->size()), parent.algorithm);
  if (!key) return unexpected(invalid_state("Failed to load parent key: " + key.error().message()));
  auto public_key = key->public_key_der();
  if (!public_key) return unexpected(invalid_state("Failed to get parent public key: " + public_key.error().message()));
  // The parent certificate's own subjectKeyIdentifier is what verifiers match
  // the authority key identifier against; computed only when it has none.
  Bytes key_id = extract_ski_from_cert(*parent.certificate_pem)
                     .value_or(core::SubjectKeyIdentifier::from_public_key(*public_key).id);
  return Parent{std::move(key).value(), std::move(subject), std::move(key_id), std::move(certificate)};
}

// Builds and signs the CA certificate for `key`: self-signed, or signed by the parent.
Result<NewCa, CommandError> build_ca_certificate(const CaSettings& settings, const core::KeyPair& key,
                                                 const core::Validity& validity, const Parent* parent) {
  auto public_key = key.public_key_der();
  if (!public_key) return unexpected(core_failure(public_key.error()));
  const core::KeyPair& signing_key = parent ? parent->key : key;
  auto signing_public_key = signing_key.public_key_der();
  if (!signing_public_key) return unexpected(core_failure(signing_public_key.error()));
  // Named after the signing key: the first eight bytes of SHA-256 over its
  // SubjectPublicKeyInfo, which the first eight of its 20-byte identifier are.
  std::string issuance_id = issuance_ca_id(core::SubjectKeyIdentifier::from_public_key(*signing_public_key).id);

  auto builder = core::CertificateBuilder::create(settings.subject, *public_key, settings.algorithm);
  builder.validity(validity)
      .basic_constraints(true, settings.path_length)
      .key_usage(core::KeyUsage{kCaKeyUsage})
      .issuance_info(core::GrelkIssuanceInfo::create(std::move(issuance_id)));
  if (parent) builder.issuer_name(parent->subject).authority_key_identifier(parent->key_id);
  auto certificate = std::move(builder).build_and_sign(signing_key.algorithm());
  if (!certificate) return unexpected(core_failure(certificate.error()));
  auto pem = core::encode_certificate_pem(*certificate);
  if (!pem) return unexpected(core_failure(pem.error()));
  auto key_pem = key.private_key_pem();
  if (!key_pem) return unexpected(core_failure(key_pem.error()));
  return NewCa{std::move(certificate).value(), std::move(pem).value(), std::move(key_pem).value(),
               validity.not_after};
}

struct CaFiles {
  std::string id;
  std::string certificate_path;
  std::string key_path;
};

// Writes <id>/ca.crt and the owner-only <id>/ca.key into a directory made
// fresh for them (an id whose name is taken moves on to another), then
// records the CA, saving state.json. The marker names each id before its
// directory is made, and the directory's identity once it is: a failure, or
// a kill before the record is saved, has that directory (and no other)
// removed and the key in it wiped.
Result<CaFiles, CommandError> record_ca(ShellState& state, const CaSettings& settings, NewCa made) {
  std::string id = GRELK_TRY(new_ca_id(state.cas(), settings.type));
  Intent intent = GRELK_TRY(Intent::begin(state, IntentKind::CreateCa, {{"ca", id}}));
  const common::StateDirectory root = GRELK_TRY(open_state_directory(state.state_dir()));
  common::FreshDirectory directory =
      GRELK_TRY(make_record_directory(root, id, [&]() -> Result<std::string, CommandError> {
        std::string next = GRELK_TRY(new_ca_id(state.cas(), settings.type));
        GRELK_TRY_VOID(intent.add("ca", next));
        return next;
      }));
  id = directory.name();
  GRELK_TRY_VOID(intent.add_made(directory.identity()));
  GRELK_TRY_VOID(
      write_record_file(directory, common::kCaCertificateFile, made.certificate_pem, common::FileMode::Public));
  GRELK_TRY_VOID(write_record_file(directory, common::kCaKeyFile, made.private_key_pem, common::FileMode::Secret));
  if (auto finished = directory.finish(); !finished) return unexpected(file_error(std::move(finished).error()));

  StoredCa record;
  record.id = id;
  record.common_name = settings.subject.common_name;
  record.ca_type = settings.type;
  record.algorithm = settings.algorithm;
  record.created_at = core::UtcDateTime::now();
  record.expires_at = made.expires_at;
  record.parent_id = settings.parent_id;
  record.serial_counter = 0;
  record.certificate_pem = made.certificate_pem;
  record.private_key_pem = made.private_key_pem;
  GRELK_TRY_VOID(state.add_ca(std::move(record)));
  intent.done();
  return CaFiles{id, directory.file_path(common::kCaCertificateFile).string(),
                 directory.file_path(common::kCaKeyFile).string()};
}

// Builds and signs the certificate of the new key (by the parent when there
// is one), then records the CA and writes its files.
Result<CaFiles, CommandError> create_ca(ShellState& state, const CaSettings& settings, const core::KeyPair& key,
                                        const std::optional<StoredCa>& parent_record) {
  auto validity = core::Validity::years_from_now(settings.years);
  if (!validity) return unexpected(core_failure(validity.error()));
  std::optional<Parent> parent;
  if (parent_record) parent = GRELK_TRY(load_parent(*parent_record));
  NewCa made = GRELK_TRY(build_ca_certificate(settings, key, *validity, parent ? &*parent : nullptr));
  if (parent) {
    // Judged on the certificate as signed: whether it is self-issued is in its names.
    const auto room = GRELK_TRY(path_length_room(state, parent_record->id, parent->certificate, made.certificate));
    warn_if_outliving_issuer(validity->not_after, parent->certificate);
    warn_if_path_length_exceeds(settings.path_length, room, parent_record->id);
  }
  return record_ca(state, settings, std::move(made));
}

void print_created(const CaFiles& files, bool styled_heading) {
  print_line();
  if (styled_heading) {
    print_styled_line("CA created successfully!", kSuccessStyle);
    print_line();
  } else {
    print_line("CA created successfully!");
  }
  print_line("CA ID:       " + files.id);
  print_line("Certificate: " + escape_controls(files.certificate_path));
  print_line("Private Key: " + escape_controls(files.key_path));
}

// The CA type of --type; any other value gives a root, after a warning.
CaType quick_type(const std::optional<std::string>& word) {
  if (!word || *word == "root") return CaType::Root;
  if (*word == "software") return CaType::Software;
  if (*word == "intermediate" || *word == "issuing") return CaType::Intermediate;
  warn_unknown_value("--type", *word, "root");
  return CaType::Root;
}

// The key kind of --algorithm (or --algo); any other value gives ECDSA P-256,
// after a warning that names the option as written.
AlgorithmId quick_algorithm(const std::optional<GivenOption>& given) {
  if (!given) return AlgorithmId::EcdsaP256;
  const auto known = known_algorithm(given->value);
  if (!known) warn_unknown_value(given->name, given->value, core::state_text(AlgorithmId::EcdsaP256));
  return known.value_or(AlgorithmId::EcdsaP256);
}

CommandResult ca_init_quick(ShellState& state, CommandWords& words) {
  if (words.flag({"--tpm"})) {
    return unexpected(CommandError::invalid_argument("TPM key-store support is not available in this build"));
  }
  CaSettings settings;
  std::string common_name = words.value({"--cn"}).value_or(std::string(kDefaultCommonName));
  std::string organization = words.value({"--org"}).value_or(std::string(kDefaultOrganization));
  const auto type_word = words.value({"--type"});
  const auto algorithm_word = words.option({"--algorithm", "--algo"});
  settings.parent_id = words.value({"--parent"});
  // Read and ignored: the key store of these options is not part of this build.
  (void)words.value({"--tpm-device"});
  (void)words.value({"--tpm-blob-dir"});
  words.warn_unread("ca init in quick mode", "ca init");

  GRELK_TRY_VOID(check_name_option("--cn", common_name));
  GRELK_TRY_VOID(check_name_option("--org", organization));
  settings.type = quick_type(type_word);
  settings.algorithm = quick_algorithm(algorithm_word);

  print_line("Creating " + std::string(ca_type_name(settings.type)) + " CA: " + common_name + " (" + organization +
             ")");
  print_line("Algorithm: " + std::string(core::display_name(settings.algorithm)));
  settings.years = settings.type == CaType::Root ? 20 : 10;
  if (settings.type != CaType::Root) settings.path_length = 0;

  std::optional<StoredCa> parent_record;
  if (settings.parent_id) {
    print_line("Parent CA: " + escape_controls(*settings.parent_id));
    auto found = state.get_ca(*settings.parent_id);
    if (!found) return unexpected(CommandError::invalid_argument("Parent CA '" + *settings.parent_id + "' not found"));
    parent_record = (*found)->clone();
  }

  settings.subject = core::NameBuilder(common_name).organization(organization).build();
  auto key = core::KeyPair::generate(settings.algorithm);
  if (!key) return unexpected(core_failure(key.error()));
  CaFiles files = GRELK_TRY(create_ca(state, settings, *key, parent_record));

  // The first CRL, signed and recorded by the state store; its failure is
  // only reported, the CA stands.
  auto crl = state.generate_crl(files.id, kFirstCrlHours);
  print_created(files, false);
  if (crl) {
    print_line("Initial CRL: #" + std::to_string((*crl)->crl_number) + " (valid 7 days, " +
               std::to_string((*crl)->revoked_count) + " entries)");
  } else {
    print_line("Warning: Initial CRL generation failed: " + escape_controls(crl.error().message()));
  }
  print_line();
  return {};
}

CommandResult ca_init_wizard(ShellState& state) {
  print_title("CA Initialization Wizard");
  Prompter prompter;

  CaSettings settings;
  static constexpr std::array<CaType, 3> kTypes = {CaType::Root, CaType::Intermediate, CaType::Software};
  settings.type = kTypes[GRELK_TRY(dialog_answer(prompter.select("Select CA type", {"Root CA", "Intermediate CA", "Software CA"})))];

  std::optional<StoredCa> parent_record;
  if (settings.type == CaType::Intermediate) {
    std::vector<const StoredCa*> roots;
    for (const StoredCa* ca : state.list_cas()) {
      if (ca->ca_type == CaType::Root) roots.push_back(ca);
    }
    if (roots.empty()) {
      print_line();
      print_styled_line("Error: No root CAs available. Create a root CA first.", kRefusalStyle);
      return {};
    }
    std::vector<std::string> items;
    for (const StoredCa* ca : roots) items.push_back(ca->common_name + " (" + ca->id + ")");
    parent_record = roots[GRELK_TRY(dialog_answer(prompter.select("Select parent CA", items)))]->clone();
    settings.parent_id = parent_record->id;
  }

  std::string common_name = GRELK_TRY(dialog_answer(
      prompter.text("Common Name (CN)", std::string(kDefaultCommonName), name_answer_check("Common Name (CN)"))));
  std::string organization = GRELK_TRY(dialog_answer(
      prompter.text("Organization (O)", std::string(kDefaultOrganization), name_answer_check("Organization (O)"))));
  std::string country = GRELK_TRY(
      dialog_answer(prompter.text("Country (C)", std::string(kDefaultCountry), name_answer_check("Country (C)"))));
  static constexpr std::array<AlgorithmId, 4> kAlgorithms = {AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384,
                                                             AlgorithmId::Rsa2048, AlgorithmId::Rsa4096};
  settings.algorithm = kAlgorithms[GRELK_TRY(dialog_answer(prompter.select(
      "Select key algorithm", {"ECDSA P-256 (Recommended)", "ECDSA P-384", "RSA 2048", "RSA 4096"})))];
  settings.years = GRELK_TRY(dialog_answer(prompter.number("Validity period (years)", 20)));
  settings.path_length = settings.type == CaType::Root ? 1 : 0;

  print_line();
  print_styled_line("Summary:", kBoldStyle);
  print_line("  Type:         " + std::string(ca_type_name(settings.type)));
  print_line("  Common Name:  " + common_name);
  print_line("  Organization: " + organization);
  print_line("  Country:      " + country);
  print_line("  Algorithm:    " + std::string(core::display_name(settings.algorithm)));
  print_line("  Validity:     " + std::to_string(settings.years) + " years");
  if (settings.parent_id) print_line("  Parent CA:    " + escape_controls(*settings.parent_id));
  print_line();

  if (!GRELK_TRY(dialog_answer(prompter.confirm("Create this CA?", true)))) {
    print_line("Cancelled.");
    return {};
  }

  print_line();
  print_line("Generating " + std::string(core::display_name(settings.algorithm)) + " key pair...");
  auto key = core::KeyPair::generate(settings.algorithm);
  if (!key) return unexpected(core_failure(key.error()));

  print_line("Building CA certificate...");
  settings.subject = core::NameBuilder(common_name).organization(organization).country(country).build();
  // The intermediate is signed by the parent chosen above: a self-signed
  // certificate that merely named a parent would be no intermediate to any
  // relying party.
  CaFiles files = GRELK_TRY(create_ca(state, settings, *key, parent_record));

  print_created(files, true);
  print_line();
  return {};
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> random_uuid() {
  std::array<std::uint8_t, 16> uuid{};
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) return std::nullopt;
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

Result<std::string, CommandError> new_ca_id(const CaMap& existing, CaType type, const UuidSource& uuid) {
  for (;;) {
    auto bytes = uuid();
    if (!bytes) return unexpected(invalid_state("Random number generator failed"));
    // The canonical text's first eight characters are the first four bytes.
    std::string id = lower_case(ca_type_name(type)) + "-" + hex::encode(ByteView(bytes->data(), 4));
    if (!existing.contains(id)) return id;
  }
}

std::optional<AlgorithmId> known_algorithm(std::string_view word) {
  // Lower-casing in ASCII is enough: no other character lower-cases to a
  // letter of these words.
  std::string lower = lower_case(word);
  if (lower == "p256" || lower == "ec-p256" || lower == "ecdsa-p256") return AlgorithmId::EcdsaP256;
  if (lower == "p384" || lower == "ec-p384" || lower == "ecdsa-p384") return AlgorithmId::EcdsaP384;
  if (lower == "rsa2048" || lower == "rsa-2048") return AlgorithmId::Rsa2048;
  if (lower == "rsa4096" || lower == "rsa-4096") return AlgorithmId::Rsa4096;
  return std::nullopt;
}

CommandResult cmd_ca(ShellState& state, const CommandArgs& args) {
  if (args.empty()) return unexpected(CommandError::missing_argument("subcommand (list, show, init)"));
  const std::string& subcommand = args.front();
  if (subcommand == "init") {
    CommandWords words(args, 1);
    if (words.flag({"--quick", "-q"})) return ca_init_quick(state, words);
    // The wizard asks for everything: every option given is one it ignores.
    words.warn_unread("the ca init wizard");
    return ca_init_wizard(state);
  }
  if (subcommand == "list") return ca_list(state, args);
  if (subcommand == "show") return ca_show(state, args);
  if (subcommand == "sign-csr") return ca_sign_csr(state, args);
  if (subcommand == "generate-csr") return ca_generate_csr(args);
  if (subcommand == "import-signed") return ca_import_signed(state, args);
  if (subcommand == "cross-certify") return ca_cross_certify(state, args);
  return unexpected(CommandError::unknown_command("ca " + subcommand));
}

}  // namespace grelk::shell

#include "shell/commands/ca_subordinate.h"

#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/safe_files.h"
#include "common/text.h"
#include "core/algo/key_pair.h"
#include "core/ca/authority.h"
#include "core/ca/ceremony.h"
#include "core/cert/builder.h"
#include "core/cert/validity.h"
#include "core/encoding/pem.h"
#include "core/encoding/utf8.h"
#include "shell/commands/ca.h"
#include "shell/commands/ca_chain.h"
#include "shell/commands/ca_material.h"
#include "shell/commands/command_options.h"
#include "shell/commands/name_input.h"
#include "shell/commands/output_files.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;

constexpr std::uint64_t kMaxDays = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxPathLength = std::numeric_limits<std::uint8_t>::max();
constexpr std::string_view kDefaultAlgorithmWord = "ecdsa-p256";

// What the two issuing subcommands differ in.
struct IssueKind {
  std::string_view command;         // as the operator types it
  std::string_view usage;           // the MissingArgument text
  std::string_view input_missing;   // "... file not found: " before the path
  std::string_view input_marker;    // what makes a text file PEM
  std::string_view output_prefix;   // before the input's stem in the default output name
  std::uint32_t default_days;
  std::uint8_t default_path_length;
};

constexpr IssueKind kSignCsr = {"ca sign-csr", "ca sign-csr <ca-id> <csr-file.pem>", "CSR file not found: ",
                                kRequestMarker, "", 3650, 0};
constexpr IssueKind kCrossCertify = {"ca cross-certify", "ca cross-certify <ca-id> <foreign-cert.pem>",
                                     "Foreign CA certificate file not found: ", kCertificateMarker, "cross-cert-",
                                     1825, 2};

// ---------------------------------------------------------------------------
// Options

// A word of the option scan: the option name as typed and the word after it
// (none for a flag such as --no-path-limit).
struct Given {
  std::string name;
  std::optional<std::string> value;
};

// One option of a subcommand and what the scan gave it.
struct OptionSlot {
  std::vector<std::string_view> names;  // take the next word as value
  std::vector<std::string_view> flags;  // take no value, and replace a value as a later occurrence does
  // An option name that is the last word has no value to take: such an
  // option keeps what it had, the others become absent again.
  bool keeps_value_when_last = false;
  std::optional<Given> given;
  std::optional<std::size_t> decided_at;  // the occurrence that left `given` as it is
};

bool contains(const std::vector<std::string_view>& names, const std::string& word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Reads words[first...] left to right. A word that is exactly an option's
// name takes the next word as its value, whatever it looks like, and that
// word is not scanned; a later occurrence replaces an earlier one; any other
// word is ignored. The occurrences that did not decide an option's value
// are named by the CommandWords warning.
void scan_options(CommandWords& command_words, std::size_t first, std::initializer_list<OptionSlot*> slots) {
  for (const OptionSlot* slot : slots) {
    for (auto name : slot->names) command_words.know(name);
    for (auto name : slot->flags) command_words.know(name);
  }
  const CommandArgs& words = command_words.words();
  for (std::size_t i = first; i < words.size(); ++i) {
    for (OptionSlot* slot : slots) {
      if (contains(slot->flags, words[i])) {
        slot->given = Given{words[i], std::nullopt};
        slot->decided_at = i;
        break;
      }
      if (!contains(slot->names, words[i])) continue;
      if (i + 1 == words.size()) {
        if (!slot->keeps_value_when_last) {
          slot->given.reset();
          slot->decided_at = i;
        }
      } else {
        slot->given = Given{words[i], words[i + 1]};
        slot->decided_at = i;
        command_words.take(++i);
      }
      break;
    }
  }
  for (const OptionSlot* slot : slots) {
    if (slot->decided_at) command_words.count(slot->names, slot->flags, *slot->decided_at);
  }
}

std::optional<std::string> value_of(const OptionSlot& slot) { return slot.given ? slot.given->value : std::nullopt; }

struct IssueOptions {
  std::uint32_t days = 0;
  std::optional<std::string> output;
  std::optional<std::uint8_t> path_length;  // none: no path length constraint
};

// The options of sign-csr and cross-certify, after the two positional words.
// A value that is no number gives the default after a warning; a number
// beyond the option's range is refused.
Result<IssueOptions, CommandError> read_issue_options(const CommandArgs& args, const IssueKind& kind) {
  OptionSlot days{{"--days"}, {}, true, {}, {}};
  OptionSlot output{{"-o", "--output"}, {}, false, {}, {}};
  OptionSlot path_length{{"--path-length"}, {"--no-path-limit"}, true, {}, {}};
  CommandWords words(args, 3);
  scan_options(words, 3, {&days, &output, &path_length});
  words.warn_unread(kind.command);

  IssueOptions options;
  options.days = kind.default_days;
  if (days.given) {
    options.days = static_cast<std::uint32_t>(
        GRELK_TRY(number_option(days.given->name, *days.given->value, kind.default_days, kMaxDays)));
  }
  options.output = value_of(output);
  options.path_length = kind.default_path_length;
  if (path_length.given && !path_length.given->value) {
    options.path_length = std::nullopt;
  } else if (path_length.given) {
    options.path_length = static_cast<std::uint8_t>(GRELK_TRY(number_option(
        path_length.given->name, *path_length.given->value, kind.default_path_length, kMaxPathLength)));
  }
  return options;
}

std::string path_length_text(std::optional<std::uint8_t> path_length) {
  return path_length ? std::to_string(*path_length) : "unlimited";
}

// ---------------------------------------------------------------------------
// Input files

Result<Bytes, CommandError> read_der_or_pem(const std::string& path, std::string_view marker,
                                            std::string_view pem_failure) {
  auto content = common::read_input_file(path);
  if (!content) return unexpected(CommandError::io(content.error()));
  return der_or_pem(*content, marker, pem_failure);
}

// A failure of the engine of kind `kind`, which is about the input's bytes,
// with the file named after the kind as the read errors name it: "Invalid
// CSR in sub.csr: ..."; any other failure as it is.
std::string naming_file(const core::Error& error, core::ErrorKind kind, std::string_view path) {
  std::string message = error.message();
  if (error.kind() != kind || !message.ends_with(": " + error.text())) return message;
  message.resize(message.size() - error.text().size() - 2);
  return message + " in " + std::string(path) + ": " + error.text();
}

// ---------------------------------------------------------------------------
// The signing CA

struct SigningCa {
  std::string id;  // resolved, also when the CA was named by an alias
  core::CertificateAuthority authority;
};

Result<SigningCa, CommandError> load_signing_ca(const ShellState& state, const std::string& word) {
  const StoredCa ca = GRELK_TRY(state.get_ca(word))->clone();
  core::Signer signer = GRELK_TRY(load_ca_signer(ca));
  if (!ca.certificate_pem) return unexpected(CommandError::invalid_argument("CA '" + word + "' has no certificate"));
  pem::ParseResult parsed = pem::parse_first(*ca.certificate_pem);
  if (parsed.error.empty() && parsed.blocks.empty()) parsed.error = "no PEM block found";
  if (!parsed.error.empty()) {
    return unexpected(CommandError::invalid_argument("Invalid CA certificate PEM: " + parsed.error));
  }
  const core::CaKind kind = ca.ca_type == CaType::Root ? core::CaKind::Root : core::CaKind::Intermediate;
  auto authority = core::CertificateAuthority::load_with_signer(kind, std::move(parsed.blocks.front().der),
                                                                std::move(signer), ca.serial_counter);
  if (!authority) return unexpected(CommandError::invalid_argument("Failed to load CA: " + authority.error().message()));
  return SigningCa{ca.id, std::move(authority).value()};
}

// ---------------------------------------------------------------------------
// Output names

// The final component of a path with the part from its last "." removed; a
// name whose only "." is its first character stays whole. A path without a
// final name ("/", "..") gives the empty text. Bytes that are not UTF-8
// become replacement characters.
std::string stem_of(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name == "." || name == "..") name = {};
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return common::to_utf8_lossy(name);
}

// Lower case by the Unicode simple case mapping (through the C.UTF-8
// locale; ASCII alone where it is missing). Bytes that are not UTF-8 stay.
std::string lower_cased(std::string_view text) {
  static const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Sequence sequence = utf8::sequence_at(text, i);
    if (!sequence.valid()) {
      out.append(text.substr(i, sequence.length));
      i += sequence.length;
      continue;
    }
    char32_t c = utf8::next_code_point(text, i);
    if (c < 0x80) {
      c = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    } else if (utf8_locale != static_cast<locale_t>(nullptr)) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale));
    }
    utf8::append(out, c);
  }
  return out;
}

// "My Sub CA" gives "my-sub-ca.csr", in the working directory: "/" and NUL
// become "_" so that the name stays one file name.
std::string default_request_path(std::string_view common_name) {
  std::string name;
  for (char c : common_name) name += c == ' ' ? '-' : (c == '/' || c == '\0') ? '_' : c;
  return lower_cased(name) + ".csr";
}

// The request path without a final ".csr", then ".key".
std::string key_path_for(std::string_view request_path) {
  if (request_path.ends_with(".csr")) request_path.remove_suffix(4);
  return std::string(request_path) + ".key";
}

// ---------------------------------------------------------------------------
// sign-csr and cross-certify

// The reading, loading, signing and writing both issuing subcommands share.
// `issue` calls the engine on the loaded CA; `record` keeps what must be kept
// of the CA before the certificate is written.
template <typename Issue, typename Record>
Result<std::pair<core::IssuedCertificate, IssueOptions>, CommandError> issue_ca_certificate(
    ShellState& state, const CommandArgs& args, const IssueKind& kind, Issue issue, Record record) {
  if (args.size() < 3) return unexpected(CommandError::missing_argument(std::string(kind.usage)));
  const std::string& ca_word = args[1];
  const std::string& input_path = args[2];
  IssueOptions options = GRELK_TRY(read_issue_options(args, kind));

  struct stat metadata{};
  if (::stat(input_path.c_str(), &metadata) != 0) return unexpected(CommandError::invalid_argument(std::string(kind.input_missing) + input_path));
  Bytes input = GRELK_TRY(read_der_or_pem(input_path, kind.input_marker, "Invalid PEM in " + input_path + ": "));
  SigningCa ca = GRELK_TRY(load_signing_ca(state, ca_word));

  auto validity = core::Validity::days_from_now(options.days);
  if (!validity) {
    return unexpected(CommandError::invalid_argument("--days " + std::to_string(options.days) + ": " +
                                                     validity.error().message()));
  }
  core::IssuedCertificate issued = GRELK_TRY(issue(ca.authority, input, input_path, *validity, options.path_length));
  // Judged on the certificate as signed, before anything is kept or written:
  // whether it is self-issued is in the names it carries.
  const std::optional<std::uint64_t> room =
      GRELK_TRY(path_length_room(state, ca.id, ca.authority.certificate(), issued.certificate));
  // Issued as asked: the operator may renew the issuer before then.
  warn_if_outliving_issuer(issued.validity.not_after, ca.authority.certificate());
  warn_if_path_length_exceeds(options.path_length, room, ca.id);
  GRELK_TRY_VOID(record(ca));

  if (!options.output) options.output = std::string(kind.output_prefix) + stem_of(input_path) + ".crt";
  if (auto written = write_public_file(*options.output, issued.certificate_pem); !written) {
    return unexpected(CommandError::io(written.error()));
  }
  return std::pair{std::move(issued), std::move(options)};
}

void print_issued(std::string_view heading, const core::IssuedCertificate& issued, const IssueOptions& options) {
  print_line();
  print_styled_line(heading, kSuccessStyle);
  print_line();
  print_line("  Serial:      " + issued.serial_hex);
  print_line("  Subject:     " + escape_controls(issued.subject_cn));
  print_line("  Issuer:      " + escape_controls(issued.issuer_cn));
  print_line("  Expires:     " + display_date(issued.validity.not_after));
  print_line("  Path Length: " + path_length_text(options.path_length));
  print_line("  Output:      " + escape_controls(*options.output));
  print_line();
}

// ---------------------------------------------------------------------------
// import-signed

// The kinds a subordinate key file may hold, tried in this order.
constexpr AlgorithmId kImportKinds[] = {AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384, AlgorithmId::Rsa2048,
                                        AlgorithmId::Rsa4096};

// The key file's text, as read.
Result<SecretString, CommandError> read_key_text(const std::string& path) {
  auto content = common::read_input_file(path);
  if (!content) return unexpected(CommandError::io(content.error()));
  SecretString text(as_text(*content));
  OPENSSL_cleanse(content->data(), content->size());
  if (!utf8::is_valid(text)) {
    return unexpected(CommandError::io(IoError::other("Failed to read " + path + ": stream did not contain valid UTF-8")));
  }
  return text;
}

// ---------------------------------------------------------------------------
// The CA flag of a certificate from outside

enum class CaFlag {
  Ca,
  NotCa,
  Absent,      // no basicConstraints extension: a version 1 certificate, or an end entity
  Unreadable,  // more than one, or one that does not decode
};

CaFlag ca_flag(const core::Certificate& certificate) {
  int critical = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> constraints(
      static_cast<BASIC_CONSTRAINTS*>(
          X509_get_ext_d2i(const_cast<X509*>(certificate.native()), NID_basic_constraints, &critical, nullptr)),
      BASIC_CONSTRAINTS_free);
  if (!constraints) return critical == -1 ? CaFlag::Absent : CaFlag::Unreadable;
  return constraints->ca ? CaFlag::Ca : CaFlag::NotCa;
}

constexpr std::string_view kNotCaFalse = "is not a CA certificate (basicConstraints cA is false)";

// What the foreign certificate says of itself that the cross-certificate
// signed for it does not: the operator decides whether to publish it.
void warn_of_foreign_ca(const core::ForeignCa& foreign, std::optional<std::uint8_t> path_length,
                        std::string_view path) {
  const std::string file(path);
  if (foreign.version < 3) {
    print_warning_line("Warning: the certificate in " + file + " is a version " + std::to_string(foreign.version) +
                       " root without basicConstraints; it is cross-certified as a CA");
  }
  // No limit of ours is longer than any of theirs.
  if (foreign.path_length && (!path_length || *path_length > *foreign.path_length)) {
    const std::string ours = path_length ? "path length " + std::to_string(*path_length) : "any path length";
    print_warning_line("Warning: the cross-certificate allows " + ours + ", the certificate in " + file + " allows " +
                       std::to_string(*foreign.path_length));
  }
  if (foreign.name_constraints) {
    print_warning_line("Warning: the certificate in " + file +
                       " carries nameConstraints that the cross-certificate does not");
  }
}

// A certificate that would become a CA of this shell must be able to be
// one: a relying party refuses everything an end-entity or expired
// certificate signs. One not yet valid is taken: its CA cannot issue until then.
Result<void, CommandError> check_importable(const core::Certificate& certificate) {
  auto refuse = [](const std::string& why) {
    return unexpected(CommandError::invalid_argument("Failed to import signed certificate: " + why));
  };
  X509* x509 = const_cast<X509*>(certificate.native());
  switch (ca_flag(certificate)) {
    case CaFlag::Ca:
      break;
    case CaFlag::NotCa:
      return refuse("the certificate " + std::string(kNotCaFalse));
    case CaFlag::Absent:
    case CaFlag::Unreadable:
      return refuse("the certificate is not a CA certificate (no basicConstraints extension)");
  }
  // UINT32_MAX when there is no keyUsage extension: every use allowed.
  if ((X509_get_key_usage(x509) & KU_KEY_CERT_SIGN) == 0) {
    return refuse("the certificate's keyUsage does not allow signing certificates (no keyCertSign)");
  }
  if (certificate.not_after().seconds < core::UtcDateTime::now().seconds) {
    return refuse("the certificate expired on " + display_date_time(certificate.not_after()));
  }
  return {};
}

// One key is one CA: a second record of a key would keep CRL numbers and
// revocations of its own, and two CRLs of one issuer would then disagree on
// what is revoked. A state that already holds such twins still loads.
Result<void, CommandError> check_key_not_held(const ShellState& state, const core::Certificate& certificate) {
  for (const auto& [id, ca] : state.cas()) {
    if (!ca.certificate_pem) continue;
    auto held = core::parse_certificate_pem(*ca.certificate_pem);
    if (held && std::ranges::equal(held->public_key_info_der(), certificate.public_key_info_der())) {
      return unexpected(CommandError::invalid_argument(
          "Failed to import signed certificate: the state already holds this key as CA '" + id +
          "'; a CA renewed with its key is not imported again (make a new key with `ca generate-csr`)"));
    }
  }
  return {};
}

// "imported-" and the UTC time to the second; "-2", "-3", ... after it when
// an import of the same second took it.
std::string imported_id(const CaMap& cas, const core::UtcDateTime& now) {
  const core::CivilDateTime c = now.civil();
  char text[32];
  std::snprintf(text, sizeof text, "imported-%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  std::string id = text;
  for (int n = 2; cas.contains(id); ++n) id = std::string(text) + "-" + std::to_string(n);
  return id;
}

// The subject in its RFC 4514 text form, for a certificate without a common name.
std::string subject_text(const core::Certificate& certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate.native()), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size > 0 ? size : 0));
}

}  // namespace

CommandResult ca_sign_csr(ShellState& state, const CommandArgs& args) {
  auto sign = [](core::CertificateAuthority& ca, ByteView request, std::string_view path, const core::Validity& validity,
                 std::optional<std::uint8_t> path_length) -> Result<core::IssuedCertificate, CommandError> {
    auto issued = ca.sign_subordinate_csr(request, validity, path_length);
    if (!issued) {
      return unexpected(CommandError::invalid_argument(
          "Failed to sign CSR: " + naming_file(issued.error(), core::ErrorKind::InvalidCsr, path)));
    }
    return std::move(issued).value();
  };
  // The raised issue counter goes with the loaded CA: nothing is recorded.
  auto record = [](const SigningCa&) -> Result<void, CommandError> { return {}; };
  auto [issued, options] = GRELK_TRY(issue_ca_certificate(state, args, kSignCsr, sign, record));
  print_issued("Subordinate CA certificate signed!", issued, options);
  print_line("Import this certificate on the subordinate CA to complete the chain.");
  print_line();
  return {};
}

CommandResult ca_cross_certify(ShellState& state, const CommandArgs& args) {
  struct Told {
    core::ForeignCa foreign;
    std::optional<std::uint8_t> path_length;  // the cross-certificate's
    std::string path;
  };
  std::optional<Told> told;
  auto cross = [&told](core::CertificateAuthority& ca, ByteView foreign, std::string_view path,
                       const core::Validity& validity,
                       std::optional<std::uint8_t> path_length) -> Result<core::IssuedCertificate, CommandError> {
    auto crossed = ca.cross_certify(foreign, validity, path_length);
    if (!crossed && crossed.error().kind() == core::ErrorKind::PolicyViolation) {
      // Why the certificate may not become a CA, worded to follow its name.
      return unexpected(CommandError::invalid_argument("Failed to cross-certify: the certificate in " +
                                                       std::string(path) + " " + crossed.error().text()));
    }
    if (!crossed) {
      return unexpected(CommandError::invalid_argument(
          "Failed to cross-certify: " + naming_file(crossed.error(), core::ErrorKind::Decoding, path)));
    }
    told = Told{crossed->foreign, path_length, std::string(path)};
    return std::move(crossed->issued);
  };
  // Told with the other warnings about the certificate as signed; saved
  // before the certificate is written: a counter raised for nothing is
  // harmless, one lowered under an issued certificate is not.
  auto record = [&state, &told](const SigningCa& ca) -> Result<void, CommandError> {
    if (told) warn_of_foreign_ca(told->foreign, told->path_length, told->path);
    GRELK_TRY_VOID(state.update_serial_counter(ca.id, ca.authority.serial_counter()));
    return {};
  };
  auto [issued, options] = GRELK_TRY(issue_ca_certificate(state, args, kCrossCertify, cross, record));
  print_issued("Cross-certificate issued!", issued, options);
  print_line("This cross-certificate creates a trust bridge:");
  print_line("  Relying parties that trust '" + escape_controls(issued.issuer_cn) + "' can now validate");
  print_line("  certificates issued under '" + escape_controls(issued.subject_cn) + "'.");
  print_line();
  return {};
}

CommandResult ca_generate_csr(const CommandArgs& args) {
  OptionSlot common_name{{"--cn"}, {}, false, {}, {}};
  OptionSlot organization{{"--org"}, {}, false, {}, {}};
  OptionSlot algorithm_word{{"--algorithm", "--algo"}, {}, true, {}, {}};
  OptionSlot output{{"-o", "--output"}, {}, false, {}, {}};
  CommandWords words(args, 1);
  scan_options(words, 1, {&common_name, &organization, &algorithm_word, &output});
  words.warn_unread("ca generate-csr");
  const std::optional<std::string> cn = value_of(common_name);
  if (!cn) return unexpected(CommandError::missing_argument("--cn <common-name> required"));
  GRELK_TRY_VOID(check_name_option("--cn", cn));
  GRELK_TRY_VOID(check_name_option("--org", value_of(organization)));

  AlgorithmId algorithm = AlgorithmId::EcdsaP256;
  if (algorithm_word.given) {
    const std::string& word = *algorithm_word.given->value;
    auto known = known_algorithm(word);
    if (!known) warn_unknown_value(algorithm_word.given->name, word, kDefaultAlgorithmWord);
    algorithm = known.value_or(AlgorithmId::EcdsaP256);
  }
  const std::string request_path = value_of(output).value_or(default_request_path(*cn));
  const std::string key_path = key_path_for(request_path);
  // The key of a request already sent to the parent may exist nowhere else:
  // it is never replaced, and this is known before a key is made.
  std::error_code error;
  const auto existing = std::filesystem::symlink_status(key_path, error).type();
  // "none": it could not be looked at; writing it will tell why.
  if (existing != std::filesystem::file_type::not_found && existing != std::filesystem::file_type::none) {
    return unexpected(CommandError::invalid_argument(
        "Key file " + key_path + " already exists; it may hold the key of a request already sent. "
        "Move it away or choose another --output"));
  }

  core::NameBuilder subject(*cn);
  if (auto org = value_of(organization)) subject.organization(*org);
  core::CaSettings settings;
  settings.subject = subject.build();
  settings.kind = core::CaKind::Intermediate;
  settings.algorithm = algorithm;
  auto pending = core::CaCeremony::generate_subordinate_csr(std::move(settings));
  if (!pending) return unexpected(CommandError::invalid_argument("Failed to generate CSR: " + pending.error().message()));

  // The key first: a request on its way to the parent without its key
  // would be a certificate nobody can use. Created new, owner-only from its
  // first byte; whatever appeared at its path meanwhile is not replaced.
  if (auto written = common::create_new_file(key_path, as_bytes(std::string_view(pending->private_key_pem)),
                                             common::FileMode::Secret);
      !written) {
    return unexpected(written_file_error(key_path, common::FileMode::Secret, std::move(written).error()));
  }
  if (auto written = write_public_file(request_path, pending->csr_pem); !written) {
    // No request left this process: the key just made belongs to nothing.
    std::filesystem::remove(key_path, error);
    return unexpected(CommandError::io(written.error()));
  }

  print_line();
  print_styled_line("CSR generated successfully!", kSuccessStyle);
  print_line();
  const std::string request_shown = escape_controls(request_path);
  const std::string key_shown = escape_controls(key_path);
  print_line("  CSR file:     " + request_shown);
  print_line("  Key file:     " + key_shown + " (keep secure!)");
  print_line("  Algorithm:    " + std::string(core::display_name(algorithm)));
  print_line("  Subject CN:   " + *cn);
  print_line();
  print_line("Submit the CSR to your parent CA for signing:");
  print_line("  Windows AD CS: certreq -submit -attrib \"CertificateTemplate:SubCA\" " + request_shown);
  print_line("  OpenSSL:       openssl ca -in " + request_shown + " -out signed.crt");
  print_line();
  print_line("After receiving the signed certificate, import it with:");
  print_line("  ca import-signed --csr-key " + key_shown + " --cert <signed.crt>");
  print_line();
  return {};
}

Result<Bytes, CommandError> der_or_pem(ByteView content, std::string_view marker, std::string_view pem_failure) {
  const std::string_view text = as_text(content);
  if (!utf8::is_valid(text) || text.find(marker) == std::string_view::npos) return Bytes(content.begin(), content.end());
  pem::ParseResult parsed = pem::parse_first(text);
  if (parsed.error.empty() && parsed.blocks.empty()) parsed.error = "no PEM block found";
  if (!parsed.error.empty()) return unexpected(CommandError::invalid_argument(std::string(pem_failure) + parsed.error));
  return std::move(parsed.blocks.front().der);
}

Result<core::InitializedCa, CommandError> import_signed_material(const SecretString& key_text,
                                                                 ByteView certificate_file, const ImportPaths& paths) {
  const Bytes certificate_der = GRELK_TRY(der_or_pem(
      certificate_file, kCertificateMarker, "Invalid certificate PEM in " + std::string(paths.certificate) + ": "));

  std::optional<core::KeyPair> key;
  std::string last_failure;
  for (AlgorithmId kind : kImportKinds) {
    auto loaded = core::KeyPair::from_pem(key_text, kind);
    if (loaded) {
      key = std::move(loaded).value();
      break;
    }
    last_failure = loaded.error().message();
  }
  if (!key) {
    return unexpected(CommandError::invalid_argument(
        "Failed to load private key from " + std::string(paths.key) +
        " (tried ECDSA P-256/P-384, RSA 2048/4096): " + last_failure));
  }
  auto key_der = key->private_key_der();
  if (!key_der) return unexpected(CommandError::invalid_argument("Failed to export key DER: " + key_der.error().message()));

  core::SubordinateCsr pending;
  pending.private_key_pem = key_text;
  pending.private_key_der = std::move(key_der).value();
  pending.subject = core::NameBuilder("imported").build();
  pending.algorithm = key->algorithm_id();
  auto imported = core::CaCeremony::import_signed_certificate(std::move(pending), certificate_der);
  if (!imported) {
    return unexpected(
        CommandError::invalid_argument("Failed to import signed certificate: " +
                                       naming_file(imported.error(), core::ErrorKind::Decoding, paths.certificate)));
  }
  GRELK_TRY_VOID(check_importable(imported->ca.certificate()));
  return std::move(imported).value();
}

CommandResult ca_import_signed(ShellState& state, const CommandArgs& args) {
  OptionSlot key_option{{"--csr-key", "--key"}, {}, false, {}, {}};
  OptionSlot certificate_option{{"--cert"}, {}, false, {}, {}};
  CommandWords words(args, 1);
  scan_options(words, 1, {&key_option, &certificate_option});
  words.warn_unread("ca import-signed");
  const std::optional<std::string> key_path = value_of(key_option);
  const std::optional<std::string> certificate_path = value_of(certificate_option);
  if (!key_path) return unexpected(CommandError::missing_argument("--csr-key <key-file> required"));
  if (!certificate_path) return unexpected(CommandError::missing_argument("--cert <signed-cert-file> required"));

  SecretString key_text = GRELK_TRY(read_key_text(*key_path));
  auto certificate_file = common::read_input_file(*certificate_path);
  if (!certificate_file) return unexpected(CommandError::io(certificate_file.error()));
  core::InitializedCa imported =
      GRELK_TRY(import_signed_material(key_text, *certificate_file, {*key_path, *certificate_path}));
  const core::Certificate& certificate = imported.ca.certificate();
  GRELK_TRY_VOID(check_key_not_held(state, certificate));
  GRELK_TRY_VOID(check_path_length_room(state, certificate));

  const core::UtcDateTime now = core::UtcDateTime::now();
  StoredCa record;
  record.id = imported_id(state.cas(), now);
  record.common_name = extract_cn_from_cert_der(imported.certificate_der).value_or(subject_text(certificate));
  record.ca_type = CaType::Intermediate;
  record.algorithm = imported.ca.algorithm();
  record.created_at = now;
  record.expires_at = certificate.not_after();
  record.serial_counter = 0;
  record.certificate_pem = imported.certificate_pem;
  record.private_key_pem = std::move(key_text);
  const std::string id = record.id;
  GRELK_TRY_VOID(state.add_ca(std::move(record)));

  print_line();
  print_styled_line("Subordinate CA imported successfully!", kSuccessStyle);
  print_line();
  print_line("  CA ID: " + id);
  print_line("  Certificate imported and CA is ready for operation.");
  print_line();
  print_line("Next steps:");
  print_line("  db sync        — Sync CA state to database");
  print_line("  cert issue     — Issue certificates under this CA");
  print_line();
  return {};
}

}  // namespace grelk::shell

#include "shell/state/crl.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/safe_files.h"
#include "common/state_entries.h"
#include "common/state_names.h"
#include "core/algo/key_pair.h"
#include "core/ca/authority.h"
#include "core/cert/builder.h"
#include "core/cert/name.h"
#include "core/crl/builder.h"
#include "core/crl/crl.h"
#include "core/crl/reason.h"
#include "core/encoding/hex.h"
#include "core/encoding/pem.h"
#include "core/io_error.h"
#include "core/log.h"
#include "shell/state/intent.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "grelk_shell::state";
// An imported CRL without nextUpdate is recorded as due in a week.
constexpr std::int64_t kImportedLifetimeSeconds = 7 * 24 * 3600;
// 9999-12-31T23:59:59Z: no CRL time can be written after it.
constexpr std::int64_t kLastWritableSecond = 253'402'300'799;

// How much of a stored certificate's DER is decoded to read its serial:
// both SEQUENCE headers, the version and a serial of 20 bytes, the most a
// CA may give (RFC 5280 4.1.2.2), with room to spare.
constexpr std::size_t kSerialPrefixBytes = 48;

// The serial number in a stored certificate's PEM text. Only the serial is
// read, by our own DER reader, and only the Base64 of the DER's first bytes
// is decoded: a CRL may list a hundred thousand certificates, and a full
// parse of each (its public key included) would take most of the
// generation's time. The whole block is still checked as a full decode would
// check it (framing, Base64 alphabet, padding and length, the outer
// SEQUENCE's length against the DER's size), so a damaged certificate falls
// back to the shell serial as before.
Result<ByteView, core::Error> stored_serial(std::string_view certificate_pem, pem::BlockReader& reader) {
  const auto prefix = reader.first_prefix(certificate_pem, "CERTIFICATE", kSerialPrefixBytes);
  if (!prefix) return unexpected(core::Error::decoding("no CERTIFICATE PEM block"));
  auto serial = core::certificate_serial(prefix->der, prefix->size);
  if (!serial && prefix->der.size() < prefix->size) {
    // A longer serial, or damage: the whole DER tells which, and why.
    const auto der = reader.first(certificate_pem, "CERTIFICATE");
    if (!der) return unexpected(core::Error::decoding("no CERTIFICATE PEM block"));
    serial = core::certificate_serial(*der);
  }
  const ByteView bytes = GRELK_TRY(std::move(serial));
  if (!core::crl::is_serial_number(bytes)) {
    return unexpected(core::Error::decoding("serial number " + hex::encode(bytes) + " is not positive"));
  }
  return bytes;
}

// The serial number of one revoked record's CRL entry: the certificate's
// own when the record holds it; without one, the shell serial's bytes.
std::optional<Bytes> entry_serial(const StoredCertificate& record, pem::BlockReader& reader) {
  if (record.certificate_pem) {
    auto serial = stored_serial(*record.certificate_pem, reader);
    if (serial) return Bytes(serial->begin(), serial->end());
    log::warn(kOrigin, "Certificate " + record.serial + ": stored certificate does not parse (" +
                           serial.error().message() + "); its CRL entry carries the shell serial");
  } else {
    log::warn(kOrigin, "Certificate " + record.serial +
                           " has no stored certificate; its CRL entry carries the shell serial");
  }
  Bytes serial = crl_serial_from_text(record.serial);
  if (!core::crl::is_serial_number(serial)) {
    log::warn(kOrigin, "Certificate " + record.serial + " left out of the CRL: its shell serial is no serial number");
    return std::nullopt;
  }
  return serial;
}

std::vector<core::crl::CrlEntry> revoked_entries(const ShellState& state, std::string_view ca_id) {
  const std::vector<const StoredCertificate*> records = state.list_certificates(ca_id);
  std::vector<core::crl::CrlEntry> entries;
  entries.reserve(static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [](const StoredCertificate* record) { return record->revoked; })));
  pem::BlockReader reader;
  for (const StoredCertificate* record : records) {
    if (!record->revoked) continue;
    auto serial = entry_serial(*record, reader);
    if (!serial) continue;
    core::crl::CrlEntry entry;
    entry.serial = std::move(*serial);
    entry.revocation_date = record->revoked_at.value_or(core::UtcDateTime::now());
    if (record->revocation_reason) entry.reason = core::crl::reason_code(*record->revocation_reason);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The number after the CA's latest CRL; 1 for its first.
Result<std::uint64_t, StateError> next_crl_number(std::optional<std::uint64_t> latest, const std::string& ca_id) {
  if (!latest) return 1;
  if (*latest == std::numeric_limits<std::uint64_t>::max()) {
    return unexpected(StateError::invalid("CRL numbers of CA " + ca_id + " are exhausted"));
  }
  return *latest + 1;
}

StateError generation_failed(const core::Error& error) {
  return StateError::invalid("CRL generation failed: " + error.message());
}

// The issuer side of the CRL. With the CA certificate: its subject bytes
// and the authority key identifier the CA engine gives what the CA issues,
// so relying parties match the CRL to the certificate. Without one: a name
// of the common name alone, and the key identifier derived from the key.
Result<void, StateError> set_issuer(core::crl::CrlBuilder& builder, const StoredCa& ca, const core::KeyPair& key) {
  if (!ca.certificate_pem) {
    core::DistinguishedName name;
    name.common_name = ca.common_name;
    auto der = name.to_der();
    if (!der) return unexpected(generation_failed(der.error()));
    builder.issuer = std::move(der).value();
    return {};
  }
  auto certificate = core::parse_certificate_pem(*ca.certificate_pem);
  if (!certificate) return unexpected(generation_failed(certificate.error()));
  auto pkcs8 = key.private_key_der();
  if (!pkcs8) return unexpected(generation_failed(pkcs8.error()));
  auto authority = core::CertificateAuthority::load(certificate->der(), std::move(pkcs8).value(), key.algorithm_id());
  if (!authority) return unexpected(generation_failed(authority.error()));
  const ByteView subject = authority->certificate().subject_der();
  builder.issuer.assign(subject.begin(), subject.end());
  builder.authority_key_id = authority->authority_key_identifier();
  return {};
}

// crls/ or crls/<ca-id> planted by another user refuses the CRL before
// anything is stored: its numbered copy would go to them.
Result<void, StateError> check_crl_directory(const fs::path& state_dir, const std::string& ca_id) {
  auto checked = [&]() -> Result<void, common::Error> {
    const common::StateDirectory root = GRELK_TRY(common::StateDirectory::open(state_dir));
    if (!GRELK_TRY(root.examine(common::kCrlsEntry))) return {};
    auto crls = root.enter(common::kCrlsEntry);
    if (!crls) {
      // Not a directory: the copy is not written, and the log says why.
      const auto& cause = crls.error().cause();
      if (cause && (cause->code() == ENOTDIR || cause->code() == ENOENT)) return {};
      return unexpected(crls.error());
    }
    GRELK_TRY_VOID(crls->examine(ca_id));
    return {};
  }();
  if (!checked) return unexpected(state_entry_error(checked.error()));
  return {};
}

// The operating system's reason of a failure, or the refusal.
std::string reason(const common::Error& error) {
  return error.cause() ? error.cause()->message() : error.text();
}

}  // namespace

std::string crl_copy_name(std::uint64_t number) { return "crl-" + std::to_string(number) + ".der"; }

Result<void, StateError> write_crl_copy(const fs::path& state_dir, const std::string& ca_id, std::uint64_t number,
                                        ByteView der) {
  auto directory = [&]() -> Result<common::StateDirectory, common::Error> {
    GRELK_TRY_VOID(common::check_entry_name("CA id", ca_id));
    const common::StateDirectory root = GRELK_TRY(common::StateDirectory::open(state_dir));
    const common::StateDirectory crls = GRELK_TRY(root.make(common::kCrlsEntry));
    return crls.make(ca_id);
  }();
  if (!directory) {
    log::warn(kOrigin, "Could not create CRL directory: " + reason(directory.error()));
    return unexpected(StateError::invalid("Could not create " + (state_dir / common::kCrlsEntry / ca_id).string() +
                                          ": " + reason(directory.error())));
  }
  // Written beside and renamed into place: a link planted under that name
  // is refused, never followed.
  if (auto written = common::replace_file_at(*directory, crl_copy_name(number), der, common::FileMode::Public);
      !written) {
    log::warn(kOrigin, "Could not save CRL DER: " + reason(written.error()));
    return unexpected(StateError::invalid("Could not write " + (directory->path() / crl_copy_name(number)).string() +
                                          ": " + reason(written.error())));
  }
  return {};
}

namespace {

// A CRL from the text's first PEM block; the core's decoding complaint is
// the state's.
Result<core::crl::Crl, StateError> read_crl(std::string_view text) {
  auto crl = core::crl::Crl::from_pem(text);
  if (!crl) return unexpected(StateError::invalid(crl.error().text()));
  return std::move(crl).value();
}

// The CRL must come from this CA: issued under its certificate's subject and
// signed by its certificate's key. A CA without its certificate has nothing
// to check a CRL against, and an unchecked CRL could list anything.
Result<void, StateError> check_issued_by(const core::crl::Crl& crl, const StoredCa& ca) {
  if (!ca.certificate_pem) {
    return unexpected(StateError::invalid("CA " + ca.id + " has no certificate to verify the CRL with"));
  }
  auto certificate = core::parse_certificate_pem(*ca.certificate_pem);
  if (!certificate) {
    return unexpected(StateError::invalid("Certificate of CA " + ca.id + " does not parse: " +
                                          certificate.error().message()));
  }
  if (auto issued = crl.check_issued_by(*certificate); !issued) {
    return unexpected(StateError::invalid(issued.error().text() + " of CA " + ca.id));
  }
  return {};
}

// The record is saved before its numbered copy is written (through a
// temporary file beside it): a kill in between leaves the next shell to
// write the copy and remove the temporary file.
Result<Intent, StateError> crl_intent(ShellState& state, const std::string& ca_id, std::uint64_t number) {
  return Intent::begin(state, IntentKind::WriteCrl, {{"ca", ca_id}, {"number", std::to_string(number)}});
}

}  // namespace

Bytes crl_serial_from_text(std::string_view serial) {
  if (serial.size() % 2 == 0) {
    if (auto decoded = hex::decode(serial)) return std::move(*decoded);
  }
  return Bytes(serial.begin(), serial.end());
}

const StoredCrl* latest_crl(const ShellState& state, std::string_view ca_id) {
  const StoredCrl* latest = nullptr;
  for (const auto& [word, crl] : state.crls()) {
    // Records kept under an alias (by earlier versions) count for the CA
    // the alias names.
    bool of_ca = word == ca_id;
    if (!of_ca && !state.cas().contains(word)) {
      auto named = state.get_ca(word);
      of_ca = named && (*named)->id == ca_id;
    }
    if (of_ca && (!latest || crl.crl_number > latest->crl_number)) latest = &crl;
  }
  return latest;
}

std::optional<std::uint64_t> latest_crl_number(const ShellState& state, std::string_view ca_id) {
  const StoredCrl* latest = latest_crl(state, ca_id);
  if (!latest) return std::nullopt;
  return latest->crl_number;
}

const StoredCrl* find_crl(const ShellState& state, std::string_view ca_word) {
  if (auto ca = state.get_ca(ca_word)) {
    if (auto it = state.crls().find((*ca)->id); it != state.crls().end()) return &it->second;
  }
  if (auto it = state.crls().find(ca_word); it != state.crls().end()) return &it->second;
  return nullptr;
}

Result<const StoredCrl*, StateError> ShellState::generate_crl(std::string_view ca_id_or_alias, std::uint64_t hours) {
  const StoredCa ca = GRELK_TRY(get_ca(ca_id_or_alias))->clone();
  GRELK_TRY_VOID(check_crl_directory(state_dir_, ca.id));

  if (!ca.private_key_pem) {
    if (!ca.tpm_key_id) {
      return unexpected(StateError::invalid("CA has no key material (no TPM key ID and no private key PEM)"));
    }
    return unexpected(StateError::invalid("CA '" + ca.id + "' has no key material — cannot sign CRL"));
  }
  auto key = core::KeyPair::from_pem(*ca.private_key_pem, ca.algorithm);
  if (!key) return unexpected(StateError::invalid("Failed to load CA signing key: " + key.error().message()));

  core::crl::CrlBuilder builder;
  GRELK_TRY_VOID(set_issuer(builder, ca, *key));
  builder.entries = revoked_entries(*this, ca.id);
  builder.crl_number = GRELK_TRY(next_crl_number(latest_crl_number(*this, ca.id), ca.id));

  builder.this_update = core::UtcDateTime::now();
  // From the same reading: a lifetime of N hours is N hours in the CRL, and
  // none is none, whatever second a later reading would fall in.
  core::UtcDateTime next_update = builder.this_update;
  if (hours > static_cast<std::uint64_t>(kLastWritableSecond - next_update.seconds) / 3600) {
    return unexpected(StateError::invalid("CRL next update is out of range: " + std::to_string(hours) + " hours"));
  }
  next_update.seconds += static_cast<std::int64_t>(hours) * 3600;
  builder.next_update = next_update;

  if (auto valid = builder.validate(); !valid) return unexpected(generation_failed(valid.error()));
  auto der = builder.sign(key->algorithm());
  if (!der) return unexpected(generation_failed(der.error()));

  StoredCrl record;
  record.ca_id = ca.id;
  record.crl_number = builder.crl_number;
  record.this_update = builder.this_update;
  record.next_update = next_update;
  record.revoked_count = builder.entries.size();
  record.crl_pem = core::crl::crl_pem(*der);
  Intent intent = GRELK_TRY(crl_intent(*this, ca.id, builder.crl_number));
  GRELK_TRY_VOID(store_crl(ca.id, std::move(record)));
  // Only a CRL the saved state accounts for gets its numbered file: after a
  // failed save the number could be handed out again.
  // Without its copy the change is not finished: the marker stays for the
  // next command that changes the state, which writes the copy.
  if (write_crl_copy(state_dir_, ca.id, builder.crl_number, *der)) intent.done();
  return &data_.crls.at(ca.id);
}

Result<const StoredCrl*, StateError> ShellState::import_crl(std::string_view ca_id_or_alias, std::string crl_text) {
  const StoredCa ca = GRELK_TRY(get_ca(ca_id_or_alias))->clone();
  GRELK_TRY_VOID(check_crl_directory(state_dir_, ca.id));
  if (crl_text.find("BEGIN X509 CRL") == std::string::npos || crl_text.find("END X509 CRL") == std::string::npos) {
    return unexpected(StateError::invalid("Not a valid PEM-encoded CRL (missing BEGIN/END X509 CRL markers)"));
  }
  const core::crl::Crl imported = GRELK_TRY(read_crl(crl_text));
  GRELK_TRY_VOID(check_issued_by(imported, ca));

  // A CRL numbered at or below the latest one would overwrite the numbered
  // copy of a CRL already out and make the next generated CRL reuse a number.
  const std::optional<std::uint64_t> latest = latest_crl_number(*this, ca.id);
  std::uint64_t number = 0;
  if (!imported.number()) {
    number = GRELK_TRY(next_crl_number(latest, ca.id));
  } else if (latest && *imported.number() <= *latest) {
    return unexpected(StateError::invalid("CRL number " + std::to_string(*imported.number()) +
                                          " is not above the latest CRL number " + std::to_string(*latest) +
                                          " of CA " + ca.id));
  } else {
    number = *imported.number();
  }

  StoredCrl record;
  record.ca_id = ca.id;
  record.crl_number = number;
  record.this_update = imported.this_update();
  record.next_update = imported.next_update().value_or(
      core::UtcDateTime{core::UtcDateTime::now().seconds + kImportedLifetimeSeconds, 0});
  record.revoked_count = imported.entry_count();
  // The verified block alone: text around it (notes, a certificate, junk)
  // would be exported and published with it.
  record.crl_pem = imported.pem();
  Intent intent = GRELK_TRY(crl_intent(*this, ca.id, number));
  GRELK_TRY_VOID(store_crl(ca.id, std::move(record)));
  if (write_crl_copy(state_dir_, ca.id, number, imported.der())) intent.done();
  return &data_.crls.at(ca.id);
}

}  // namespace grelk::shell

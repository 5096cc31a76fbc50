// Writes the seed corpus of every fuzz target: small valid files made by the
// project's own writers, as the tests make them.
//   fuzz_seeds <directory>     writes <directory>/<target>/<seed>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ceremony/format.h"
#include "common/archive_reader.h"
#include "common/archive_writer.h"
#include "common/backup.h"
#include "common/encryption.h"
#include "common/manifest.h"
#include "core/audit/audit_logger.h"
#include "core/ca/authority.h"
#include "core/cert/builder.h"
#include "core/cert/csr.h"
#include "core/cert/pkcs12.h"
#include "core/crl/builder.h"
#include "core/der/writer.h"
#include "core/ossl.h"
#include "core/encoding/pem.h"
#include "db/wire.h"
#include "fuzz/rows_format.h"
#include "fuzz/support.h"
#include "shell/state/intent.h"
#include "shell/state/state_json.h"

using namespace grelk;
namespace fs = std::filesystem;

namespace {

fs::path g_out;

template <typename T, typename E>
T must(Result<T, E> result, std::string_view what) {
  if (!result) fuzz::fail(std::string(what) + ": " + result.error().message());
  return std::move(result).value();
}

template <typename E>
void must(Result<void, E> result, std::string_view what) {
  if (!result) fuzz::fail(std::string(what) + ": " + result.error().message());
}

void write_seed(std::string_view target, std::string_view name, ByteView bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fuzz::fail("cannot write a seed");
}
void write_seed(std::string_view target, std::string_view name, std::string_view text) {
  write_seed(target, name, as_bytes(text));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/grelk-fuzz-seeds-XXXXXX";
    if (::mkdtemp(name) == nullptr) fuzz::fail("no temporary directory");
    path = name;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// ---- certificates, requests, CRLs ------------------------------------------

Bytes request_der() {
  const core::KeyPair& key = fuzz::subject_key();
  const Bytes subject = must(core::NameBuilder("Grelk Fuzz Sub").organization("Grelk").build().to_der(), "subject");
  const Bytes info = der::sequence({der::integer(0), subject, must(key.public_key_der(), "SPKI"), Bytes{0xa0, 0x00}});
  const Bytes signature = must(key.sign(info), "request signature");
  return der::sequence({info, must(core::signature_algorithm_identifier(key.algorithm_id()), "algorithm").to_der(),
                        der::bit_string(signature)});
}

// A version 1 root, as roots were made before extensions: no version field,
// signed with its own key.
Bytes version_1_root() {
  const core::KeyPair& key = fuzz::subject_key();
  const Bytes name = must(core::NameBuilder("Grelk Fuzz Version 1 Root").build().to_der(), "name");
  const Bytes algorithm = must(core::signature_algorithm_identifier(key.algorithm_id()), "algorithm").to_der();
  const Bytes validity = der::sequence({der::tlv(der::tag::kUtcTime, as_bytes("250101000000Z")),
                                        der::tlv(der::tag::kUtcTime, as_bytes("491231235959Z"))});
  const Bytes tbs =
      der::sequence({der::integer(1), algorithm, name, validity, name, must(key.public_key_der(), "SPKI")});
  return der::sequence({tbs, algorithm, der::bit_string(must(key.sign(tbs), "version 1 signature"))});
}

core::IssuedCertificate subordinate_certificate() {
  core::CertificateAuthority ca = fuzz::load_ca();
  return must(ca.sign_subordinate_csr(request_der(), must(core::Validity::days_from_now(365), "validity"), 0),
              "subordinate");
}

core::Certificate admin_certificate() {
  core::CertificatePolicies policies;
  policies.policies.push_back({"1.3.6.1.4.1.32473.1.20.3", {}});
  policies.policy_oids.push_back("1.3.6.1.4.1.32473.1.20.3");
  const core::CertificateAuthority ca = fuzz::load_ca();
  auto builder = core::CertificateBuilder::create(core::NameBuilder("ops-admin").build(),
                                                  must(fuzz::subject_key().public_key_der(), "SPKI"),
                                                  core::AlgorithmId::EcdsaP256)
                     .issuer_name(must(fuzz::ca_certificate().subject(), "CA subject"))
                     .authority_key_identifier(ca.authority_key_identifier())
                     .basic_constraints(false, std::nullopt)
                     .key_usage(core::KeyUsage{core::KeyUsage::kDigitalSignature})
                     .certificate_policies(policies);
  return must(std::move(builder).build_and_sign_with_signer(ca.signer()), "admin certificate");
}

Bytes crl_der() {
  core::crl::CrlBuilder builder;
  builder.issuer = Bytes(fuzz::ca_certificate().subject_der().begin(), fuzz::ca_certificate().subject_der().end());
  builder.crl_number = 7;
  builder.this_update = core::UtcDateTime::now();
  builder.next_update = core::UtcDateTime{builder.this_update.seconds + 7 * 86400, 0};
  builder.entries.push_back({Bytes{0x01, 0x23}, builder.this_update, core::crl::ReasonCode::KeyCompromise,
                             std::nullopt, std::nullopt});
  builder.entries.push_back({Bytes{0x45}, builder.this_update, std::nullopt, std::nullopt, std::nullopt});
  return must(builder.sign(fuzz::ca_key().algorithm()), "CRL");
}

// The same credential as OpenSSL's one-call writer makes it with a single
// iteration of each key derivation: the fuzzer runs through the file's
// structure many times faster than through 10,000 rounds of PBKDF2.
Bytes quick_pkcs12(ByteView key_der, const core::Certificate& certificate) {
  const unsigned char* key_in = key_der.data();
  ossl::Pkey key(d2i_AutoPrivateKey(nullptr, &key_in, static_cast<long>(key_der.size())));
  const unsigned char* certificate_in = certificate.der().data();
  ossl::X509Cert x509(d2i_X509(nullptr, &certificate_in, static_cast<long>(certificate.der().size())));
  if (!key || !x509) fuzz::fail("PKCS#12 inputs");
  ossl::Pkcs12 pkcs12(PKCS12_create("fuzz-password", "ops-admin", key.get(), x509.get(), nullptr, NID_aes_256_cbc,
                                    NID_aes_256_cbc, 1, 1, 0));
  unsigned char* out = nullptr;
  const int length = pkcs12 ? i2d_PKCS12(pkcs12.get(), &out) : -1;
  if (length <= 0) fuzz::fail("PKCS#12: " + ossl::last_error());
  Bytes bytes(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

void certificate_seeds() {
  const Bytes request = request_der();
  const std::string request_pem = pem::encode("CERTIFICATE REQUEST", request, pem::LineStyle::kCertificate);
  write_seed("certificate_request", "request.der", request);
  write_seed("certificate_request", "request.pem", request_pem);

  const core::IssuedCertificate sub = subordinate_certificate();
  write_seed("import_signed", "signed.pem", sub.certificate_pem);
  write_seed("import_signed", "signed.der", sub.certificate_der);

  const core::Certificate& root = fuzz::ca_certificate();
  const std::string root_pem = pem::encode("CERTIFICATE", root.der(), pem::LineStyle::kCertificate);
  write_seed("cross_certify", "foreign.pem", root_pem);
  write_seed("cross_certify", "foreign.der", root.der());
  write_seed("cross_certify", "sub.pem", sub.certificate_pem);
  write_seed("cross_certify", "version-1.der", version_1_root());

  const Bytes crl = crl_der();
  const std::string crl_pem = core::crl::crl_pem(crl);
  write_seed("crl_import", "root.crl", crl_pem);

  write_seed("pem", "certificate.pem", root_pem);
  write_seed("pem", "crl.pem", crl_pem);
  write_seed("pem", "request.pem", request_pem);
  write_seed("pem", "chain.pem", sub.certificate_pem + "\r\nsome text between\n" + root_pem);

  write_seed("der", "certificate.der", root.der());
  write_seed("der", "crl.der", crl);
  write_seed("der", "request.der", request);
  write_seed("der", "name.der", root.subject_der());
  write_seed("der", "spki.der", root.public_key_info_der());

  const core::Certificate admin = admin_certificate();
  const SecretBytes key = must(fuzz::subject_key().private_key_der(), "key DER");
  const core::Certificate chain[] = {root};
  write_seed("admin_pkcs12", "admin.pfx",
             must(core::encode_pkcs12(key.view(), admin, chain, "ops-admin", "fuzz-password"), "PKCS#12"));
  write_seed("admin_pkcs12", "quick.pfx", quick_pkcs12(key.view(), admin));
}

// ---- state.json and audit.log ----------------------------------------------

std::string state_json_text() {
  const core::UtcDateTime now{1700000000, 0};
  shell::PersistedState state;
  shell::StoredCa ca;
  ca.id = "root";
  ca.common_name = "Grelk Fuzz Root";
  ca.ca_type = shell::CaType::Root;
  ca.algorithm = core::AlgorithmId::EcdsaP256;
  ca.created_at = now;
  ca.expires_at = core::UtcDateTime{now.seconds + 86400 * 3650, 0};
  ca.serial_counter = 2;
  ca.certificate_pem = pem::encode("CERTIFICATE", fuzz::ca_certificate().der(), pem::LineStyle::kCertificate);
  ca.private_key_pem = must(fuzz::ca_key().private_key_pem(), "key PEM");
  shell::StoredCa sub = ca;
  sub.id = "issuing";
  sub.ca_type = shell::CaType::Intermediate;
  sub.parent_id = "root";
  sub.private_key_pem.reset();
  sub.tpm_key_id = "key-1";
  state.cas.emplace(ca.id, ca);
  state.cas.emplace(sub.id, sub);

  shell::StoredCertificate certificate;
  certificate.serial = "001";
  certificate.subject_cn = "host.example";
  certificate.subject_dn = "CN=host.example";
  certificate.issuer_id = "root";
  certificate.algorithm = core::AlgorithmId::Ed25519;
  certificate.profile = "server";
  certificate.not_before = now;
  certificate.not_after = core::UtcDateTime{now.seconds + 86400, 500000000};
  certificate.created_at = now;
  certificate.revoked = true;
  certificate.revoked_at = now;
  certificate.revocation_reason = "keyCompromise";
  certificate.certificate_pem = ca.certificate_pem;
  state.certificates.emplace("root-001", certificate);

  shell::StoredCrl crl;
  crl.ca_id = "root";
  crl.crl_number = 1;
  crl.this_update = now;
  crl.next_update = core::UtcDateTime{now.seconds + 86400, 0};
  crl.revoked_count = 1;
  crl.crl_pem = core::crl::crl_pem(crl_der());
  state.crls.emplace("root", crl);
  return must(shell::render_state_json(state), "state.json");
}

void state_seeds() {
  const std::string state = state_json_text();
  const std::string empty = R"({"cas":{},"certificates":{},"crls":{}})";
  // An edited state whose CA ids and serial name entries outside the state
  // directory: the reader refuses it.
  std::string outside = state;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"root\"", "\"../outside\""},
                                 {"\"root-001\"", "\"/abs\""}}) {
    for (std::size_t at = outside.find(from); at != std::string::npos; at = outside.find(from, at + to.size())) {
      outside.replace(at, from.size(), to);
    }
  }
  for (std::string_view target : {"state_json", "state_json_dom"}) {
    write_seed(target, "state.json", state);
    write_seed(target, "empty.json", empty);
    write_seed(target, "outside_names.json", outside);
  }

  using shell::IntentKind;
  const std::string issue = shell::render_intent(
      {IntentKind::IssueCertificate, {{"ca", "root-3f9a1c2e"}, {"serial", "004"}, {"serial", "005"}}});
  write_seed("intent_marker", "issue.intent", issue);
  write_seed("intent_marker", "torn.intent", issue.substr(0, issue.size() - 3));
  write_seed("intent_marker", "revoke.intent",
             shell::render_intent({IntentKind::RevokeCertificate,
                                   {{"serial", "002"}, {"reason", "keyCompromise"}, {"admin_cn", "ops@example.com"},
                                    {"admin_serial", "0a1b"}, {"admin_level", "Super Admin"},
                                    {"admin_expires", "2027-03-01T12:00:00+00:00"}, {"audit_size", "812"}}}));
  write_seed("intent_marker", "crl.intent",
             shell::render_intent({IntentKind::WriteCrl, {{"ca", "root-3f9a1c2e"}, {"number", "2"}}}));
  write_seed("intent_marker", "replace.intent",
             shell::render_intent({IntentKind::ReplaceFiles, {{"in", "certs"}, {"in", "001"}}}));
}

std::string audit_log_text(const fs::path& dir) {
  const fs::path path = dir / "audit.log";
  const core::AuditLogger logger = must(core::AuditLogger::open(path), "audit log");
  (void)must(logger.log(core::AuditAction::Kind::CaCreated, "operator", "root", R"({"algorithm":"ecdsa-p256"})"),
             "entry");
  (void)must(logger.log(core::AuditAction::Kind::CertificateRevoked, "ops-admin (Admin)", "001",
                        R"({"reason":"keyCompromise","n":[1,2.5,-3,true,null]})"),
             "entry");
  (void)must(logger.log(core::AuditAction::custom("rotate \"keys\""), "op", std::nullopt, R"({"b":{"y":1}})"),
             "entry");
  const Bytes bytes = read_file(path);
  return std::string(as_text(bytes));
}

// ---- backups ----------------------------------------------------------------

// One raw tar header block in the GNU form (or POSIX with `posix`), its
// name field written byte for byte: crafted names a writer would refuse.
Bytes raw_header(std::string_view name, char type, std::size_t size, bool posix = false) {
  Bytes h(512, 0);
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 100)),
            h.begin());
  std::snprintf(reinterpret_cast<char*>(&h[100]), 8, "%07o", type == '5' ? 040755 : 0100644);
  std::snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011zo", size);
  std::snprintf(reinterpret_cast<char*>(&h[136]), 12, "%011o", 0);
  h[156] = static_cast<std::uint8_t>(type);
  std::copy_n(posix ? "ustar\0" "00" : "ustar  ", 8, h.begin() + 257);
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (auto b : h) sum += b;
  std::snprintf(reinterpret_cast<char*>(&h[148]), 8, "%07o", sum);
  return h;
}

// A member: its header, then its content padded to whole blocks.
void raw_member(Bytes& tar, std::string_view name, char type, std::string_view content, bool posix = false) {
  const Bytes h = raw_header(name, type, content.size(), posix);
  tar.insert(tar.end(), h.begin(), h.end());
  tar.insert(tar.end(), content.begin(), content.end());
  tar.resize((tar.size() + 511) / 512 * 512, 0);
}

void archive_seed(std::string_view name, Bytes tar) {
  tar.resize(tar.size() + 1024, 0);
  auto gzip = must(common::GzipWriter::create(), "gzip");
  must(gzip.write(tar), "gzip");
  write_seed("backup_archive", name, must(gzip.finish(), "gzip").view());
}

// Data archives an attacker writes: names holding a NUL (in a pax path, a
// GNU long name and a header's name field) and members whose kind differs
// from what the shell keeps at their place.
void crafted_archive_seeds() {
  using namespace std::string_literals;
  using namespace std::string_view_literals;
  {
    Bytes tar;
    // "<length> path=<value>\n", the length counting the whole record.
    const std::string body = " path="s + std::string("state.json\0x/../../x"sv) + "\n";
    const std::string record = std::to_string(body.size() + 2) + body;
    raw_member(tar, "PaxHeaders/state.json", 'x', record, true);
    raw_member(tar, "state.json", '0', "{}", true);
    archive_seed("nul_in_pax_path.tar.gz", tar);
  }
  {
    Bytes tar;
    raw_member(tar, "././@LongLink", 'L', "root/ca.key\0x\0\0"sv);
    raw_member(tar, "root/ca.key", '0', "attacker key");
    archive_seed("nul_in_long_name.tar.gz", tar);
  }
  {
    Bytes tar;
    raw_member(tar, "state.lock\0garbage"sv, '0', "");
    archive_seed("nul_in_name_field.tar.gz", tar);
  }
  {
    Bytes tar;
    raw_member(tar, "state.json/", '5', "");
    raw_member(tar, "audit.log/x", '0', "below a file of the shell");
    raw_member(tar, "certs", '0', "a file where a directory goes");
    archive_seed("shell_kinds.tar.gz", tar);
  }
}


void backup_seeds() {
  TempDir temp;
  const fs::path source = temp.path / "state";
  fs::create_directories(source / "crls");
  std::ofstream(source / "state.json") << state_json_text();
  std::ofstream(source / "crls" / "root.crl") << core::crl::crl_pem(crl_der());
  const std::string audit = audit_log_text(source);
  write_seed("audit_log", "audit.log", audit);
  write_seed("audit_log", "torn.log", audit + audit.substr(0, audit.size() / 3 / 2 * 2));

  const fs::path backup = must(
      common::create_backup(source, temp.path, common::BackupType::Full, false, std::nullopt), "backup");
  const Bytes archive = read_file(backup);
  write_seed("backup_archive", "backup.tar.gz", archive);

  // The backup's members: its manifest and the data archive inside it.
  auto reader = must(common::TarGzReader::open(archive), "backup reader");
  common::TarMember member;
  while (must(reader.next(member), "member")) {
    const SecretBytes content = must(reader.read_data(), "member data");
    if (member.path == "manifest.json") {
      write_seed("backup_manifest", "manifest.json", content.view());
      // Unknown keys are skipped, so a deep value may sit anywhere: one just
      // past the reader's nesting limit, where it must refuse, not recurse.
      std::string text(as_text(content.view()));
      const std::string deep = "\"deep\": " + std::string(40, '[') + std::string(40, ']') + ", ";
      text.insert(text.find('{') + 1, deep);
      write_seed("backup_manifest", "nested.json", text);
    }
    if (member.path == "data.tar.gz") write_seed("backup_archive", "data.tar.gz", content.view());
  }

  auto writer = must(common::TarGzWriter::create(), "archive");
  must(writer.append_file("ca/", 040755, {}), "directory");
  must(writer.append_file("ca/key.pem", 0100600, as_bytes(std::string_view("not a key\n"))), "file");
  write_seed("backup_archive", "small.tar.gz", must(writer.finish(), "archive").view());
  // The forms other tools write: pax records (a long path, fractional
  // times) from Python, GNU long-name records from tar.
  const fs::path long_dir = source / std::string(120, 'd');
  fs::create_directories(long_dir);
  std::ofstream(long_dir / "cert.key") << "not a key\n";
  const fs::path pax = temp.path / "pax.tar.gz";
  const fs::path gnu = temp.path / "gnu.tar.gz";
  const std::string tools = "/usr/bin/python3 -c 'import sys, tarfile; t = tarfile.open(sys.argv[1], \"w:gz\", "
                            "format=tarfile.PAX_FORMAT); t.add(sys.argv[2], arcname=\".\"); t.close()' '" +
                            pax.string() + "' '" + long_dir.string() + "' && tar --format=gnu -czf '" +
                            gnu.string() + "' -C '" + source.string() + "' " + long_dir.filename().string();
  if (std::system(tools.c_str()) != 0) fuzz::fail("python3 or tar could not write the archive seeds");
  write_seed("backup_archive", "pax.tar.gz", read_file(pax));
  write_seed("backup_archive", "gnu.tar.gz", read_file(gnu));

  crafted_archive_seeds();

  const std::string plain = "archive bytes";
  write_seed("encrypted_container", "current.enc",
             must(common::encrypt_data(as_bytes(std::string_view(plain)), "fuzz passphrase"), "container"));
  Bytes legacy(common::kLegacyContainerMagic.begin(), common::kLegacyContainerMagic.end());
  legacy.resize(legacy.size() + 12 + 16 + plain.size(), 0x5a);
  write_seed("encrypted_container", "legacy.enc", legacy);
}

// ---- ceremony ---------------------------------------------------------------

void ceremony_seeds() {
  ceremony::CeremonyFile file;
  file.header.version = 1;
  file.header.ceremony_id = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  file.header.created_at = core::UtcDateTime{1700000000, 0};
  file.header.signer_key_id.fill(0x11);
  file.header.encryption_key_id = ceremony::KeyId{};
  file.header.encryption_key_id->fill(0x22);
  file.header.required_approvals = 2;
  file.header.ceremony_type = ceremony::CeremonyType::RootCaInit;
  file.encrypted_payload = Bytes(40, 0xa5);
  file.payload_nonce.fill(0x33);
  file.signature = Bytes(64, 0x44);
  ceremony::Approval approval;
  approval.approver = "alice";
  approval.key_id.fill(0x55);
  approval.role = "custodian";
  approval.approved_at = core::UtcDateTime{1700000100, 0};
  approval.signature = Bytes(64, 0x66);
  approval.comment = "ok";
  file.approvals.push_back(approval);
  write_seed("ceremony_file", "ceremony.bin", must(file.to_bytes(), "ceremony"));
  file.approvals.clear();
  file.header.encryption_key_id.reset();
  file.header.ceremony_type = ceremony::CeremonyType::Custom;
  write_seed("ceremony_file", "plain.bin", must(file.to_bytes(), "ceremony"));
}

// ---- database ---------------------------------------------------------------

Bytes int_cell(std::int64_t value, bool wide) {
  Bytes out;
  if (wide) {
    db::wire::put_int64(out, value);
  } else {
    db::wire::put_int32(out, static_cast<std::int32_t>(value));
  }
  return out;
}

Bytes text_cell(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes time_cell() { return int_cell(db::wire::to_postgres_micros(core::UtcDateTime{1700000000, 0}).value(), true); }

Bytes text_array_cell(std::initializer_list<std::string_view> texts) {
  Bytes out;
  db::wire::put_int32(out, 1);
  db::wire::put_int32(out, 0);
  db::wire::put_int32(out, static_cast<std::int32_t>(db::wire::kText));
  db::wire::put_int32(out, static_cast<std::int32_t>(texts.size()));
  db::wire::put_int32(out, 1);
  for (std::string_view text : texts) {
    db::wire::put_int32(out, static_cast<std::int32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

void database_seeds() {
  using db::wire::kBool, db::wire::kBytea, db::wire::kInt8, db::wire::kInt4, db::wire::kText,
      db::wire::kTimestamptz, db::wire::kJsonb, db::wire::kTextArray;
  fuzz::rows::ResultSet ca;
  ca.columns = {{"ca_id", kText},         {"ca_type", kText},       {"common_name", kText},
                {"certificate_der", kBytea}, {"algorithm", kText},  {"serial_counter", kInt8},
                {"parent_ca_id", kText},  {"not_after", kTimestamptz}, {"created_at", kTimestamptz}};
  ca.rows.push_back({text_cell("root"), text_cell("root"), text_cell("Grelk Root"), fuzz::ca_certificate().der(),
                     text_cell("ecdsa-p256"), int_cell(3, true), std::nullopt, time_cell(), time_cell()});
  write_seed("database_rows", "ca.rows", fuzz::rows::encode(ca));

  fuzz::rows::ResultSet revocation;
  revocation.columns = {{"serial", kText},          {"reason", kText},  {"revoked_at", kTimestamptz},
                        {"revoked_by", kText},      {"comment", kText}, {"issuer_id", kText},
                        {"revoked", kBool}};
  revocation.rows.push_back({text_cell("01ab"), text_cell("key_compromise"), time_cell(), text_cell("admin"),
                             std::nullopt, text_cell("root"), Bytes{1}});
  write_seed("database_rows", "revocation.rows", fuzz::rows::encode(revocation));

  fuzz::rows::ResultSet audit;
  audit.columns = {{"id", kInt8},           {"request_id", kText},          {"operation_name", kText},
                   {"operation_details", kJsonb}, {"initiated_by", kText}, {"approvers", kTextArray},
                   {"completed_at", kTimestamptz}, {"result", kText},      {"previous_hash", kText},
                   {"entry_hash", kText}};
  Bytes details{1};
  const std::string_view json = R"({"ca":"root"})";
  details.insert(details.end(), json.begin(), json.end());
  audit.rows.push_back({int_cell(1, true), text_cell("req-1"), text_cell("revoke"), details, text_cell("alice"),
                        text_array_cell({"bob", "carol"}), time_cell(), text_cell("approved"), text_cell("0"),
                        text_cell("ab12")});
  write_seed("database_rows", "audit.rows", fuzz::rows::encode(audit));

  fuzz::rows::ResultSet recovery;
  recovery.columns = {{"recovery_level", kInt4}, {"shares_used", db::wire::kInt4Array}};
  Bytes shares;
  for (std::int32_t v : {1, 0, static_cast<std::int32_t>(kInt4), 2, 1, 4, 3, 4, 5}) db::wire::put_int32(shares, v);
  recovery.rows.push_back({int_cell(2, false), shares});
  write_seed("database_rows", "recovery.rows", fuzz::rows::encode(recovery));
}

void text_seeds() {
  const std::pair<const char*, const char*> urls[] = {
      {"plain.url", "postgres://grelk:s3cret@db.example:5432/grelk?sslmode=require"},
      {"param.url", "postgresql://db.example/grelk?user=grelk&password=s3cret&connect_timeout=5"},
      {"at.url", "postgres://user%40corp:p%40ss@[::1]:5433/db"},
  };
  for (const auto& [name, url] : urls) write_seed("database_url", name, std::string_view(url));

  const std::string_view hash = "$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHRzb21lc2FsdA$RdescudvJCsgt3ub+b+dWRWJTmaaJObG";
  write_seed("password_hash", "argon2id.phc", hash);
  write_seed("password_hash", "no-version.phc", std::string_view("$argon2i$m=4096,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g"));
  write_seed("auth_json", "auth.json",
             "{\n  \"password_hash\": \"" + std::string(hash) + "\",\n  \"db_key_salt\": \"c2FsdA\"\n}\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <directory>\n");
    return 2;
  }
  g_out = argv[1];
  certificate_seeds();
  state_seeds();
  backup_seeds();
  ceremony_seeds();
  database_seeds();
  text_seeds();
  return 0;
}

// test-labels: unit interop
#include "shell/state/crl.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crl/builder.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/pem.h"
#include "core/log.h"
#include "core/ossl.h"
#include "testing/ca_fixtures.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;
using core::AlgorithmId;
using grelk::testing::from_hex;
using grelk::testing::read_bytes;
using grelk::testing::run_openssl;
using grelk::testing::TempDir;
using grelk::testing::test_key;
using grelk::testing::to_hex;

// A CA of the state: its record and its certificate.
struct TestCa {
  StoredCa record;
  core::Certificate certificate;
};

TestCa make_ca(const std::string& id, const std::string& common_name, AlgorithmId kind = AlgorithmId::EcdsaP256,
               CaType type = CaType::Root, std::optional<Bytes> subject_key_identifier = std::nullopt) {
  auto builder = core::ca_test::ca_builder(kind, common_name);
  if (subject_key_identifier) builder.subject_key_identifier(*subject_key_identifier);
  core::Certificate certificate = core::ca_test::sign_ca(std::move(builder), kind);
  StoredCa ca;
  ca.id = id;
  ca.common_name = common_name;
  ca.ca_type = type;
  ca.algorithm = kind;
  ca.created_at = certificate.not_before();
  ca.expires_at = certificate.not_after();
  ca.certificate_pem = core::encode_certificate_pem(certificate).value();
  ca.private_key_pem = test_key(kind).private_key_pem().value();
  return {std::move(ca), std::move(certificate)};
}

StoredCertificate make_record(const std::string& serial, const std::string& issuer_id, bool revoked,
                              std::optional<std::string> reason = std::nullopt) {
  StoredCertificate record;
  record.serial = serial;
  record.subject_cn = "host-" + serial;
  record.subject_dn = "CN=" + record.subject_cn;
  record.issuer_id = issuer_id;
  record.profile = "tls-server";
  record.not_before = {1'700'000'000, 0};
  record.not_after = {4'000'000'000, 0};
  record.created_at = {1'700'000'000, 0};
  record.revoked = revoked;
  if (revoked) record.revoked_at = core::UtcDateTime{1'750'000'000, 0};
  record.revocation_reason = std::move(reason);
  return record;
}

// A record of a certificate the CA really issued.
StoredCertificate issued_record(const TestCa& ca, const std::string& serial, bool revoked,
                                std::optional<std::string> reason = std::nullopt) {
  auto authority = core::ca_test::load_ca(ca.certificate, ca.record.algorithm);
  core::Certificate leaf = core::ca_test::issue_leaf(authority, AlgorithmId::EcdsaP256, "host-" + serial + ".test");
  StoredCertificate record = make_record(serial, ca.record.id, revoked, std::move(reason));
  record.certificate_pem = core::encode_certificate_pem(leaf).value();
  return record;
}

Bytes serial_of(const StoredCertificate& record) {
  auto certificate = core::parse_certificate_pem(*record.certificate_pem).value();
  return Bytes(certificate.serial_bytes().begin(), certificate.serial_bytes().end());
}

Bytes pem_body(std::string_view pem_text) {
  auto parsed = pem::parse(pem_text);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.blocks.size(), 1u);
  return parsed.blocks.empty() ? Bytes{} : parsed.blocks.front().der;
}

ossl::X509Crl parse_crl(ByteView der) {
  const unsigned char* cursor = der.data();
  ossl::X509Crl crl(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(der.size())));
  EXPECT_TRUE(crl) << ossl::last_error();
  return crl;
}

Bytes name_der(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &size), 1);
  return Bytes(der, der + size);
}

// The INTEGER's content octets as written (OpenSSL keeps a negative number
// as its magnitude).
Bytes integer_bytes(const ASN1_INTEGER* integer) {
  unsigned char* der = nullptr;
  const int size = i2d_ASN1_INTEGER(integer, &der);
  EXPECT_GT(size, 2);
  EXPECT_LT(size, 128);
  Bytes content(der + 2, der + size);
  OPENSSL_free(der);
  return content;
}

struct SeenEntry {
  std::string serial_hex;
  std::optional<int> reason;
};

std::vector<SeenEntry> entries_of(X509_CRL* crl) {
  std::vector<SeenEntry> seen;
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
    SeenEntry item{to_hex(integer_bytes(X509_REVOKED_get0_serialNumber(entry))), std::nullopt};
    if (auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr))) {
      item.reason = static_cast<int>(ASN1_ENUMERATED_get(reason));
      ASN1_ENUMERATED_free(reason);
    }
    seen.push_back(item);
  }
  return seen;
}

Bytes authority_key_id_of(X509_CRL* crl) {
  auto* aki = static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr));
  EXPECT_NE(aki, nullptr);
  if (aki == nullptr) return {};
  const ASN1_OCTET_STRING* keyid = aki->keyid;
  Bytes id = keyid ? Bytes(ASN1_STRING_get0_data(keyid), ASN1_STRING_get0_data(keyid) + ASN1_STRING_length(keyid))
                   : Bytes{};
  AUTHORITY_KEYID_free(aki);
  return id;
}

class CrlStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](log::Level level, std::string_view origin, std::string_view message) {
      if (origin == "grelk_shell::state" && level == log::Level::Warn) warnings_.emplace_back(message);
    });
    options_.system_lock_marker = temp_ / "no-system-marker";
    state_.emplace(ShellState::load(dir(), options_).value());
  }
  void TearDown() override { log::set_sink({}); }

  fs::path dir() const { return temp_ / "state"; }
  ShellState& state() { return *state_; }
  void add(const TestCa& ca) { ASSERT_TRUE(state().add_ca(ca.record).has_value()); }
  void add(StoredCertificate record) { ASSERT_TRUE(state().add_certificate(std::move(record)).has_value()); }
  bool warned_starting(std::string_view prefix) const {
    for (const auto& line : warnings_) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

  TempDir temp_;
  StateOptions options_;
  std::optional<ShellState> state_;
  std::vector<std::string> warnings_;
};

TEST(CrlSerialFromText, EvenHexDecodesElseTheTextItself) {
  EXPECT_EQ(to_hex(crl_serial_from_text("001")), "303031");
  EXPECT_EQ(to_hex(crl_serial_from_text("1000")), "1000");
  EXPECT_EQ(to_hex(crl_serial_from_text("0a0B")), "0a0b");
  EXPECT_EQ(to_hex(crl_serial_from_text("12345")), "3132333435");
  EXPECT_EQ(to_hex(crl_serial_from_text("00zz")), "30307a7a");
  EXPECT_TRUE(crl_serial_from_text("").empty());
}

TEST_F(CrlStateTest, GeneratedCrlListsTheRevokedCertificatesOfTheCaByTheirOwnSerials) {
  const TestCa ca = make_ca("ca1", "Test CA One");
  const TestCa other = make_ca("ca2", "Test CA Two");
  add(ca);
  add(other);
  const StoredCertificate first = issued_record(ca, "001", true, "keyCompromise");
  const StoredCertificate second = issued_record(ca, "002", true);
  add(first);
  add(second);
  add(issued_record(ca, "003", false));
  add(issued_record(other, "004", true, "superseded"));

  const core::UtcDateTime before = core::UtcDateTime::now();
  auto generated = state().generate_crl("ca1", 24);
  const core::UtcDateTime after = core::UtcDateTime::now();
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  const StoredCrl& record = **generated;
  EXPECT_EQ(record.ca_id, "ca1");
  EXPECT_EQ(record.crl_number, 1u);
  EXPECT_EQ(record.revoked_count, 2u);
  EXPECT_GE(record.this_update, before);
  EXPECT_GE(record.next_update.seconds - 86'400, record.this_update.seconds);
  EXPECT_LE(record.next_update.seconds - 86'400, after.seconds);
  EXPECT_FALSE(state().dirty());
  EXPECT_EQ(&state().crls().at("ca1"), &record);

  // PEM: LF-joined 64-character lines, no line feed after the END line.
  const std::string& pem_text = *record.crl_pem;
  ASSERT_TRUE(pem_text.starts_with("-----BEGIN X509 CRL-----\n"));
  ASSERT_TRUE(pem_text.ends_with("\n-----END X509 CRL-----"));
  const Bytes der = pem_body(pem_text);
  EXPECT_EQ(read_bytes(dir() / "crls" / "ca1" / "crl-1.der"), der);

  ossl::X509Crl crl = parse_crl(der);
  ASSERT_TRUE(crl);
  EXPECT_EQ(name_der(X509_CRL_get_issuer(crl.get())), Bytes(ca.certificate.subject_der().begin(),
                                                            ca.certificate.subject_der().end()));
  EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.certificate.native())), 1);
  EXPECT_EQ(authority_key_id_of(crl.get()), ca.certificate.subject_key_identifier().value());
  const auto entries = entries_of(crl.get());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].serial_hex, to_hex(serial_of(first)));
  EXPECT_EQ(entries[0].reason, 1);
  EXPECT_EQ(entries[1].serial_hex, to_hex(serial_of(second)));
  EXPECT_EQ(entries[1].reason, std::nullopt);
  EXPECT_TRUE(warnings_.empty());

  // The next CRL continues the count, in a new file.
  auto again = state().generate_crl("ca1", 48);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->crl_number, 2u);
  EXPECT_TRUE(fs::exists(dir() / "crls" / "ca1" / "crl-1.der"));
  EXPECT_EQ(read_bytes(dir() / "crls" / "ca1" / "crl-2.der"), pem_body(*(*again)->crl_pem));

  // The other CA's CRL has its own count and lists only its certificate.
  auto other_crl = state().generate_crl("ca2", 1);
  ASSERT_TRUE(other_crl.has_value());
  EXPECT_EQ((*other_crl)->crl_number, 1u);
  EXPECT_EQ((*other_crl)->revoked_count, 1u);
}

TEST_F(CrlStateTest, AuthorityKeyIdentifierIsTheCaCertificatesOwn) {
  // A key identifier not computed from the key (a CA made elsewhere).
  const Bytes published = from_hex("0102030405060708");
  const TestCa ca = make_ca("ca1", "Published Id CA", AlgorithmId::Ed25519, CaType::Root, published);
  add(ca);
  auto generated = state().generate_crl("ca1", 24);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  ossl::X509Crl crl = parse_crl(pem_body(*(*generated)->crl_pem));
  ASSERT_TRUE(crl);
  EXPECT_EQ(authority_key_id_of(crl.get()), published);
  EXPECT_EQ(entries_of(crl.get()).size(), 0u);
  // An empty list is left out, not written empty.
  EXPECT_EQ(X509_CRL_get_REVOKED(crl.get()), nullptr);
}

TEST_F(CrlStateTest, RecordsWithoutCertificateFallBackToTheShellSerialWithAWarning) {
  const TestCa ca = make_ca("ca1", "Test CA");
  add(ca);
  StoredCertificate unparsable = make_record("0a0B", "ca1", true, "removeFromCRL");
  unparsable.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  add(make_record("001", "ca1", true, "CessationOfOperation"));
  add(unparsable);
  add(make_record("1000", "ca1", true, "cessation_of_operation"));
  add(make_record("0001", "ca1", true));  // 00 01 is no DER INTEGER
  add(make_record("9999", "ca1", true));  // 99 99 is negative
  StoredCertificate undated = make_record("7777", "ca1", true);
  undated.revoked_at.reset();
  add(undated);

  const core::UtcDateTime before{core::UtcDateTime::now().seconds, 0};
  auto generated = state().generate_crl("ca1", 24);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  EXPECT_EQ((*generated)->revoked_count, 4u);
  ossl::X509Crl crl = parse_crl(pem_body(*(*generated)->crl_pem));
  ASSERT_TRUE(crl);
  const auto entries = entries_of(crl.get());
  ASSERT_EQ(entries.size(), 4u);
  // Listed in serial order.
  EXPECT_EQ(entries[0].serial_hex, "303031");
  EXPECT_EQ(entries[0].reason, 5);
  EXPECT_EQ(entries[1].serial_hex, "0a0b");
  EXPECT_EQ(entries[1].reason, 8);
  EXPECT_EQ(entries[2].serial_hex, "1000");
  EXPECT_EQ(entries[2].reason, std::nullopt);
  EXPECT_EQ(entries[3].serial_hex, "7777");
  const ASN1_TIME* date = X509_REVOKED_get0_revocationDate(sk_X509_REVOKED_value(X509_CRL_get_REVOKED(crl.get()), 3));
  std::tm tm{};
  ASSERT_EQ(ASN1_TIME_to_tm(date, &tm), 1);
  EXPECT_GE(::timegm(&tm), before.seconds);

  EXPECT_TRUE(warned_starting("Certificate 001 has no stored certificate"));
  EXPECT_TRUE(warned_starting("Certificate 0a0B: stored certificate does not parse"));
  EXPECT_TRUE(warned_starting("Certificate 0001 left out of the CRL"));
  EXPECT_TRUE(warned_starting("Certificate 9999 left out of the CRL"));
}

// The certificate with its serialNumber INTEGER's content replaced, every
// other field kept (the signature no longer matches; nothing checks it here).
Bytes with_serial(ByteView der, ByteView serial) {
  const der::Element certificate = der::parse_single(der).value();
  der::Reader outer = der::Reader::inside(certificate);
  der::Reader fields = der::Reader::inside(outer.expect(der::tag::kSequence).value());
  der::Writer writer;
  writer.begin(der::tag::kSequence);
  writer.begin(der::tag::kSequence);
  writer.raw(fields.expect(der::tag::context(0, true)).value().whole);
  EXPECT_TRUE(fields.expect(der::tag::kInteger));
  writer.tlv(der::tag::kInteger, serial);
  while (!fields.at_end()) writer.raw(fields.next().value().whole);
  writer.end();
  while (!outer.at_end()) writer.raw(outer.next().value().whole);
  writer.end();
  return writer.take();
}

// A stored certificate damaged anywhere, far from its serial too, gives way
// to the shell serial with a warning; a sound one gives its own serial, the
// one openssl reads from it.
TEST_F(CrlStateTest, DamagedStoredCertificatesFallBackToTheShellSerial) {
  const TestCa ca = make_ca("ca1", "Test CA");
  add(ca);
  const StoredCertificate sound = issued_record(ca, "0100", true);
  const std::string& pem_text = *sound.certificate_pem;  // lines end in CR LF
  const Bytes der = pem_body(pem_text);
  const std::size_t end_line = pem_text.find("-----END");
  const std::size_t last_line = pem_text.rfind("\r\n", end_line - 3) + 2;
  const auto certificate_pem = [](ByteView bytes) {
    return pem::encode("CERTIFICATE", bytes, pem::LineStyle::kCertificate);
  };
  std::string bad_last_character = pem_text;
  bad_last_character[end_line - 3] = '!';
  std::string wrong_label = pem_text;
  for (std::size_t at; (at = wrong_label.find("CERTIFICATE")) != std::string::npos;) {
    wrong_label.replace(at, 11, "X509 CRL");
  }
  struct Case {
    std::string serial;
    std::string pem;
  } cases[] = {
      {"0a01", pem_text.substr(0, pem_text.size() / 2)},                               // cut short, no END line
      {"0a02", pem_text.substr(0, last_line) + pem_text.substr(end_line)},              // last line lost
      {"0a03", bad_last_character},                                                     // bad Base64 at the end
      {"0a04", wrong_label},
      {"0a05", certificate_pem(with_serial(der, from_hex("00")))},                      // serial zero
      {"0a06", certificate_pem(with_serial(der, from_hex("8001")))},                    // negative
      {"0a07", certificate_pem(with_serial(der, from_hex("0001")))},                    // not minimal
      {"0a08", certificate_pem(Bytes(der.begin(), der.end() - 1))},                     // DER cut short
  };
  add(sound);
  // A serial longer than the first bytes read for it takes the whole DER.
  const Bytes long_serial(70, 0x11);
  StoredCertificate long_record = make_record("0200", "ca1", true);
  long_record.certificate_pem = certificate_pem(with_serial(der, long_serial));
  add(std::move(long_record));
  for (const auto& c : cases) {
    StoredCertificate record = make_record(c.serial, "ca1", true);
    record.certificate_pem = c.pem;
    add(std::move(record));
  }

  auto generated = state().generate_crl("ca1", 24);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  ossl::X509Crl crl = parse_crl(pem_body(*(*generated)->crl_pem));
  ASSERT_TRUE(crl);
  const auto entries = entries_of(crl.get());
  ASSERT_EQ(entries.size(), std::size(cases) + 2);
  EXPECT_EQ(entries[1].serial_hex, to_hex(long_serial));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(entries[i + 2].serial_hex, cases[i].serial);
    EXPECT_TRUE(warned_starting("Certificate " + cases[i].serial + ": stored certificate does not parse"))
        << cases[i].serial;
  }
  const auto openssl = run_openssl({"x509", "-noout", "-serial"}, as_bytes(pem_text));
  ASSERT_EQ(openssl.status, 0) << openssl.err;
  std::string listed = entries[0].serial_hex;
  if (listed.starts_with("00")) listed.erase(0, 2);  // the sign octet openssl leaves out
  for (char& c : listed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ("serial=" + listed + "\n", openssl.out);
  EXPECT_EQ(warnings_.size(), std::size(cases));
}

TEST_F(CrlStateTest, AnAliasIsResolvedOnceAndNumbersOfOneCaOnlyIncrease) {
  const TestCa root = make_ca("root-ca", "Root", AlgorithmId::EcdsaP384);
  add(root);
  add(make_ca("sub-ca", "Sub", AlgorithmId::EcdsaP256, CaType::Intermediate));
  const StoredCertificate revoked = issued_record(root, "001", true);
  add(revoked);
  // A record an earlier version kept under the alias.
  StoredCrl legacy;
  legacy.ca_id = "root";
  legacy.crl_number = 5;
  legacy.this_update = legacy.next_update = {1'700'000'000, 0};
  ASSERT_TRUE(state().store_crl("root", legacy).has_value());

  auto generated = state().generate_crl("ROOT", 24);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  EXPECT_EQ((*generated)->ca_id, "root-ca");
  EXPECT_EQ((*generated)->crl_number, 6u);
  EXPECT_EQ((*generated)->revoked_count, 1u);
  EXPECT_TRUE(state().crls().contains("root-ca"));
  EXPECT_TRUE(fs::exists(dir() / "crls" / "root-ca" / "crl-6.der"));
  EXPECT_FALSE(fs::exists(dir() / "crls" / "ROOT"));
  ossl::X509Crl crl = parse_crl(pem_body(*(*generated)->crl_pem));
  ASSERT_TRUE(crl);
  EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(root.certificate.native())), 1);
  ASSERT_EQ(entries_of(crl.get()).size(), 1u);
  EXPECT_EQ(entries_of(crl.get())[0].serial_hex, to_hex(serial_of(revoked)));

  auto by_id = state().generate_crl("root-ca", 24);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ((*by_id)->crl_number, 7u);
  EXPECT_EQ(latest_crl_number(state(), "root-ca"), 7u);
  EXPECT_EQ(latest_crl_number(state(), "sub-ca"), std::nullopt);
  // The commands find the CA's CRL by either word.
  EXPECT_EQ(find_crl(state(), "root"), *by_id);
  EXPECT_EQ(find_crl(state(), "root-ca"), *by_id);
  EXPECT_EQ(find_crl(state(), "issuing"), nullptr);
  EXPECT_EQ(find_crl(state(), "nowhere"), nullptr);
}

TEST_F(CrlStateTest, RefusalsChangeNothing) {
  TestCa no_key = make_ca("nokey", "No Key");
  no_key.record.private_key_pem.reset();
  TestCa store_key = no_key;
  store_key.record.id = "hsm1";
  store_key.record.tpm_key_id = "0x81000001";
  TestCa bad_key = make_ca("badkey", "Bad Key");
  bad_key.record.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n");
  TestCa wrong_kind = make_ca("wrongkind", "Wrong Kind");
  wrong_kind.record.algorithm = AlgorithmId::Ed25519;
  TestCa bad_certificate = make_ca("badcert", "Bad Certificate");
  bad_certificate.record.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  for (const TestCa* ca : {&no_key, &store_key, &bad_key, &wrong_kind, &bad_certificate}) add(*ca);
  add(make_ca("ok", "Fine"));

  const struct {
    const char* ca;
    std::uint64_t hours;
    StateError::Kind kind;
    const char* message_start;
  } cases[] = {
      {"missing", 24, StateError::Kind::CaNotFound, "CA not found: missing"},
      {"nokey", 24, StateError::Kind::Invalid,
       "Invalid state: CA has no key material (no TPM key ID and no private key PEM)"},
      {"hsm1", 24, StateError::Kind::Invalid, "Invalid state: CA 'hsm1' has no key material — cannot sign CRL"},
      {"badkey", 24, StateError::Kind::Invalid, "Invalid state: Failed to load CA signing key: "},
      {"wrongkind", 24, StateError::Kind::Invalid, "Invalid state: Failed to load CA signing key: "},
      {"badcert", 24, StateError::Kind::Invalid, "Invalid state: CRL generation failed: "},
      {"ok", std::numeric_limits<std::uint64_t>::max(), StateError::Kind::Invalid,
       "Invalid state: CRL next update is out of range: 18446744073709551615 hours"},
      // Just past the year 9999.
      {"ok", 71'000'000, StateError::Kind::Invalid, "Invalid state: CRL next update is out of range"},
  };
  for (const auto& c : cases) {
    auto result = state().generate_crl(c.ca, c.hours);
    ASSERT_FALSE(result.has_value()) << c.ca;
    EXPECT_EQ(result.error().kind(), c.kind) << c.ca;
    EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << result.error().message();
  }
  EXPECT_TRUE(state().crls().empty());
  EXPECT_FALSE(fs::exists(dir() / "crls"));
}

TEST_F(CrlStateTest, TheNumberedCopyFollowsASuccessfulSaveAndItsFailuresOnlyWarn) {
  add(make_ca("ca1", "Test CA"));
  add(make_ca("ca2", "Other CA"));

  // state.json a directory: the save fails, the CRL is taken back and no
  // file claims the number; it never left the process, so the next CRL
  // takes it.
  fs::remove(dir() / "state.json");
  fs::create_directories(dir() / "state.json" / "inside");
  auto failed = state().generate_crl("ca1", 24);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StateError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir() / "crls" / "ca1"));
  EXPECT_FALSE(state().crls().contains("ca1"));
  EXPECT_FALSE(state().dirty());
  fs::remove_all(dir() / "state.json");
  // As the dispatcher does after a failed command: the marker goes.
  ASSERT_TRUE(state().recover());
  auto saved = state().generate_crl("ca1", 24);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)->crl_number, 1u);
  EXPECT_TRUE(fs::exists(dir() / "crls" / "ca1" / "crl-1.der"));

  // A file where the CA's directory belongs.
  fs::create_directories(dir() / "crls");
  grelk::testing::write_file(dir() / "crls" / "ca2", std::string_view("in the way"));
  auto blocked = state().generate_crl("ca2", 24);
  ASSERT_TRUE(blocked.has_value()) << blocked.error().message();
  EXPECT_TRUE(warned_starting("Could not create CRL directory: "));
  EXPECT_FALSE(state().dirty());
  EXPECT_EQ(state().crls().at("ca2").crl_number, 1u);
  // The change is not finished without its copy: the marker stays, and so
  // it does while the copy cannot be written.
  EXPECT_TRUE(fs::exists(dir() / "intent.pending"));
  auto unfinished = state().recover();
  ASSERT_FALSE(unfinished);
  EXPECT_NE(unfinished.error().text().find("Could not create " + (dir() / "crls" / "ca2").string()), std::string::npos)
      << unfinished.error().text();
  fs::remove(dir() / "crls" / "ca2");
  ASSERT_TRUE(state().recover());
  EXPECT_TRUE(fs::exists(dir() / "crls" / "ca2" / "crl-1.der"));
  EXPECT_FALSE(fs::exists(dir() / "intent.pending"));
}

// A CRL as another tool would make it for the CA: signed with its key and
// naming it by its certificate's subject.
Bytes foreign_crl(const TestCa& ca, std::uint64_t number, std::size_t entries, ByteView issuer) {
  core::crl::CrlBuilder builder;
  builder.issuer.assign(issuer.begin(), issuer.end());
  builder.crl_number = number;
  builder.this_update = {1'760'000'000, 0};
  builder.next_update = core::UtcDateTime{1'760'086'400, 0};
  for (std::size_t i = 0; i < entries; ++i) {
    builder.entries.push_back({Bytes{0x01, static_cast<std::uint8_t>(i)}, {1'759'000'000, 0}, std::nullopt,
                               std::nullopt, std::nullopt});
  }
  return builder.sign(test_key(ca.record.algorithm).algorithm()).value();
}

Bytes subject_of(const TestCa& ca) {
  return Bytes(ca.certificate.subject_der().begin(), ca.certificate.subject_der().end());
}

TEST_F(CrlStateTest, ImportTakesTheCrlsOwnNumberDatesAndCount) {
  const TestCa ca = make_ca("ca1", "Offline Root", AlgorithmId::Rsa2048);
  add(ca);
  const Bytes der = foreign_crl(ca, 4096, 3, subject_of(ca));
  const std::string block = pem::encode("X509 CRL", der, pem::LineStyle::kKey);
  // Text around the block is not kept: it would be exported and published
  // with the CRL. A clean file is kept as it is.
  const std::string text = "comment before the block\n" + block + *ca.record.certificate_pem + "junk";

  auto imported = state().import_crl("root", text);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ((*imported)->ca_id, "ca1");
  EXPECT_EQ((*imported)->crl_number, 4096u);
  EXPECT_EQ((*imported)->this_update, (core::UtcDateTime{1'760'000'000, 0}));
  EXPECT_EQ((*imported)->next_update, (core::UtcDateTime{1'760'086'400, 0}));
  EXPECT_EQ((*imported)->revoked_count, 3u);
  EXPECT_EQ((*imported)->crl_pem, block);
  EXPECT_EQ(read_bytes(dir() / "crls" / "ca1" / "crl-4096.der"), der);

  // The same CRL again, or an older one, would turn the numbers back.
  auto again = state().import_crl("ca1", text);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "Invalid state: CRL number 4096 is not above the latest CRL number 4096 of CA ca1");
  // Generation continues after the imported number.
  auto next = state().generate_crl("ca1", 24);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->crl_number, 4097u);

  const auto clean = [&](std::uint64_t number) {
    return pem::encode("X509 CRL", foreign_crl(ca, number, 0, subject_of(ca)), pem::LineStyle::kCrl);
  };
  for (const std::string& whole : {clean(5000), clean(5001) + "\r\n"}) {
    auto kept = state().import_crl("ca1", whole);
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_EQ((*kept)->crl_pem, whole);
  }
}

TEST_F(CrlStateTest, ImportRefusesWhatIsNotThisCasCrl) {
  const TestCa ca = make_ca("ca1", "Offline Root");
  const TestCa stranger = make_ca("ca9", "Stranger", AlgorithmId::Ed25519);
  add(ca);
  const auto pem_of = [](ByteView der) { return pem::encode("X509 CRL", der, pem::LineStyle::kKey); };
  const std::string certificate_pem = *ca.record.certificate_pem;

  const struct {
    const char* name;
    std::string text;
    const char* message_start;
  } cases[] = {
      {"certificate", certificate_pem,
       "Invalid state: Not a valid PEM-encoded CRL (missing BEGIN/END X509 CRL markers)"},
      {"damaged body", "-----BEGIN X509 CRL-----\n@@@@\n-----END X509 CRL-----\n",
       "Invalid state: CRL PEM does not decode: "},
      {"empty block", "-----BEGIN X509 CRL-----\n-----END X509 CRL-----\n", "Invalid state: Not a CRL: "},
      {"certificate first", certificate_pem + "BEGIN X509 CRL END X509 CRL\n", "Invalid state: Not a CRL: "},
      {"another CA's CRL", pem_of(foreign_crl(stranger, 7, 0, subject_of(stranger))),
       "Invalid state: CRL issuer does not match the certificate of CA ca1"},
      {"signed by another key", pem_of(foreign_crl(stranger, 7, 0, subject_of(ca))),
       "Invalid state: CRL signature does not verify with the certificate of CA ca1"},
  };
  for (const auto& c : cases) {
    auto result = state().import_crl("ca1", c.text);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << c.name << ": " << result.error().message();
  }
  EXPECT_EQ(state().import_crl("nowhere", pem_of(foreign_crl(ca, 1, 0, subject_of(ca)))).error().kind(),
            StateError::Kind::CaNotFound);
  EXPECT_TRUE(state().crls().empty());
  EXPECT_FALSE(fs::exists(dir() / "crls"));
}

TEST_F(CrlStateTest, ACrlNumberedZeroIsTheFirstOfItsCa) {
  const TestCa ca = make_ca("ca1", "Numbered From Zero");
  add(ca);
  const std::string zero = pem::encode("X509 CRL", foreign_crl(ca, 0, 0, subject_of(ca)), pem::LineStyle::kKey);
  auto imported = state().import_crl("ca1", zero);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ((*imported)->crl_number, 0u);
  EXPECT_TRUE(fs::exists(dir() / "crls" / "ca1" / "crl-0.der"));
  EXPECT_EQ(latest_crl_number(state(), "ca1"), 0u);
  // Once held, number 0 is taken.
  EXPECT_EQ(state().import_crl("ca1", zero).error().message(),
            "Invalid state: CRL number 0 is not above the latest CRL number 0 of CA ca1");
  auto generated = state().generate_crl("ca1", 24);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  EXPECT_EQ((*generated)->crl_number, 1u);
}

// A CA whose certificate the state does not hold has nothing to check a
// CRL against: any CRL would do, listing anything.
TEST_F(CrlStateTest, ImportWithoutACaCertificateIsRefused) {
  TestCa ca = make_ca("ca1", "Certificate Unknown");
  const Bytes subject = subject_of(ca);
  ca.record.certificate_pem.reset();
  add(ca);
  auto imported = state().import_crl("ca1", pem::encode("X509 CRL", foreign_crl(ca, 3, 1, subject),
                                                        pem::LineStyle::kKey));
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().message(), "Invalid state: CA ca1 has no certificate to verify the CRL with");
  EXPECT_TRUE(state().crls().empty());
  EXPECT_FALSE(fs::exists(dir() / "crls"));
}

}  // namespace
}  // namespace grelk::shell

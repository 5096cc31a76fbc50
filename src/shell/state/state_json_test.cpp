// test-labels: unit threads
#include "shell/state/state_json.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/state/rfc3339.h"

namespace grelk::shell {
namespace {

core::UtcDateTime time_of(const char* text) { return parse_rfc3339(text).value(); }

PersistedState fixture_state() {
  PersistedState state;
  StoredCa root;
  root.id = "ca-1";
  root.common_name = "Root CA";
  root.ca_type = CaType::Root;
  root.algorithm = core::AlgorithmId::EcdsaP256;
  root.created_at = time_of("2024-01-02T03:04:05Z");
  root.expires_at = time_of("2034-01-02T03:04:05.5Z");
  root.serial_counter = 7;
  root.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  root.tpm_device = "/dev/tpmrm0";
  state.cas["ca-1"] = root;

  StoredCa issuing;
  issuing.id = "ca-2";
  issuing.common_name = "Issuing CA";
  issuing.ca_type = CaType::Intermediate;
  issuing.algorithm = core::AlgorithmId::Ed25519;
  issuing.created_at = time_of("2024-01-02T03:04:05Z");
  issuing.expires_at = time_of("2029-01-02T03:04:05Z");
  issuing.parent_id = "ca-1";
  issuing.serial_counter = 18446744073709551615u;
  issuing.certificate_pem = "C";
  issuing.private_key_pem = SecretString("K");
  issuing.tpm_key_id = "0x81000001";
  issuing.tpm_device = "/dev/tpmrm0";
  issuing.tpm_blob_dir = "";
  state.cas["ca-2"] = issuing;

  StoredCertificate cert;
  cert.serial = "001";
  cert.subject_cn = "\xc3\x9cn\xc3\xaf" "code \"quoted\"";
  cert.subject_dn = "CN=a\\b\tc\x01\x7f/";
  cert.issuer_id = "ca-1";
  cert.algorithm = core::AlgorithmId::Rsa3072Pss;
  cert.profile = "tls-server";
  cert.not_before = time_of("2024-01-02T03:04:05Z");
  cert.not_after = time_of("2025-01-02T03:04:05.000123Z");
  cert.created_at = time_of("2024-01-02T03:04:05.000000007Z");
  cert.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n");
  state.certificates["001"] = cert;

  StoredCertificate revoked = cert;
  revoked.serial = "002";
  revoked.subject_cn = "b";
  revoked.subject_dn = "CN=b";
  revoked.revoked = true;
  revoked.revoked_at = time_of("2024-06-01T00:00:00Z");
  revoked.revocation_reason = "";
  revoked.certificate_pem = "P";
  revoked.private_key_pem.reset();
  state.certificates["002"] = revoked;

  StoredCrl crl;
  crl.ca_id = "root";
  crl.crl_number = 3;
  crl.this_update = time_of("2024-06-01T00:00:00Z");
  crl.next_update = time_of("2024-06-08T00:00:00Z");
  crl.revoked_count = 1;
  state.crls["root"] = crl;
  return state;
}

constexpr const char* kFixtureText = R"({
  "cas": {
    "ca-1": {
      "id": "ca-1",
      "common_name": "Root CA",
      "ca_type": "Root",
      "algorithm": "ecdsa-p256",
      "created_at": "2024-01-02T03:04:05Z",
      "expires_at": "2034-01-02T03:04:05.500Z",
      "parent_id": null,
      "serial_counter": 7,
      "certificate_pem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
      "tpm_device": "/dev/tpmrm0"
    },
    "ca-2": {
      "id": "ca-2",
      "common_name": "Issuing CA",
      "ca_type": "Intermediate",
      "algorithm": "ed25519",
      "created_at": "2024-01-02T03:04:05Z",
      "expires_at": "2029-01-02T03:04:05Z",
      "parent_id": "ca-1",
      "serial_counter": 18446744073709551615,
      "certificate_pem": "C",
      "private_key_pem": "K",
      "tpm_key_id": "0x81000001",
      "tpm_device": "/dev/tpmrm0",
      "tpm_blob_dir": ""
    }
  },
  "certificates": {
    "001": {
      "serial": "001",
      "subject_cn": "Ünïcode \"quoted\"",
      "subject_dn": "CN=a\\b\tc\u0001/",
      "issuer_id": "ca-1",
      "algorithm": "rsa3072-pss",
      "profile": "tls-server",
      "not_before": "2024-01-02T03:04:05Z",
      "not_after": "2025-01-02T03:04:05.000123Z",
      "created_at": "2024-01-02T03:04:05.000000007Z",
      "revoked": false,
      "revoked_at": null,
      "revocation_reason": null,
      "private_key_pem": "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n"
    },
    "002": {
      "serial": "002",
      "subject_cn": "b",
      "subject_dn": "CN=b",
      "issuer_id": "ca-1",
      "algorithm": "rsa3072-pss",
      "profile": "tls-server",
      "not_before": "2024-01-02T03:04:05Z",
      "not_after": "2025-01-02T03:04:05.000123Z",
      "created_at": "2024-01-02T03:04:05.000000007Z",
      "revoked": true,
      "revoked_at": "2024-06-01T00:00:00Z",
      "revocation_reason": "",
      "certificate_pem": "P"
    }
  },
  "crls": {
    "root": {
      "ca_id": "root",
      "crl_number": 3,
      "this_update": "2024-06-01T00:00:00Z",
      "next_update": "2024-06-08T00:00:00Z",
      "revoked_count": 1,
      "crl_pem": null
    }
  }
})";

TEST(StateJson, WritesTheFixtureByteForByteAndReadsItBack) {
  // The raw literal cannot hold the DEL byte; it stands before the final '/'.
  std::string expected = kFixtureText;
  expected.insert(expected.find("\\u0001/") + 6, "\x7f");
  const PersistedState state = fixture_state();

  const std::string text = render_state_json(state).value();
  EXPECT_EQ(text, expected);
  EXPECT_EQ(parse_state_json(text).value(), state);
  // The layout is a pretty-printing JSON library's two-space form.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2), text);
}

TEST(StateJson, EmptyStateIsThreeEmptyObjects) {
  const std::string text = render_state_json(PersistedState{}).value();
  EXPECT_EQ(text, "{\n  \"cas\": {},\n  \"certificates\": {},\n  \"crls\": {}\n}");
  EXPECT_EQ(parse_state_json(text).value(), PersistedState{});
}

TEST(StateJson, RefusesToWriteWhatCannotBeReadBack) {
  PersistedState state = fixture_state();
  state.certificates["001"].subject_cn = "bad \xff";
  auto written = render_state_json(state);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), StateError::Kind::Json);

  state = fixture_state();
  core::CivilDateTime far;
  far.year = 10000;
  state.cas["ca-1"].expires_at = core::UtcDateTime::from_civil(far).value();
  written = render_state_json(state);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), StateError::Kind::Json);
  EXPECT_TRUE(unwritable_reason(state.cas["ca-1"]).has_value());
  EXPECT_FALSE(unwritable_reason(state.cas["ca-2"]).has_value());
}

// A document of many pieces: the last ones are handed to the sink on a
// second thread while the next is serialised. The sink still sees them in
// order, one call at a time, none larger than a piece, and nothing after it
// failed; a record that cannot be written stops the document there.
TEST(StateJson, ALargeDocumentReachesTheSinkInOrderOneCallAtATime) {
  constexpr std::size_t kOverlapFrom = std::size_t{1} << 20;
  PersistedState state = fixture_state();
  for (int i = 0; i < 6000; ++i) {
    StoredCertificate record = state.certificates.begin()->second;
    record.serial = "9" + std::to_string(100000 + i);
    record.certificate_pem = std::string(1200, static_cast<char>('A' + i % 26)) + "\n\"";
    state.certificates[record.serial] = std::move(record);
  }
  const std::string expected = render_state_json(state).value();
  ASSERT_GT(expected.size(), std::size_t{6} << 20);

  for (const std::size_t fail_at : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{15}}) {
    SCOPED_TRACE(fail_at);
    std::string received;
    std::size_t calls = 0;
    std::atomic<bool> inside{false};
    bool overlapped = false;
    bool too_large = false;
    const JsonSink sink = [&](std::string_view piece) -> Result<void, IoError> {
      overlapped |= inside.exchange(true);
      too_large |= piece.size() > (std::size_t{1} << 20);
      ++calls;
      received.append(piece);
      inside = false;
      if (calls == fail_at) return unexpected(IoError(ENOSPC));
      return {};
    };
    auto written = write_state_json(state, sink, kOverlapFrom);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(too_large);
    if (fail_at == 0) {
      ASSERT_TRUE(written.has_value()) << written.error().debug();
      EXPECT_EQ(received, expected);
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind(), StateError::Kind::Io);
      EXPECT_EQ(calls, fail_at);
      EXPECT_EQ(received, expected.substr(0, received.size()));
    }
  }

  state.certificates.rbegin()->second.subject_cn = "bad \xff";
  std::string received;
  const JsonSink keep = [&](std::string_view piece) -> Result<void, IoError> {
    received.append(piece);
    return {};
  };
  auto written = write_state_json(state, keep, kOverlapFrom);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), StateError::Kind::Json);
  EXPECT_LT(received.size(), expected.size() - 1000);
  EXPECT_EQ(received, expected.substr(0, received.size()));
}

// Texts are scanned many bytes at a time: a byte to escape or beyond ASCII
// is placed at every position of texts long enough to cross several such
// words, and what is written must be what a JSON library writes for it.
TEST(StateJson, EscapesEveryByteWhereverItStandsInTheText) {
  const std::string pieces[] = {
      "\n", "\"", "\\", std::string(1, '\0'), "\x01", "\x1f", " ", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
      "\xc3\xa9" "ABCDEFGHIJKLMNOPQ\n",  // an escape after the text's UTF-8 was checked
      "\t\"\r\x08\x0c",
  };
  const std::string filler = "MIIBkTCB+wIBAQ/ZMIIBkTCB+wIBAQ/ZMIIBkTCB+wIBAQ/ZMIIBkTCB+wIBAQ/Z";
  PersistedState state;
  StoredCertificate base = fixture_state().certificates.at("001");
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& piece : pieces) {
        const std::string text = filler.substr(0, at) + piece + filler.substr(at, length - at);
        StoredCertificate cert = base;
        // A serial names a directory: the pieces stand in it all but "/"
        // and NUL, which the reader refuses there.
        cert.serial = std::to_string(state.certificates.size()) + text;
        std::replace(cert.serial.begin(), cert.serial.end(), '/', '_');
        std::replace(cert.serial.begin(), cert.serial.end(), '\0', '_');
        cert.certificate_pem = text;
        state.certificates.emplace(cert.serial, cert);
      }
    }
  }
  const std::string written = render_state_json(state).value();
  EXPECT_EQ(nlohmann::ordered_json::parse(written).dump(2), written);
  EXPECT_EQ(parse_state_json(written).value(), state);
}

TEST(StateJson, RefusesTextsThatAreNotUtf8WhereverTheFaultStands) {
  const std::string faults[] = {"\xff", "\xc3", "\xc3\xa9\xff", "\n\xe2\x82", "\xc3\xa9" "ABCDEFGHIJKLMNOPQ\x80"};
  const std::string filler = "MIIBkTCB+wIBAQ/ZMIIBkTCB+wIBAQ/ZMIIBkTCB+wIBAQ/Z";
  const StoredCertificate base = fixture_state().certificates.at("002");
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& fault : faults) {
        const std::string text = filler.substr(0, at) + fault + filler.substr(at, length - at);
        StoredCertificate cert = base;
        cert.certificate_pem = text;
        EXPECT_EQ(unwritable_reason(cert), "text is not valid UTF-8") << testing::PrintToString(text);
      }
    }
  }
}

// A minimal CA record with the given members replacing or adding to the defaults.
std::string ca_json(const std::string& extra_members = "", bool with_type = true) {
  std::string text = R"({"id":"a","common_name":"A",)";
  if (with_type) text += R"("ca_type":"Root",)";
  text += R"("algorithm":"ed25519","created_at":"2024-01-01T00:00:00Z",)"
          R"("expires_at":"2025-01-01T00:00:00Z","serial_counter":0)";
  return text + extra_members + "}";
}

std::string doc_with_ca(const std::string& ca) {
  return R"({"cas":{"a":)" + ca + R"(},"certificates":{},"crls":{}})";
}

// The writer's own form is read in one on-demand pass; an unknown member
// sends the same text to the full reading, which must give the same state.
TEST(StateJson, BothReadingsGiveTheSameState) {
  std::vector<PersistedState> states = {fixture_state(), PersistedState{}};
  // Escapes at every offset around the unescaper's 32- and 64-byte blocks,
  // texts far longer than any block (short and long ones take two ways),
  // and keys that need escapes.
  PersistedState escapes = fixture_state();
  std::string long_text;
  for (int i = 0; i < 30000; ++i) long_text += (i % 67 == 0) ? "\n\"\\\t\x01\xc3\xa9" : "Ab+/";
  escapes.cas["ca-1"].certificate_pem = long_text.substr(0, 3000);  // through the scratch buffer
  escapes.cas["ca-2"].private_key_pem = SecretString(long_text);    // unescaped in place
  escapes.crls["root"].crl_pem = long_text;
  for (std::size_t at = 0; at < 130; ++at) {
    StoredCertificate record = escapes.certificates["001"];
    record.serial = std::string(at, 'x') + "\"\\\n" + std::to_string(at);
    record.subject_dn = std::string(at, 'd') + "\n";
    record.private_key_pem = SecretString(std::string(at, 'k') + "\t\xe2\x82\xac");
    escapes.certificates[record.serial] = record;
  }
  states.push_back(escapes);

  for (const PersistedState& state : states) {
    const std::string text = render_state_json(state).value();
    auto quick = parse_state_json(text);
    ASSERT_TRUE(quick.has_value()) << quick.error().message();
    EXPECT_EQ(*quick, state);
    const std::string full_text = text.substr(0, text.size() - 1) + ",\n  \"other\": 1\n}";
    auto full = parse_state_json(full_text);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_EQ(*full, state);
    // The pass reads nothing it has said it is past: a load releases that
    // text. Here it is overwritten at once, to the byte.
    for (const std::string* document : {&text, &full_text}) {
      std::string padded = *document + std::string(kJsonPadding, '\0');
      const std::string_view view(padded.data(), document->size());
      std::size_t overwritten = 0;
      auto behind = parse_state_json_quickly(view, [&](std::size_t offset) {
        ASSERT_GE(offset, overwritten);
        padded.replace(overwritten, offset - overwritten, offset - overwritten, 'x');
        overwritten = offset;
      });
      ASSERT_TRUE(behind.has_value());
      EXPECT_EQ(*behind, state);
      EXPECT_EQ(overwritten > 0, !state.cas.empty() || !state.certificates.empty() || !state.crls.empty());
    }
  }

  // Texts the on-demand pass must not take for a state.
  const std::string broken[] = {
      R"({"cas":{},"certificates":{},"crls":{})",
      R"({"cas":{},"certificates":{},"crls":{}}})",
      R"({"cas":{},"certificates":{},"crls":{}} {})",
      R"({"cas":{} "certificates":{},"crls":{}})",
      R"({"cas":{},"certificates":{},"crls":{},})",
      R"({"cas":{"a":{"id":"a" "common_name":"A"}},"certificates":{},"crls":{}})",
      doc_with_ca(ca_json().replace(ca_json().find("\"serial_counter\":0"), 18, "\"serial_counter\":0x")),
      doc_with_ca(ca_json().replace(ca_json().find("\"A\""), 3, "\"\\uD800\"")),
      doc_with_ca(ca_json(R"(,"tpm_device":nul)")),
  };
  for (const std::string& text : broken) EXPECT_FALSE(parse_state_json(text).has_value()) << text;
}

TEST(StateJson, ReadsTheLenientForms) {
  // Unknown members are skipped; an optional may be missing or null; the
  // type may be the one-member object form; offsets become UTC.
  const std::string text = R"({"version":[1,{"x":null}],"cas":{"a":)" +
                           ca_json(R"(,"parent_id":null,"extra":{"y":[]},"certificate_pem":"C")", false)
                               .replace(1, 0, R"("ca_type":{"Intermediate":null},)") +
                           R"(},"certificates":{},"crls":{}})";
  const PersistedState state = parse_state_json(text).value();
  const StoredCa& ca = state.cas.at("a");
  EXPECT_EQ(ca.ca_type, CaType::Intermediate);
  EXPECT_FALSE(ca.parent_id.has_value());
  EXPECT_FALSE(ca.tpm_key_id.has_value());
  EXPECT_EQ(ca.certificate_pem, "C");

  const std::string offset = doc_with_ca(ca_json().replace(ca_json().find("2024-01-01T00:00:00Z"), 20,
                                                           "2024-01-01T02:00:00+02:00"));
  EXPECT_EQ(parse_state_json(offset).value().cas.at("a").created_at, time_of("2024-01-01T00:00:00Z"));

  // A key repeated inside a map is refused: keeping either record would
  // drop the other at the next save.
  const std::string repeated = R"({"cas":{"a":)" + ca_json() + R"(,"a":)" +
                               ca_json().replace(ca_json().find("\"A\""), 3, "\"B\"") +
                               R"(},"certificates":{},"crls":{}})";
  auto refused = parse_state_json(repeated);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "duplicate key `a`");
  const std::string certificate = R"({"serial":"001","subject_cn":"c","subject_dn":"CN=c","issuer_id":"a",)"
                                  R"("algorithm":"ed25519","profile":"p","not_before":"2024-01-01T00:00:00Z",)"
                                  R"("not_after":"2024-01-01T00:00:00Z","created_at":"2024-01-01T00:00:00Z",)"
                                  R"("revoked":false})";
  const std::string two_certificates =
      R"({"cas":{},"certificates":{"001":)" + certificate + R"(,"001":)" + certificate + R"(},"crls":{}})";
  auto refused_certificate = parse_state_json(two_certificates);
  ASSERT_FALSE(refused_certificate.has_value());
  EXPECT_EQ(refused_certificate.error().message(), "duplicate key `001` at line 1 column " +
                                                       std::to_string(two_certificates.size() - 12));

  // The array forms of the document and of a record.
  const std::string arrays =
      R"([{"a":["a","A","Software","rsa2048","2024-01-01T00:00:00Z","2025-01-01T00:00:00Z",null,5,null]},{},)"
      R"({"r":["r",1,"2024-01-01T00:00:00Z","2024-01-02T00:00:00Z",0,"PEM"]}])";
  auto from_arrays = parse_state_json(arrays);
  ASSERT_FALSE(from_arrays.has_value());  // the CA array ends before certificate_pem
  EXPECT_EQ(from_arrays.error().text(), "invalid length 9, expected struct StoredCa with 13 elements");
  const std::string full_arrays =
      R"([{"a":["a","A","Software","rsa2048","2024-01-01T00:00:00Z","2025-01-01T00:00:00Z",null,5,null,"K"]},{},)"
      R"({"r":["r",1,"2024-01-01T00:00:00Z","2024-01-02T00:00:00Z",0,"PEM"]}])";
  const PersistedState state2 = parse_state_json(full_arrays).value();
  EXPECT_EQ(state2.cas.at("a").serial_counter, 5u);
  EXPECT_EQ(state2.cas.at("a").private_key_pem, SecretString("K"));
  EXPECT_EQ(state2.crls.at("r").crl_pem, "PEM");
}

// A CA id or shell serial names a directory below the state directory, so
// one that the file system would not take as one entry of it is refused,
// whichever key or field holds it and whichever reading meets it, naming
// the record.
TEST(StateJson, RefusesACaIdOrSerialThatIsNoPlainDirectoryName) {
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string certificate = R"({"serial":"001","subject_cn":"c","subject_dn":"CN=c","issuer_id":"a",)"
                                  R"("algorithm":"ed25519","profile":"p","not_before":"2024-01-01T00:00:00Z",)"
                                  R"("not_after":"2024-01-01T00:00:00Z","created_at":"2024-01-01T00:00:00Z",)"
                                  R"("revoked":false})";
  const std::string crl = R"({"ca_id":"a","crl_number":1,"this_update":"2024-01-01T00:00:00Z",)"
                          R"("next_update":"2024-01-02T00:00:00Z","revoked_count":0})";
  const auto doc = [&](const std::string& cas, const std::string& certificates, const std::string& crls) {
    return R"({"cas":{)" + cas + R"(},"certificates":{)" + certificates + R"(},"crls":{)" + crls + "}}";
  };
  const std::string ca = R"("a":)" + ca_json();
  const struct Case {
    std::string text, message;
  } cases[] = {
      {doc(R"("../outside":)" + replaced(ca_json(), R"("id":"a")", R"("id":"../outside")"), "", ""),
       R"(CA "../outside": id "../outside" is not one plain directory name)"},
      {doc(replaced(ca, R"("id":"a")", R"("id":"/srv/elsewhere")"), "", ""),
       R"(CA "a": id "/srv/elsewhere" is not one plain directory name)"},
      {doc(R"("/srv/elsewhere":)" + ca_json(), "", ""),
       R"(CA "/srv/elsewhere": its key in "cas" is not one plain directory name)"},
      {doc(std::string(ca).insert(ca.size() - 1, R"(,"parent_id":"..")"), "", ""),
       R"(CA "a": parent_id ".." is not one plain directory name)"},
      {doc(ca, R"("001":)" + replaced(certificate, R"("serial":"001")", R"("serial":"certs/../../x")"), ""),
       R"(certificate "001": serial "certs/../../x" is not one plain directory name)"},
      {doc(ca, R"("":)" + certificate, ""),
       R"(certificate "": its key in "certificates" is not one plain directory name)"},
      {doc(ca, R"("001":)" + replaced(certificate, R"("issuer_id":"a")", R"("issuer_id":".")"), ""),
       R"(certificate "001": issuer_id "." is not one plain directory name)"},
      {doc(ca, "", R"("a":)" + replaced(crl, R"("ca_id":"a")", R"("ca_id":"a\u0000/x")")),
       R"(CRL "a": ca_id "a\0/x" is not one plain directory name)"},
      {doc(ca, "", R"("..":)" + crl), R"(CRL "..": its key in "crls" is not one plain directory name)"},
      // The array form of a record holds its id first.
      {doc(R"("a":["../x","A","Root","ed25519","2024-01-01T00:00:00Z","2025-01-01T00:00:00Z",null,0,null,null])", "",
           ""),
       R"(CA "a": id "../x" is not one plain directory name)"},
  };
  for (const Case& c : cases) {
    for (auto parse : {&parse_state_json_in_full, +[](std::string_view text) { return parse_state_json(text); }}) {
      auto parsed = parse(c.text);
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().text(), c.message) << c.text;
    }
  }

  // Positioned at the end of the value that holds the name.
  const std::string text = "{\n  \"cas\": {\n    \"a\": " + replaced(ca_json(), R"("id":"a")", R"("id":"..")") +
                           "\n  },\n  \"certificates\": {},\n  \"crls\": {}\n}";
  auto parsed = parse_state_json(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().line(), 3u);
  EXPECT_EQ(parsed.error().column(), text.find(R"("..")") + 4 - text.find(R"(    "a")"));
}

// Members the format does not know are passed over without a tree, at the
// top and in records, whatever they hold; what is wrong inside one, or a
// known name spelled with escapes, is judged as the full reading judges it.
TEST(StateJson, UnknownMembersAreSkippedAsTheFullReadingJudgesThem) {
  const std::string unknown =
      R"([0,-1.5e3,true,false,null,"t\u00e9\n\"",{"k\u0020":[{}, [], {"a":[[[]]]}]},18446744073709551615])";
  const std::string accepted[] = {
      R"({"x":)" + unknown + R"(,"cas":{},"certificates":{},"crls":{},"y":{}})",
      doc_with_ca(ca_json(R"(,"extra":)" + unknown)),
      R"({"cas":{},"certificates":{},"crls":{},"x":)" + std::string(100, '[') + std::string(100, ']') + "}",
  };
  for (const std::string& text : accepted) {
    auto quick = parse_state_json(text);
    ASSERT_TRUE(quick.has_value()) << text << ": " << quick.error().message();
    EXPECT_EQ(*quick, parse_state_json_in_full(text).value()) << text;
  }
  const std::string refused[] = {
      R"({"cas":{},"certificates":{},"crls":{},"x":[1 2]})",
      R"({"cas":{},"certificates":{},"crls":{},"x":[1,]})",
      R"({"cas":{},"certificates":{},"crls":{},"x":{"a" 1}})",
      R"({"cas":{},"certificates":{},"crls":{},"x":"\q"})",
      R"({"cas":{},"certificates":{},"crls":{},"x":01})",
      R"({"cas":{},"certificates":{},"crls":{},"x":tru})",
      R"({"cas":{},"c\u0061s":{},"certificates":{},"crls":{}})",
      doc_with_ca(ca_json(R"(,"\u0069d":"b")")),
  };
  for (const std::string& text : refused) {
    auto quick = parse_state_json(text);
    ASSERT_FALSE(quick.has_value()) << text;
    EXPECT_EQ(quick.error().message(), parse_state_json_in_full(text).error().message()) << text;
  }
}

TEST(StateJson, ReportsWhatIsWrongAndWhere) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
    bool positioned;  // else the position is checked by the test below
  };
  const std::string cert_without_revoked =
      R"({"cas":{},"certificates":{"001":{"serial":"001","subject_cn":"c","subject_dn":"CN=c",)"
      R"("issuer_id":"a","algorithm":"ed25519","profile":"p","not_before":"2024-01-01T00:00:00Z",)"
      R"("not_after":"2024-01-01T00:00:00Z","created_at":"2024-01-01T00:00:00Z"}},"crls":{}})";
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 0, true},
      {"  \n", "EOF while parsing a value", 2, 0, true},
      {"{\"cas\":{\"a\":{\"private_key_pem\":\"-----BEGIN\\q KEY\"", "syntax error while parsing value - invalid string: forbidden character after backslash", 1, 44, true},
      {R"({"cas":{},"certificates":{}})", "missing field `crls`", 1, 28, true},
      {"{\n  \"cas\": {},\n  \"certificates\": {}\n}", "missing field `crls`", 4, 1, true},
      {R"({"cas":{},"cas":{},"certificates":{},"crls":{}})", "duplicate field `cas`", 1, 18, true},
      {R"({"cas":[],"certificates":{},"crls":{}})", "invalid type: sequence, expected a map", 1, 9, true},
      {R"("state")", "invalid type: string \"state\", expected struct PersistedState", 1, 7, true},
      {R"([{},{}])", "invalid length 2, expected struct PersistedState with 3 elements", 1, 7, true},
      {R"({"cas":{},"certificates":{},"crls":{}} x)",
       "syntax error while parsing value - invalid literal; expected end of input",
       1, 40, true},
      {doc_with_ca(ca_json(R"(,"ca_type":"root")", false)),
       "unknown variant `root`, expected one of `Root`, `Intermediate`, `Software`", 0, 0, false},
      {doc_with_ca(ca_json().replace(ca_json().find("ed25519"), 7, "rsa-2048")),
       "unknown variant `rsa-2048`, expected one of `ed25519`, `ecdsa-p256`, `ecdsa-p384`, `rsa2048`, `rsa3072`, "
       "`rsa4096`, `rsa3072-pss`, `rsa4096-pss`",
       0, 0, false},
      {doc_with_ca(ca_json(R"(,"id":"again")")), "duplicate field `id`", 0, 0, false},
      {doc_with_ca(ca_json().replace(ca_json().find("\"a\""), 3, "null")), "invalid type: null, expected a string", 0, 0, false},
      {doc_with_ca(ca_json().replace(ca_json().find("\"serial_counter\":0"), 18, "\"serial_counter\":-1")),
       "invalid value: integer `-1`, expected u64", 0, 0, false},
      {doc_with_ca(ca_json().replace(ca_json().find("\"serial_counter\":0"), 18, "\"serial_counter\":1.5")),
       "invalid type: floating point `1.5`, expected u64", 0, 0, false},
      {doc_with_ca(ca_json().replace(ca_json().find("\"2024-01-01T00:00:00Z\""), 22, "\"2024-01-01\"")),
       "premature end of input", 0, 0, false},
      {doc_with_ca(ca_json().replace(ca_json().find("\"2024-01-01T00:00:00Z\""), 22, "5")),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", 0, 0, false},
      {doc_with_ca(ca_json(R"(,"tpm_device":false)")), "invalid type: boolean `false`, expected a string", 0, 0, false},
      {cert_without_revoked, "missing field `revoked`", 0, 0, false},
      {R"({"cas":{"a":[]},"certificates":{},"crls":{}})",
       "invalid length 0, expected struct StoredCa with 13 elements", 0, 0, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_state_json(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.message) << c.text;
    if (c.positioned) {
      EXPECT_EQ(parsed.error().line(), c.line) << c.text;
      EXPECT_EQ(parsed.error().column(), c.column) << c.text;
    }
  }
}

// The position of a semantic error is the end of the offending value.
TEST(StateJson, PositionsAnErrorAtTheEndOfItsValue) {
  const std::string text = "{\n  \"cas\": {\n    \"a\": " + ca_json(R"(,"tpm_device":false)") +
                           "\n  },\n  \"certificates\": {},\n  \"crls\": {}\n}";
  auto parsed = parse_state_json(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().line(), 3u);
  const std::size_t line_start = text.find("    \"a\"");
  EXPECT_EQ(parsed.error().column(), text.find("false") + 5 - line_start);

  const std::string missing = "{\n  \"cas\": {\n    \"a\": " + ca_json("", false) + "\n  },\n  \"certificates\": {},\n  \"crls\": {}\n}";
  parsed = parse_state_json(missing);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text(), "missing field `ca_type`");
  EXPECT_EQ(parsed.error().line(), 3u);
  EXPECT_EQ(parsed.error().column(), missing.find("\n  },") - line_start);
}

// An integer that no 64-bit type holds is refused where it stands, not at
// the end of the file; 2^64 - 1 and -2^63 are still numbers.
TEST(StateJson, PositionsANumberOutOfRangeWhereItStands) {
  const std::string text = render_state_json(fixture_state()).value();
  const std::string largest = "18446744073709551615";  // ca-2's serial counter
  const std::size_t at = text.find(largest);
  ASSERT_NE(at, std::string::npos);
  const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
  const std::size_t line_start = text.rfind('\n', at) + 1;
  for (const std::string number : {"18446744073709551616", "99999999999999999999999", "-9223372036854775809"}) {
    SCOPED_TRACE(number);
    const std::string changed = std::string(text).replace(at, largest.size(), number);
    auto parsed = parse_state_json(changed);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), "number out of range");
    EXPECT_EQ(parsed.error().line(), line);
    EXPECT_EQ(parsed.error().column(), at + number.size() - line_start);
  }
  const std::string smallest = std::string(text).replace(at, largest.size(), "-9223372036854775808");
  EXPECT_EQ(parse_state_json(smallest).error().text(), "invalid value: integer `-9223372036854775808`, expected u64");
}

// A syntax error inside a string (where key text stands) is reported where
// the JSON library itself, reading the text as it is, stops.
TEST(StateJson, SyntaxErrorsInsideStringsAreWhereTheLibrarySaysTheyAre) {
  const std::string head = "{\n  \"cas\": {\n    \"a\": {\"private_key_pem\": \"MIIEv+/=AbZ09";
  const std::string cases[] = {
      head + "\x01rest\"}}}",      head + "\\qrest\"}}}",        head + "\\uZZ12\"}}}",
      head + "\\uD800x\"}}}",      head + "\\uD800\\u0041\"}}}", head + "\\u12",
      head + "\\n\\t\\u00e9\x1f\"}", head,
  };
  for (const std::string& text : cases) {
    auto parsed = parse_state_json(text);
    ASSERT_FALSE(parsed) << text;
    std::size_t byte = 0;
    try {
      const auto read = nlohmann::json::parse(text);
      (void)read;
      ADD_FAILURE() << "the library reads " << text;
    } catch (const nlohmann::json::parse_error& e) {
      byte = e.byte;
    }
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < std::min(byte, text.size()); ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    EXPECT_EQ(parsed.error().line(), line) << text;
    EXPECT_EQ(parsed.error().column(), std::min(byte, text.size()) - line_start) << text;
  }
}

}  // namespace
}  // namespace grelk::shell

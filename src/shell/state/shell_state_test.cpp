// test-labels: unit threads
#include "shell/state/shell_state.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "shell/state/state_json.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;
using grelk::testing::read_file;
using grelk::testing::TempDir;
using grelk::testing::write_file;

StoredCa make_ca(std::string id, std::string common_name, CaType type = CaType::Root) {
  StoredCa ca;
  ca.id = std::move(id);
  ca.common_name = std::move(common_name);
  ca.ca_type = type;
  ca.algorithm = core::AlgorithmId::EcdsaP256;
  ca.created_at = {1'700'000'000, 0};
  ca.expires_at = {2'000'000'000, 0};
  ca.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ca.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n");
  return ca;
}

StoredCertificate make_cert(std::string serial, std::string issuer) {
  StoredCertificate cert;
  cert.serial = std::move(serial);
  cert.subject_cn = "host-" + cert.serial;
  cert.subject_dn = "CN=" + cert.subject_cn;
  cert.issuer_id = std::move(issuer);
  cert.profile = "tls-server";
  cert.not_before = {1'700'000'000, 0};
  cert.not_after = {1'731'536'000, 0};
  cert.created_at = {1'700'000'000, 250'000'000};
  return cert;
}

// A state with every kind of record and every optional field both present
// and absent, texts needing every escape; `large` adds a certificate whose
// text of several MiB crosses the writer's pieces, with escapes and
// characters beyond ASCII standing across their borders.
PersistedState every_record_kind(bool large) {
  const auto at = [](std::int64_t seconds, std::uint32_t nanos) { return core::UtcDateTime{seconds, nanos}; };
  PersistedState state;
  StoredCa root;
  root.id = "ca-1";
  root.common_name = "Root \"CA\" \\ \xc3\xa9";
  root.ca_type = CaType::Root;
  root.algorithm = core::AlgorithmId::EcdsaP384;
  root.created_at = at(1'700'000'000, 0);
  root.expires_at = at(2'000'000'000, 500'000'000);
  root.serial_counter = 7;
  state.cas["ca-1"] = root;
  StoredCa issuing;
  issuing.id = "ca-2";
  issuing.common_name = "Issuing\tCA\x1f";
  issuing.ca_type = CaType::Intermediate;
  issuing.algorithm = core::AlgorithmId::Ed25519;
  issuing.created_at = at(1'700'000'001, 123'000);
  issuing.expires_at = at(1'900'000'000, 7);
  issuing.parent_id = "ca-1";
  issuing.serial_counter = 18446744073709551615u;
  issuing.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\r\n-----END CERTIFICATE-----\n";
  issuing.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n");
  issuing.tpm_key_id = "0x81000001";
  issuing.tpm_device = "/dev/tpmrm0";
  issuing.tpm_blob_dir = "";
  state.cas["ca-2"] = issuing;
  StoredCa software;
  software.id = "ca-3";
  software.common_name = "\xe2\x82\xac\xf0\x9f\x94\x91";
  software.ca_type = CaType::Software;
  software.algorithm = core::AlgorithmId::Rsa4096;
  software.created_at = at(0, 0);
  software.expires_at = at(253'402'300'799, 999'999'999);
  software.certificate_pem = "C";
  state.cas["ca-3"] = software;

  StoredCertificate issued;
  issued.serial = "001";
  issued.subject_cn = "host\b\f\n\r";
  issued.subject_dn = "CN=host,O=x/y";
  issued.issuer_id = "ca-2";
  issued.algorithm = core::AlgorithmId::EcdsaP256;
  issued.profile = "tls-server";
  issued.not_before = at(1'700'000'000, 0);
  issued.not_after = at(1'731'536'000, 1'000);
  issued.created_at = at(1'700'000'000, 250'000'000);
  issued.certificate_pem = "P";
  issued.private_key_pem = SecretString("K");
  state.certificates["001"] = issued;
  StoredCertificate revoked = issued;
  revoked.serial = "002";
  revoked.subject_cn = "";
  revoked.revoked = true;
  revoked.revoked_at = at(1'710'000'000, 10'000'000);
  revoked.revocation_reason = "keyCompromise";
  revoked.certificate_pem.reset();
  revoked.private_key_pem.reset();
  state.certificates["002"] = revoked;
  StoredCertificate bare = revoked;
  bare.serial = "003";
  bare.revocation_reason.reset();
  state.certificates["003"] = bare;
  if (large) {
    std::string text;
    for (std::size_t line = 0; text.size() < (std::size_t{5} << 20); ++line) {
      text += std::string(63, static_cast<char>('A' + line % 26));
      text += line % 997 == 0 ? "\"\\\x01\xc3\xa9\xe2\x82\xac\n" : "\n";
    }
    StoredCertificate big = issued;
    big.serial = "004";
    big.certificate_pem = text;
    big.private_key_pem = SecretString(text.substr(0, 1'500'000));
    state.certificates["004"] = big;
  }

  StoredCrl crl;
  crl.ca_id = "ca-1";
  crl.crl_number = 0;
  crl.this_update = at(1'710'000'000, 0);
  crl.next_update = at(1'710'604'800, 0);
  crl.revoked_count = 2;
  crl.crl_pem = "-----BEGIN X509 CRL-----\nMA==\n-----END X509 CRL-----\n";
  state.crls["ca-1"] = crl;
  StoredCrl empty = crl;
  empty.ca_id = "ca-2";
  empty.crl_pem.reset();
  state.crls["ca-2"] = empty;
  return state;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ShellStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](log::Level level, std::string_view origin, std::string_view message) {
      if (origin == "grelk_shell::state") lines_.push_back({level, std::string(message)});
    });
    options_.system_lock_marker = temp_ / "etc-grelk-CA_LOCKED";
  }
  void TearDown() override { log::set_sink({}); }

  ShellState load() { return ShellState::load(dir(), options_).value(); }
  fs::path dir() const { return temp_ / "state"; }
  fs::path file(const char* name) const { return dir() / name; }
  bool logged(log::Level level, const std::string& message) const {
    for (const auto& [l, m] : lines_) {
      if (l == level && m == message) return true;
    }
    return false;
  }

  TempDir temp_;
  StateOptions options_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

TEST_F(ShellStateTest, FreshStartCreatesTheDirectoryAndNoStateFile) {
  const fs::path nested = temp_ / "a" / "b" / ".grelk";
  ShellState state = ShellState::load(nested, options_).value();
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(state.state_dir(), nested);
  EXPECT_TRUE(state.cas().empty());
  EXPECT_TRUE(state.certificates().empty());
  EXPECT_TRUE(state.crls().empty());
  EXPECT_FALSE(state.dirty());
  EXPECT_FALSE(state.locked());
  EXPECT_TRUE(logged(log::Level::Info, "No existing state found, starting fresh"));
  EXPECT_FALSE(fs::exists(nested / "state.json"));
  EXPECT_TRUE(state.save().has_value());  // nothing changed: still no file
  EXPECT_FALSE(fs::exists(nested / "state.json"));
}

TEST_F(ShellStateTest, LoadFailuresNeverStartFresh) {
  write_file(temp_ / "plain", "x");
  auto not_a_dir = ShellState::load(temp_ / "plain", options_);
  ASSERT_FALSE(not_a_dir.has_value());
  EXPECT_EQ(not_a_dir.error().kind(), StateError::Kind::Io);

  struct Case {
    const char* name;
    void (*prepare)(const fs::path& state_json);
    StateError::Kind kind;
    std::string message;
  };
  const std::string not_regular = "IO error: Not a regular file: " + file("state.json").string();
  const Case cases[] = {
      // Neither may block start-up or be read until memory runs out.
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, StateError::Kind::Io, not_regular},
      {"link to a device", [](const fs::path& f) { fs::create_symlink("/dev/urandom", f); }, StateError::Kind::Io,
       not_regular},
      {"empty file", [](const fs::path& f) { write_file(f, ""); }, StateError::Kind::Json,
       "JSON error: EOF while parsing a value at line 1 column 0"},
      {"dangling link", [](const fs::path& f) { fs::create_symlink("missing.json", f); }, StateError::Kind::Io,
       "IO error: No such file or directory (os error 2)"},
      {"directory", [](const fs::path& f) { fs::create_directory(f); }, StateError::Kind::Io,
       "IO error: Is a directory (os error 21)"},
      {"not UTF-8", [](const fs::path& f) { write_file(f, "{\"cas\":{\"\xff\":1}}"); }, StateError::Kind::Io,
       "IO error: stream did not contain valid UTF-8"},
      {"missing crls", [](const fs::path& f) { write_file(f, "{\"cas\":{},\"certificates\":{}}"); },
       StateError::Kind::Json, "JSON error: missing field `crls` at line 1 column 28"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    c.prepare(file("state.json"));
    auto loaded = ShellState::load(dir(), options_);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

// A state of `certificates` records with texts of real size (a certificate
// of about 1 KB, a key of about 240 bytes), as its state.json text.
std::string state_of_real_size(std::size_t certificates) {
  PersistedState state;
  state.cas["ca-1"] = make_ca("ca-1", "Root CA");
  const std::string line(64, 'M');
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 16; ++i) pem += line + "\n";
  pem += "-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\n" + line + "\n" + line + "\n" + line + "\n-----END PRIVATE KEY-----\n";
  for (std::size_t i = 1; i <= certificates; ++i) {
    char serial[24];
    std::snprintf(serial, sizeof serial, "%08zu", i);
    StoredCertificate cert = make_cert(serial, "ca-1");
    cert.certificate_pem = pem;
    cert.private_key_pem = SecretString(key);
    state.certificates.emplace(serial, std::move(cert));
  }
  return render_state_json(state).value();
}

// A state.json large enough to be read in two halves at once (tens of
// megabytes) loads with every record as it was written, on either side of
// the split.
TEST_F(ShellStateTest, ALargeStateReadInTwoHalvesLoadsEveryRecordAsWritten) {
  PersistedState state;
  state.cas["ca-1"] = make_ca("ca-1", "Root CA");
  for (std::size_t i = 1; i <= 22000; ++i) {
    char serial[24];
    std::snprintf(serial, sizeof serial, "%08zu", i);
    // Every line of every text tells where it belongs.
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (int line = 0; line < 16; ++line) pem += serial + std::string(56, static_cast<char>('A' + line)) + "\n";
    StoredCertificate cert = make_cert(serial, "ca-1");
    cert.certificate_pem = pem + "-----END CERTIFICATE-----\n";
    cert.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\n" + std::string(serial) + "\n-----END PRIVATE KEY-----\n");
    state.certificates.emplace(serial, std::move(cert));
  }
  fs::create_directories(dir());
  const std::string text = render_state_json(state).value();
  ASSERT_GT(text.size(), std::size_t{33} << 20);
  write_file(file("state.json"), text);
  auto loaded = ShellState::load(dir(), options_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->certificates() == state.certificates);
  EXPECT_TRUE(loaded->cas() == state.cas);
}

// A fault far into a large state.json is found after the load has let go of
// the text before it: the error is still worded, and placed, as the full
// reading of the whole text words it.
TEST_F(ShellStateTest, AFaultFarIntoALargeStateIsReportedWhereItIs) {
  fs::create_directories(dir());
  std::string text = state_of_real_size(4000);
  const std::size_t last = text.rfind("\"revoked\": false");
  ASSERT_NE(last, std::string::npos);
  text.replace(last, 16, "\"revoked\": \"no\"");
  write_file(file("state.json"), text);
  auto loaded = ShellState::load(dir(), options_);
  ASSERT_FALSE(loaded.has_value());
  const std::string expected = parse_state_json_in_full(text).error().message();
  EXPECT_NE(expected.find("invalid type: string \"no\", expected a boolean at line"), std::string::npos) << expected;
  EXPECT_EQ(loaded.error().message(), "JSON error: " + expected);
}

// The address space this process holds now, in bytes.
std::size_t address_space() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  unsigned long kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return static_cast<std::size_t>(kib) * 1024;
}

// A full reading that cannot have the memory it needs is no fault of the
// text: the reader says so by the kind of its error, whatever the parser's
// words, and a load reports it as the system's out-of-memory error rather
// than as a JSON error. Run in a process of its own, under a limit of its
// address space: a process that has run other tests may hold enough freed
// memory for the full reading.
TEST_F(ShellStateTest, AReadingShortOfMemoryIsNoFaultOfTheText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "A sanitizer holds more address space than the limit leaves";
#endif
  constexpr const char* kLimited = "GRELK_TEST_SHORT_OF_MEMORY";
  fs::create_directories(dir());
  // Faulty at its very end: the on-demand pass reads it all and gives up,
  // and the full reading then needs some 14 times the text.
  const std::string text = state_of_real_size(6000) + "x";
  write_file(file("state.json"), text);
  if (!std::getenv(kLimited)) {
    EXPECT_FALSE(parse_state_json_in_full(text).error().out_of_memory());
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto run = testing::run({"env", std::string(kLimited) + "=1", self,
                                   "--gtest_filter=ShellStateTest.AReadingShortOfMemoryIsNoFaultOfTheText"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return;
  }
  const std::string padded = text + std::string(kJsonPadding, '\0');
  const rlimit limit{address_space() + 10 * text.size(), RLIM_INFINITY};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  auto parsed = parse_padded_state_json_in_full(std::string_view(padded.data(), text.size()));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().out_of_memory()) << parsed.error().message();
  auto loaded = ShellState::load(dir(), options_);
  ASSERT_FALSE(loaded.has_value());
  ASSERT_NE(loaded.error().io_error(), nullptr) << loaded.error().message();
  EXPECT_EQ(loaded.error().io_error()->code(), ENOMEM) << loaded.error().message();
}

// The peak memory of `body` run in a child process of its own, in KiB.
long peak_of_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

// A load holds about one copy of the state at a time: the text it has read
// is given back as the records built from it take its place.
TEST_F(ShellStateTest, ALargeStateLoadsWithinOneAndAHalfTimesItsFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "A sanitizer's own memory hides the process's";
#endif
  // Made in a child, so that this process holds none of it when it forks the loading one.
  fs::create_directories(dir());
  const fs::path state_json = file("state.json");
  ASSERT_GE(peak_of_child([&] {
              write_file(state_json, state_of_real_size(25000));
              return 0;
            }),
            0);
  const auto file_kib = static_cast<long>(fs::file_size(state_json) / 1024);
  const long idle_kib = peak_of_child([] { return 0; });
  const long load_kib = peak_of_child([&] {
    auto loaded = ShellState::load(dir(), options_);
    return loaded && loaded->certificates().size() == 25000 ? 0 : 1;
  });
  ASSERT_GT(load_kib, 0);
  std::printf("loading a state.json of %ld KiB took %ld KiB beyond %ld KiB\n", file_kib, load_kib - idle_kib, idle_kib);
  EXPECT_LE(load_kib - idle_kib, file_kib * 3 / 2);
}

// The records left to the process's exit are gone from the state, and no
// change can then save an empty state over the file.
TEST_F(ShellStateTest, RecordsLeftToTheExitLeaveTheFileAsItIsAndRefuseChanges) {
  {
    ShellState state = load();
    ASSERT_TRUE(state.add_ca(make_ca("ca-1", "Root CA")).has_value());
    ASSERT_TRUE(state.add_certificate(make_cert("001", "ca-1")).has_value());
  }
  const std::string saved = read_file(file("state.json"));
  ShellState state = load();
  state.leave_records_to_exit();
  EXPECT_TRUE(state.cas().empty());
  EXPECT_TRUE(state.certificates().empty());
  auto added = state.add_ca(make_ca("ca-2", "Another CA"));
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().message().find("let go of"), std::string::npos) << added.error().message();
  EXPECT_EQ(read_file(file("state.json")), saved);
}

TEST_F(ShellStateTest, SavesOwnerOnlyAndLoadsBackEqual) {
  const mode_t old_umask = ::umask(0);
  StoredCa ca = make_ca("ca-1", "Root CA");
  {
    ShellState state = load();
    ASSERT_TRUE(state.add_ca(ca).has_value());
    EXPECT_FALSE(state.dirty());
    ASSERT_TRUE(state.add_certificate(make_cert("001", "ca-1")).has_value());
    EXPECT_TRUE(logged(log::Level::Debug, "State saved to " + file("state.json").string()));
  }
  ::umask(old_umask);
  EXPECT_EQ(mode_of(file("state.json")), 0600u);
  EXPECT_EQ(mode_of(file("state.json.bak")), 0600u);
  EXPECT_FALSE(fs::exists(file("state.json.tmp")));

  ShellState again = load();
  EXPECT_TRUE(logged(log::Level::Info, "Loaded state from " + file("state.json").string() + ": 1 CAs, 1 certs, 0 CRLs"));
  EXPECT_EQ(again.cas().at("ca-1"), ca);
  EXPECT_EQ(again.certificates().at("001"), make_cert("001", "ca-1"));
  EXPECT_EQ(read_file(file("state.json")), render_state_json({again.cas(), again.certificates(), again.crls()}).value());
}

// What a save writes, byte for byte, as the writer wrote it before it went
// out in pieces: the text of a small state in full, and the digest of one
// whose long text crosses many pieces (taken from the earlier writer).
constexpr const char* kSavedText = R"({
  "cas": {
    "ca-1": {
      "id": "ca-1",
      "common_name": "Root \"CA\" \\ é",
      "ca_type": "Root",
      "algorithm": "ecdsa-p384",
      "created_at": "2023-11-14T22:13:20Z",
      "expires_at": "2033-05-18T03:33:20.500Z",
      "parent_id": null,
      "serial_counter": 8,
      "certificate_pem": null
    },
    "ca-2": {
      "id": "ca-2",
      "common_name": "Issuing\tCA\u001f",
      "ca_type": "Intermediate",
      "algorithm": "ed25519",
      "created_at": "2023-11-14T22:13:21.000123Z",
      "expires_at": "2030-03-17T17:46:40.000000007Z",
      "parent_id": "ca-1",
      "serial_counter": 18446744073709551615,
      "certificate_pem": "-----BEGIN CERTIFICATE-----\nMIIB\r\n-----END CERTIFICATE-----\n",
      "private_key_pem": "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n",
      "tpm_key_id": "0x81000001",
      "tpm_device": "/dev/tpmrm0",
      "tpm_blob_dir": ""
    },
    "ca-3": {
      "id": "ca-3",
      "common_name": "€🔑",
      "ca_type": "Software",
      "algorithm": "rsa4096",
      "created_at": "1970-01-01T00:00:00Z",
      "expires_at": "9999-12-31T23:59:59.999999999Z",
      "parent_id": null,
      "serial_counter": 0,
      "certificate_pem": "C"
    }
  },
  "certificates": {
    "001": {
      "serial": "001",
      "subject_cn": "host\b\f\n\r",
      "subject_dn": "CN=host,O=x/y",
      "issuer_id": "ca-2",
      "algorithm": "ecdsa-p256",
      "profile": "tls-server",
      "not_before": "2023-11-14T22:13:20Z",
      "not_after": "2024-11-13T22:13:20.000001Z",
      "created_at": "2023-11-14T22:13:20.250Z",
      "revoked": false,
      "revoked_at": null,
      "revocation_reason": null,
      "certificate_pem": "P",
      "private_key_pem": "K"
    },
    "002": {
      "serial": "002",
      "subject_cn": "",
      "subject_dn": "CN=host,O=x/y",
      "issuer_id": "ca-2",
      "algorithm": "ecdsa-p256",
      "profile": "tls-server",
      "not_before": "2023-11-14T22:13:20Z",
      "not_after": "2024-11-13T22:13:20.000001Z",
      "created_at": "2023-11-14T22:13:20.250Z",
      "revoked": true,
      "revoked_at": "2024-03-09T16:00:00.010Z",
      "revocation_reason": "keyCompromise"
    },
    "003": {
      "serial": "003",
      "subject_cn": "",
      "subject_dn": "CN=host,O=x/y",
      "issuer_id": "ca-2",
      "algorithm": "ecdsa-p256",
      "profile": "tls-server",
      "not_before": "2023-11-14T22:13:20Z",
      "not_after": "2024-11-13T22:13:20.000001Z",
      "created_at": "2023-11-14T22:13:20.250Z",
      "revoked": true,
      "revoked_at": "2024-03-09T16:00:00.010Z",
      "revocation_reason": null
    }
  },
  "crls": {
    "ca-1": {
      "ca_id": "ca-1",
      "crl_number": 0,
      "this_update": "2024-03-09T16:00:00Z",
      "next_update": "2024-03-16T16:00:00Z",
      "revoked_count": 2,
      "crl_pem": "-----BEGIN X509 CRL-----\nMA==\n-----END X509 CRL-----\n"
    },
    "ca-2": {
      "ca_id": "ca-2",
      "crl_number": 0,
      "this_update": "2024-03-09T16:00:00Z",
      "next_update": "2024-03-16T16:00:00Z",
      "revoked_count": 2,
      "crl_pem": null
    }
  }
})";
constexpr std::size_t kLargeSavedSize = 6852617;
constexpr const char* kLargeSavedSha256 = "7dd5b44a2730bf645537fae51b68a62db23e7afc082622a3f776122c8be37efc";

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr), 1);
  return grelk::testing::to_hex(ByteView(digest, length));
}

TEST_F(ShellStateTest, ASaveWritesTheSameBytesAsBefore) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_file(file("state.json"), render_state_json(every_record_kind(large)).value());
    {
      ShellState state = load();
      ASSERT_TRUE(state.update_serial_counter("ca-1", 8).has_value());
    }
    const std::string saved = read_file(file("state.json"));
    if (large) {
      EXPECT_EQ(saved.size(), kLargeSavedSize);
      EXPECT_EQ(sha256_hex(saved), kLargeSavedSha256);
    } else {
      EXPECT_EQ(saved, kSavedText);
    }
  }
}

TEST_F(ShellStateTest, BackupHoldsThePreviousTextAndIsOwnerOnly) {
  ShellState state = load();
  ASSERT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
  EXPECT_FALSE(fs::exists(file("state.json.bak")));  // no previous state to keep
  const std::string first = read_file(file("state.json"));
  // A state.json left readable by others (an older version wrote it so).
  ASSERT_EQ(::chmod(file("state.json").c_str(), 0644), 0);
  ASSERT_TRUE(state.add_ca(make_ca("ca-2", "Two")).has_value());
  const std::string second = read_file(file("state.json"));
  EXPECT_EQ(read_file(file("state.json.bak")), first);
  EXPECT_EQ(mode_of(file("state.json.bak")), 0600u);
  EXPECT_EQ(mode_of(file("state.json")), 0600u);
  ASSERT_TRUE(state.add_ca(make_ca("ca-3", "Three")).has_value());
  EXPECT_EQ(read_file(file("state.json.bak")), second);
}

TEST_F(ShellStateTest, NothingIsWrittenWithoutAChange) {
  ShellState state = load();
  ASSERT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
  fs::remove(file("state.json"));
  fs::remove(file("state.json.bak"));
  EXPECT_TRUE(state.save().has_value());
  EXPECT_TRUE(state.update_serial_counter("ca-1", 0).has_value());  // not above the counter
  EXPECT_FALSE(state.dirty());
  EXPECT_FALSE(fs::exists(file("state.json")));
  EXPECT_FALSE(fs::exists(file("state.json.bak")));
  EXPECT_FALSE(fs::exists(file("state.json.tmp")));
}

PersistedState records_of(const ShellState& state) {
  PersistedState records;
  records.cas = state.cas();
  records.certificates = state.certificates();
  records.crls = state.crls();
  return records;
}

StoredCrl make_crl(std::string ca_id, std::uint64_t number) {
  StoredCrl crl;
  crl.ca_id = std::move(ca_id);
  crl.crl_number = number;
  crl.this_update = {1'700'000'000, 0};
  crl.next_update = {1'700'604'800, 0};
  crl.crl_pem = "-----BEGIN X509 CRL-----\nMII\n-----END X509 CRL-----";
  return crl;
}

// Every change whose save fails is taken back: a later save that succeeds
// must not write it (a revocation without its audit entry, a CA whose
// files were never written). Only a raised serial counter stays raised.
TEST_F(ShellStateTest, FailedSaveTakesTheChangeBack) {
  struct Change {
    const char* name;
    std::function<Result<void, StateError>(ShellState&)> apply;
  };
  const std::vector<Change> changes = {
      {"add a CA", [](ShellState& s) { return s.add_ca(make_ca("ca-2", "Two")); }},
      {"replace a CA", [](ShellState& s) { return s.add_ca(make_ca("ca-1", "Replaced")); }},
      {"add a certificate", [](ShellState& s) { return s.add_certificate(make_cert("002", "ca-1")); }},
      {"replace a certificate", [](ShellState& s) { return s.add_certificate(make_cert("001", "ca-2")); }},
      {"revoke", [](ShellState& s) { return s.revoke_certificate("001", "keyCompromise"); }},
      {"store a CRL", [](ShellState& s) { return s.store_crl("ca-1", make_crl("ca-1", 2)); }},
      {"store a first CRL", [](ShellState& s) { return s.store_crl("ca-9", make_crl("ca-9", 1)); }},
  };
  {
    ShellState state = load();
    ASSERT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
    ASSERT_TRUE(state.add_certificate(make_cert("001", "ca-1")).has_value());
    ASSERT_TRUE(state.store_crl("ca-1", make_crl("ca-1", 1)).has_value());
  }
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    ShellState state = load();
    const std::string saved_text = read_file(file("state.json"));
    const PersistedState before = records_of(state);
    // state.json.tmp a directory: the new text cannot be written.
    fs::create_directories(file("state.json.tmp") / "inside");
    auto failed = change.apply(state);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), StateError::Kind::Io);
    EXPECT_EQ(failed.error().message(),
              "IO error: Failed to write " + file("state.json.tmp").string() + ": Is a directory (os error 21)");
    EXPECT_EQ(records_of(state), before);
    EXPECT_FALSE(state.dirty());
    EXPECT_EQ(read_file(file("state.json")), saved_text);

    // Space again: the next change that saves writes only itself.
    fs::remove_all(file("state.json.tmp"));
    ASSERT_TRUE(state.update_serial_counter("ca-1", 7).has_value());
    PersistedState expected = before;
    expected.cas.at("ca-1").serial_counter = 7;
    EXPECT_EQ(parse_state_json(read_file(file("state.json"))).value(), expected);
  }

  // A serial counter stays raised, so the serial is never handed out twice.
  ShellState state = load();
  fs::create_directories(file("state.json.tmp") / "inside");
  ASSERT_FALSE(state.next_serial("ca-1").has_value());
  EXPECT_EQ(state.cas().at("ca-1").serial_counter, 8u);
  fs::remove_all(file("state.json.tmp"));
  EXPECT_EQ(state.next_serial("ca-1").value(), "009");
}

// A directory at state.json.bak, where the save keeps the previous state,
// is refused by name before anything is written, and keeps what it holds.
TEST_F(ShellStateTest, ADirectoryAtTheBackupStopsTheSave) {
  {
    ShellState state = load();
    ASSERT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
  }
  fs::remove(file("state.json.bak"));
  fs::create_directory(file("state.json.bak"));
  write_file(file("state.json.bak") / "kept", "theirs");
  ShellState state = load();
  const std::string saved_text = read_file(file("state.json"));
  auto failed = state.add_ca(make_ca("ca-2", "Two"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StateError::Kind::Invalid);
  EXPECT_EQ(failed.error().text(), "Refusing to use " + file("state.json.bak").string() + ": it is a directory");
  EXPECT_FALSE(state.cas().contains("ca-2"));
  EXPECT_EQ(read_file(file("state.json")), saved_text);
  EXPECT_EQ(read_file(file("state.json.bak") / "kept"), "theirs");
  EXPECT_FALSE(fs::exists(file("state.json.tmp")));
}

// As root in a state directory another account owns, the first state.json
// (no earlier one whose owner it could keep) is that account's, as every
// entry the state makes there.
TEST_F(ShellStateTest, RootsFirstSaveInAnotherAccountsDirectoryIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  fs::create_directories(dir());
  ASSERT_EQ(::chown(dir().c_str(), 4242, 4343), 0);
  {
    ShellState state = load();
    ASSERT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
  }
  ASSERT_TRUE(fs::exists(file("state.json")));
  for (const auto& entry : fs::directory_iterator(dir())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid), "4242:4343") << entry.path();
  }
}

// The same on a disk that is really full, then freed: a revocation whose
// save failed never reaches state.json.
TEST_F(ShellStateTest, RevocationOnAFullDiskIsNotWrittenLater) {
  auto failure = testing::in_small_tmpfs(temp_.path(), "64k", [&]() -> std::string {
    auto loaded = ShellState::load(dir(), options_);
    if (!loaded) return "load: " + loaded.error().debug();
    ShellState& state = *loaded;
    if (!state.add_ca(make_ca("ca-1", "One")) || !state.add_certificate(make_cert("001", "ca-1"))) {
      return "no first save";
    }
    {
      // Fills every free block.
      std::FILE* filler = std::fopen((temp_ / "filler").c_str(), "wb");
      const std::string block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      std::fclose(filler);
    }
    auto revoked = state.revoke_certificate("001", "keyCompromise");
    if (revoked) return "revoked on a full disk";
    if (revoked.error().message() !=
        "IO error: Failed to write " + file("state.json.tmp").string() + ": No space left on device (os error 28)") {
      return "unexpected error: " + revoked.error().message();
    }
    if (state.get_certificate("001").value()->revoked) return "revocation kept in memory";
    fs::remove(temp_ / "filler");
    if (!state.store_crl("ca-1", make_crl("ca-1", 1))) return "no save after space was freed";
    auto saved = parse_state_json(read_file(file("state.json")));
    if (!saved) return "unreadable state";
    if (saved->certificates.at("001").revoked) return "the failed revocation was written later";
    return "";
  });
  if (!failure) GTEST_SKIP() << "no mount namespaces here";
  EXPECT_EQ(*failure, "");
}

TEST_F(ShellStateTest, RefusesRecordsThatCouldNotBeSaved) {
  ShellState state = load();
  auto added = state.add_ca(make_ca("ca-\xff", "Bad"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), StateError::Kind::Invalid);
  EXPECT_TRUE(state.cas().empty());
  EXPECT_FALSE(state.dirty());
}

TEST_F(ShellStateTest, LockMarkers) {
  {
    ShellState state = load();
    EXPECT_FALSE(state.locked());
  }
  fs::create_directory(file("CA_LOCKED"));  // any kind of file counts
  {
    ShellState state = load();
    EXPECT_TRUE(state.locked());
    EXPECT_TRUE(logged(log::Level::Info, "CA is LOCKED — all modifying operations are disabled"));
    // The flag changes nothing the state does.
    EXPECT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
  }
  fs::remove(file("CA_LOCKED"));
  write_file(options_.system_lock_marker, "");
  EXPECT_TRUE(load().locked());
  EXPECT_TRUE(lock_marker_present(dir(), options_.system_lock_marker));
  fs::remove(options_.system_lock_marker);
  EXPECT_FALSE(lock_marker_present(dir(), options_.system_lock_marker));
}

TEST_F(ShellStateTest, ASecondProcessIsRefusedWhileTheFirstHoldsTheDirectory) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto state = ShellState::load(dir(), options_);
    const char byte = state.has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');

  auto refused = ShellState::load(dir(), options_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StateError::Kind::Invalid);
  EXPECT_EQ(refused.error().message(),
            "Invalid state: State directory " + dir().string() + " is in use by another grelk-shell process");

  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(ShellState::load(dir(), options_).has_value());
}

// Whether another process can take the directory now: 'y' loaded, 'n' refused.
char another_process_loads(const fs::path& dir, const StateOptions& options) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(ShellState::load(dir, options).has_value() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 'y' : 'n';
}

TEST_F(ShellStateTest, ReloadTakesWhatIsOnDiskAndKeepsTheDirectory) {
  ShellState state = load();
  ASSERT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
  // What a restore leaves: another state.json, a new lock file, a marker.
  PersistedState restored;
  restored.cas.emplace("ca-2", make_ca("ca-2", "Two"));
  grelk::testing::write_file(file("state.json"), render_state_json(restored).value());
  fs::remove(file("state.lock"));
  grelk::testing::write_file(file("state.lock"), "");
  grelk::testing::write_file(file("CA_LOCKED"), "");

  ASSERT_TRUE(state.reload().has_value());
  EXPECT_FALSE(state.get_ca("ca-1").has_value());
  EXPECT_TRUE(state.get_ca("ca-2").has_value());
  EXPECT_TRUE(state.locked());
  EXPECT_EQ(another_process_loads(dir(), options_), 'n');
  // The next change builds on the restored records.
  ASSERT_TRUE(state.add_ca(make_ca("ca-3", "Three")).has_value());
  const PersistedState saved = parse_state_json(read_file(file("state.json"))).value();
  EXPECT_EQ(saved.cas.size(), 2u);
  EXPECT_TRUE(saved.cas.contains("ca-2"));
}

TEST_F(ShellStateTest, AFailedReloadRefusesEveryChangeUntilOneSucceeds) {
  ShellState state = load();
  ASSERT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
  grelk::testing::write_file(file("state.json"), "{ not json");

  auto reloaded = state.reload();
  ASSERT_FALSE(reloaded.has_value());
  const std::string refusal = *state.change_refusal();
  EXPECT_EQ(reloaded.error().message(), "Invalid state: " + refusal);
  EXPECT_TRUE(refusal.starts_with("State could not be reloaded from disk (JSON error: ")) << refusal;
  EXPECT_TRUE(refusal.ends_with("); restart the shell before changing anything")) << refusal;

  auto added = state.add_ca(make_ca("ca-2", "Two"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message(), "Invalid state: " + refusal);
  EXPECT_EQ(read_file(file("state.json")), "{ not json");

  PersistedState repaired;
  repaired.cas.emplace("ca-9", make_ca("ca-9", "Nine"));
  grelk::testing::write_file(file("state.json"), render_state_json(repaired).value());
  ASSERT_TRUE(state.reload().has_value());
  EXPECT_FALSE(state.change_refusal().has_value());
  ASSERT_TRUE(state.add_ca(make_ca("ca-2", "Two")).has_value());
  EXPECT_EQ(state.cas().size(), 2u);
}

// Checks run on a state directory this process cannot write: it loads, a
// change fails to save and is taken back. Returns 0 when all hold.
int check_read_only_directory(const fs::path& dir, const StateOptions& options) {
  auto loaded = ShellState::load(dir, options);
  if (!loaded) return 10;
  if (loaded->cas().size() != 1) return 11;
  auto added = loaded->add_ca(make_ca("ca-2", "Two"));
  if (added || added.error().kind() != StateError::Kind::Io) return 12;
  if (loaded->get_ca("ca-2") || loaded->dirty()) return 13;
  return 0;
}

TEST_F(ShellStateTest, AReadOnlyDirectoryLoadsButCannotBeSaved) {
  {
    ShellState state = load();
    ASSERT_TRUE(state.add_ca(make_ca("ca-1", "One")).has_value());
  }
  if (::geteuid() != 0) {
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(check_read_only_directory(dir(), options_), 0);
    fs::permissions(dir(), fs::perms::owner_all);
    return;
  }
  // Root writes everywhere: the check runs as another user, to whom the
  // directory is read-only.
  fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(file("state.json"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
    ::_exit(check_read_only_directory(dir(), options_));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class RecordsTest : public ShellStateTest {
 protected:
  void SetUp() override {
    ShellStateTest::SetUp();
    state_.emplace(load());
  }
  ShellState& state() { return *state_; }
  std::optional<ShellState> state_;
};

TEST_F(RecordsTest, FindsCasByIdOrAlias) {
  EXPECT_EQ(state().get_ca("root").error().message(), "CA not found: root");
  EXPECT_TRUE(state().list_cas().empty());

  ASSERT_TRUE(state().add_ca(make_ca("ca-1", "Zeta Root", CaType::Root)).has_value());
  ASSERT_TRUE(state().add_ca(make_ca("ca-3", "Alpha Software", CaType::Software)).has_value());
  for (const char* word : {"root", "ROOT", "Root"}) EXPECT_EQ(state().get_ca(word).value()->id, "ca-1") << word;
  EXPECT_EQ(state().get_ca("issuing").error().message(), "CA not found: issuing");
  EXPECT_EQ(state().get_ca("Software").error().debug(), "CaNotFound(\"Software\")");

  ASSERT_TRUE(state().add_ca(make_ca("ca-2", "Mid", CaType::Intermediate)).has_value());
  for (const char* word : {"issuing", "Intermediate", "INTERMEDIATE"}) {
    EXPECT_EQ(state().get_ca(word).value()->id, "ca-2") << word;
  }
  // An exact id wins over the alias, whatever the kind.
  ASSERT_TRUE(state().add_ca(make_ca("root", "Named root", CaType::Software)).has_value());
  EXPECT_EQ(state().get_ca("root").value()->id, "root");
  EXPECT_EQ(state().get_ca("Root").value()->id, "ca-1");

  std::vector<std::string> names;
  for (const StoredCa* ca : state().list_cas()) names.push_back(ca->common_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha Software", "Mid", "Named root", "Zeta Root"}));

  // Replacing a CA keeps nothing of the old record.
  StoredCa replacement = make_ca("ca-1", "Replaced");
  replacement.private_key_pem.reset();
  ASSERT_TRUE(state().add_ca(replacement).has_value());
  EXPECT_EQ(*state().get_ca("ca-1").value(), replacement);
}

TEST_F(RecordsTest, SerialsArePaddedCountedPerCaAndNeverReused) {
  ASSERT_TRUE(state().add_ca(make_ca("ca-1", "One")).has_value());
  ASSERT_TRUE(state().add_ca(make_ca("ca-2", "Two", CaType::Intermediate)).has_value());
  EXPECT_EQ(state().next_serial("ca-1").value(), "001");
  EXPECT_EQ(parse_state_json(read_file(file("state.json"))).value().cas.at("ca-1").serial_counter, 1u);
  ASSERT_TRUE(state().add_certificate(make_cert("001", "ca-1")).has_value());

  // ca-2's counter would give "001", which names ca-1's certificate.
  EXPECT_EQ(state().next_serial("ca-2").value(), "002");
  EXPECT_EQ(state().cas().at("ca-2").serial_counter, 2u);

  EXPECT_EQ(state().next_serial("root").error().kind(), StateError::Kind::CaNotFound);
  EXPECT_EQ(state().next_serial("nope").error().message(), "CA not found: nope");
  EXPECT_EQ(state().update_serial_counter("nope", 5).error().kind(), StateError::Kind::CaNotFound);

  ASSERT_TRUE(state().update_serial_counter("ca-1", 998).has_value());
  ASSERT_TRUE(state().update_serial_counter("ca-1", 40).has_value());  // never lowered
  EXPECT_EQ(state().next_serial("ca-1").value(), "999");
  EXPECT_EQ(state().next_serial("ca-1").value(), "1000");

  ASSERT_TRUE(state().update_serial_counter("ca-2", UINT64_MAX).has_value());
  auto exhausted = state().next_serial("ca-2");
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind(), StateError::Kind::Invalid);
  EXPECT_EQ(state().cas().at("ca-2").serial_counter, UINT64_MAX);
}

TEST_F(RecordsTest, CertificatesAreListedFilteredAndRevokedOnce) {
  for (const char* serial : {"010", "002", "100"}) ASSERT_TRUE(state().add_certificate(make_cert(serial, "ca-1")).has_value());
  ASSERT_TRUE(state().add_certificate(make_cert("050", "ca-2")).has_value());
  ASSERT_TRUE(state().add_certificate(make_cert("060", "CA-1")).has_value());

  std::vector<std::string> serials;
  for (const StoredCertificate* c : state().list_certificates("ca-1")) serials.push_back(c->serial);
  EXPECT_EQ(serials, (std::vector<std::string>{"002", "010", "100"}));
  EXPECT_EQ(state().list_certificates().size(), 5u);

  // The serial alone keys a certificate: another CA's "002" replaces it.
  ASSERT_TRUE(state().add_certificate(make_cert("002", "ca-2")).has_value());
  EXPECT_EQ(state().get_certificate("002").value()->issuer_id, "ca-2");
  EXPECT_EQ(state().get_certificate("999").error().message(), "Certificate not found: 999");

  const core::UtcDateTime before = core::UtcDateTime::now();
  ASSERT_TRUE(state().revoke_certificate("010", "").has_value());
  const StoredCertificate revoked = *state().get_certificate("010").value();
  EXPECT_TRUE(revoked.revoked);
  EXPECT_EQ(revoked.revocation_reason, "");
  ASSERT_TRUE(revoked.revoked_at.has_value());
  EXPECT_GE(*revoked.revoked_at, before);

  auto again = state().revoke_certificate("010", "keyCompromise");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Invalid state: Certificate already revoked");
  EXPECT_EQ(*state().get_certificate("010").value(), revoked);
  EXPECT_EQ(state().revoke_certificate("404", "x").error().kind(), StateError::Kind::CertNotFound);

  const PersistedState saved = parse_state_json(read_file(file("state.json"))).value();
  EXPECT_EQ(saved.certificates.at("010"), revoked);
}

TEST_F(RecordsTest, StoresCrlsUnderTheCaWord) {
  StoredCrl crl;
  crl.ca_id = "root";
  crl.crl_number = 2;
  crl.this_update = {1'700'000'000, 0};
  crl.next_update = {1'700'604'800, 0};
  crl.crl_pem = "-----BEGIN X509 CRL-----\nMII\n-----END X509 CRL-----";
  ASSERT_TRUE(state().store_crl("root", crl).has_value());
  EXPECT_EQ(parse_state_json(read_file(file("state.json"))).value().crls.at("root"), crl);
}

}  // namespace
}  // namespace grelk::shell

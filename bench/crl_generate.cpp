// `crl generate` for a CA with 10,000 and 100,000 revoked certificates,
// beside `openssl ca -gencrl` listing the same serials with the same P-256
// key in the same run:
//   BM_GenerateInShell    ShellState::generate_crl in a loaded state (read
//                         the serials, encode, sign, save state.json, write
//                         the DER copy)
//   BM_CommandLineVsOpenssl
//                         grelk-shell -c "crl generate ..." as a new process
//                         (adds start-up and the reading of state.json), each
//                         iteration followed by openssl ca -gencrl on an
//                         index.txt of the same revocations: "openssl_ms" and
//                         the pairwise "per_openssl"; "load_ms" is
//                         grelk-shell -c "ca list" on the same state, which
//                         reads state.json and does little else
// The stored certificates are one real leaf with its 20-byte serial replaced,
// so each record has a certificate of real size and layout (only the serial
// is read; no signature is checked when a CRL is made).
// With GRELK_BENCH_FIXTURE_DIR set, the fixtures are made there and kept, for
// timing the two commands from outside.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_ca.h"
#include "bench_support.h"
#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/encoding/hex.h"
#include "core/encoding/pem.h"
#include "shell/state/shell_state.h"
#include "shell/state/state_json.h"

namespace {

namespace fs = std::filesystem;
using grelk::ByteView;
using grelk::Bytes;
using grelk::bench::FixturesBySize;
using grelk::bench::fake_pem;
using grelk::bench::run_quietly;
using grelk::bench::shell_binary;
using grelk::bench::write_text;
using grelk::core::AlgorithmId;
using grelk::shell::ShellState;

constexpr const char* kCaId = "root-0000bench";

struct Fixture {
  fs::path dir;
  fs::path state_dir() const { return dir / "state"; }
  fs::path openssl_config() const { return dir / "openssl" / "openssl.cnf"; }
};

// YYMMDDHHMMSSZ, as index.txt writes times.
std::string index_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
  return text;
}

// A real P-256 CA; `revoked` certificate records under it, every one revoked
// (two in three with a reason), in state.json and in an OpenSSL CA database.
const Fixture& fixture(std::size_t revoked) {
  static FixturesBySize<Fixture> fixtures;
  static std::map<std::size_t, Fixture> kept;
  const char* keep = std::getenv("GRELK_BENCH_FIXTURE_DIR");
  auto& made = keep ? kept : fixtures.made;
  if (auto it = made.find(revoked); it != made.end()) return it->second;
  Fixture f;
  if (keep) {
    f.dir = fs::path(keep) / ("crl-" + std::to_string(revoked));
    fs::remove_all(f.dir);
  } else {
    std::string pattern = (fs::temp_directory_path() / "grelk-bench-crl-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    f.dir = pattern;
  }
  fs::create_directories(f.state_dir());
  fs::create_directories(f.openssl_config().parent_path());

  const grelk::bench::BenchCa bench_ca = grelk::bench::make_bench_ca(kCaId, revoked);
  const grelk::shell::StoredCa& ca = bench_ca.record;
  const grelk::core::Certificate& ca_certificate = bench_ca.certificate;

  auto leaf_key = grelk::core::KeyPair::generate(AlgorithmId::EcdsaP256).value();
  grelk::core::SubjectAltName san;
  san.dns_names = {"host.example.com"};
  const Bytes leaf = grelk::core::CertificateBuilder::create(
                         grelk::core::NameBuilder("host.example.com").organization("Bench").build(),
                         leaf_key.public_key_der().value(), AlgorithmId::EcdsaP256)
                         .issuer_name(ca_certificate.subject().value())
                         .authority_key_identifier(ca_certificate.subject_key_identifier().value())
                         .basic_constraints(false, std::nullopt)
                         .key_usage(grelk::core::KeyUsage{0x80})
                         .subject_alt_name(san)
                         .build_and_sign(bench_ca.key.algorithm())
                         .value()
                         .der();
  const ByteView template_serial = grelk::core::certificate_serial(leaf).value();
  const std::size_t serial_at = static_cast<std::size_t>(template_serial.data() - leaf.data());
  if (template_serial.size() != 20) std::abort();

  grelk::shell::PersistedState state;
  state.cas[ca.id] = ca;
  std::mt19937_64 random(7);
  std::mt19937 text_random(7);
  const std::int64_t now = grelk::core::UtcDateTime::now().seconds;
  std::string index;
  for (std::size_t i = 1; i <= revoked; ++i) {
    Bytes der = leaf;
    for (std::size_t b = 0; b < 20; ++b) der[serial_at + b] = static_cast<std::uint8_t>(random());
    der[serial_at] = static_cast<std::uint8_t>((der[serial_at] & 0x7f) | 0x01);  // positive, minimal
    char serial[24];
    std::snprintf(serial, sizeof serial, "%03zu", i);
    grelk::shell::StoredCertificate record;
    record.serial = serial;
    record.subject_cn = std::string("host-") + serial + ".example.com";
    record.subject_dn = "CN=" + record.subject_cn + ",O=Bench";
    record.issuer_id = kCaId;
    record.algorithm = AlgorithmId::EcdsaP256;
    record.profile = "tls-server";
    record.not_before = {now - 86'400, 0};
    record.not_after = {now + 365 * 86'400, 0};
    record.created_at = record.not_before;
    record.revoked = true;
    record.revoked_at = grelk::core::UtcDateTime{now - static_cast<std::int64_t>(i), 0};
    const char* reason = i % 3 == 0 ? nullptr : i % 3 == 1 ? "keyCompromise" : "superseded";
    if (reason) record.revocation_reason = reason;
    record.certificate_pem = grelk::pem::encode("CERTIFICATE", der, grelk::pem::LineStyle::kCertificate);
    record.private_key_pem = grelk::SecretString(fake_pem("PRIVATE KEY", 160, text_random));
    index += "R\t" + index_time(record.not_after.seconds) + "\t" + index_time(record.revoked_at->seconds) +
             (reason ? std::string(",") + reason : "") + "\t" +
             grelk::hex::encode_upper(ByteView(der).subspan(serial_at, 20)) + "\tunknown\t/O=Bench/CN=" +
             record.subject_cn + "\n";
    state.certificates[record.serial] = std::move(record);
  }
  write_text(f.state_dir() / "state.json", grelk::shell::render_state_json(state).value());

  const fs::path openssl = f.openssl_config().parent_path();
  write_text(openssl / "index.txt", index);
  write_text(openssl / "crlnumber", "01\n");
  write_text(openssl / "ca.crt", *ca.certificate_pem);
  write_text(openssl / "ca.key", std::string(ca.private_key_pem->data(), ca.private_key_pem->size()));
  write_text(f.openssl_config(), "[ ca ]\ndefault_ca = bench\n[ bench ]\ndir = " + openssl.string() +
                                     "\ndatabase = $dir/index.txt\ncrlnumber = $dir/crlnumber\n"
                                     "certificate = $dir/ca.crt\nprivate_key = $dir/ca.key\n"
                                     "default_md = sha256\ndefault_crl_hours = 24\ncrl_extensions = crl_ext\n"
                                     "[ crl_ext ]\nauthorityKeyIdentifier = keyid:always\n");
  return made.emplace(revoked, f).first->second;
}

std::vector<std::string> openssl_gencrl(const Fixture& f) {
  return {"openssl", "ca", "-batch", "-config", f.openssl_config().string(), "-gencrl", "-out",
          (f.dir / "openssl" / "crl.pem").string()};
}

void BM_GenerateInShell(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  grelk::shell::StateOptions options;
  options.system_lock_marker = "/nonexistent/CA_LOCKED";
  auto state = ShellState::load(f.state_dir(), options);
  if (!state) return bench.SkipWithError(state.error().message().c_str());
  for (auto _ : bench) {
    auto generated = state->generate_crl(kCaId, 24);
    if (!generated) return bench.SkipWithError(generated.error().message().c_str());
    if ((*generated)->revoked_count != static_cast<std::uint64_t>(bench.range(0))) {
      return bench.SkipWithError("entries missing from the CRL");
    }
  }
}

double seconds_of(const std::vector<std::string>& argv, bool& failed) {
  const auto start = std::chrono::steady_clock::now();
  failed = run_quietly(argv) != 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CommandLineVsOpenssl(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  setenv("GRELK_LOG", "", 1);  // set but empty: nothing logged
  const std::vector<std::string> ours = {shell_binary().string(), "-s", f.state_dir().string(), "-c",
                                         std::string("crl generate ") + kCaId};
  const std::vector<std::string> theirs = openssl_gencrl(f);
  const std::vector<std::string> load = {shell_binary().string(), "-s", f.state_dir().string(), "-c", "ca list"};
  double ours_total = 0;
  double theirs_total = 0;
  double load_total = 0;
  for (auto _ : bench) {
    bool failed = false;
    const double ours_seconds = seconds_of(ours, failed);
    if (failed) return bench.SkipWithError("grelk-shell crl generate failed");
    const double theirs_seconds = seconds_of(theirs, failed);
    if (failed) return bench.SkipWithError("openssl ca -gencrl failed");
    load_total += seconds_of(load, failed);
    if (failed) return bench.SkipWithError("grelk-shell ca list failed");
    bench.SetIterationTime(ours_seconds);
    ours_total += ours_seconds;
    theirs_total += theirs_seconds;
  }
  bench.counters["openssl_ms"] = 1e3 * theirs_total / static_cast<double>(bench.iterations());
  bench.counters["per_openssl"] = ours_total / theirs_total;
  bench.counters["load_ms"] = 1e3 * load_total / static_cast<double>(bench.iterations());
}

BENCHMARK(BM_GenerateInShell)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandLineVsOpenssl)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

// PKCS#12 export of one ECDSA P-256 certificate with its CA certificate,
// beside openssl writing the nearest file it can in the same run (PBES2 with
// AES-256-CBC for key and certificates, an HMAC-SHA-256 MAC, 10000
// iterations; its salts are shorter). All three are dominated by PBKDF2.
//   BM_EncodePkcs12          the core writer in-process
//   BM_CertExportCommandLine grelk-shell -c "cert export 001 --pfx -o ..."
//                            as a new process (start-up, state load, PEM and
//                            DER decoding, writing the file)
//   BM_OpensslPkcs12Export   openssl pkcs12 -export with those settings

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/cert/pkcs12.h"
#include "shell/state/state_json.h"

namespace {

namespace fs = std::filesystem;
using grelk::bench::shell_binary;
using grelk::bench::run_quietly;
using grelk::bench::write_text;
using grelk::core::AlgorithmId;
using grelk::core::Certificate;
using grelk::core::CertificateBuilder;
using grelk::core::NameBuilder;

constexpr const char* kPassword = "bench password";

struct Fixture {
  fs::path dir;
  Certificate ca;
  Certificate leaf;
  grelk::SecretBytes leaf_key;
};

std::string pem_text(const grelk::SecretString& pem) { return std::string(pem.data(), pem.size()); }

// A new directory, removed with what it holds at exit.
struct ScratchDirectory {
  fs::path path;
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "grelk-bench-pkcs12-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A P-256 CA and one certificate it issued, as PEM files and as the state
// directory `dir`/state, made once.
const Fixture& fixture() {
  static const ScratchDirectory scratch;
  static const Fixture made = [] {
    auto ca_key = grelk::core::KeyPair::generate(AlgorithmId::EcdsaP256).value();
    auto leaf_key = grelk::core::KeyPair::generate(AlgorithmId::EcdsaP256).value();
    auto ca = CertificateBuilder::create(NameBuilder("Bench Root CA").organization("Bench").build(),
                                         ca_key.public_key_der().value(), AlgorithmId::EcdsaP256)
                  .basic_constraints(true, std::nullopt)
                  .build_and_sign(ca_key.algorithm())
                  .value();
    auto leaf = CertificateBuilder::create(NameBuilder("host.example").organization("Bench").build(),
                                           leaf_key.public_key_der().value(), AlgorithmId::EcdsaP256)
                    .issuer_name(ca.subject().value())
                    .basic_constraints(false, std::nullopt)
                    .build_and_sign(ca_key.algorithm())
                    .value();
    Fixture f{scratch.path, ca, leaf, leaf_key.private_key_der().value()};
    write_text(f.dir / "ca.crt", grelk::core::encode_certificate_pem(ca).value());
    write_text(f.dir / "leaf.crt", grelk::core::encode_certificate_pem(leaf).value());
    write_text(f.dir / "leaf.key", pem_text(leaf_key.private_key_pem().value()));

    grelk::shell::PersistedState state;
    grelk::shell::StoredCa ca_record;
    ca_record.id = "root-0000bench";
    ca_record.common_name = "Bench Root CA";
    ca_record.algorithm = AlgorithmId::EcdsaP256;
    ca_record.expires_at = ca.not_after();
    ca_record.serial_counter = 1;
    ca_record.certificate_pem = grelk::core::encode_certificate_pem(ca).value();
    state.cas[ca_record.id] = ca_record;
    grelk::shell::StoredCertificate record;
    record.serial = "001";
    record.subject_cn = "host.example";
    record.subject_dn = "CN=host.example,O=Bench";
    record.issuer_id = ca_record.id;
    record.algorithm = AlgorithmId::EcdsaP256;
    record.profile = "tls-server";
    record.not_after = leaf.not_after();
    record.certificate_pem = grelk::core::encode_certificate_pem(leaf).value();
    record.private_key_pem = leaf_key.private_key_pem().value();
    state.certificates[record.serial] = record;
    fs::create_directories(f.dir / "state");
    write_text(f.dir / "state" / "state.json", grelk::shell::render_state_json(state).value());
    return f;
  }();
  return made;
}

void BM_EncodePkcs12(benchmark::State& bench) {
  const Fixture& f = fixture();
  for (auto _ : bench) {
    auto pfx = grelk::core::encode_pkcs12(f.leaf_key.view(), f.leaf, {&f.ca, 1}, "host.example", kPassword);
    if (!pfx) return bench.SkipWithError(pfx.error().message().c_str());
    benchmark::DoNotOptimize(pfx);
  }
}

void BM_CertExportCommandLine(benchmark::State& bench) {
  const Fixture& f = fixture();
  const std::string binary = shell_binary().string();
  const std::string line =
      "cert export 001 --pfx -o " + (f.dir / "shell.pfx").string() + " --password '" + kPassword + "'";
  setenv("GRELK_LOG", "", 1);  // set but empty: nothing logged
  for (auto _ : bench) {
    if (run_quietly({binary, "-s", (f.dir / "state").string(), "-c", line}) != 0) {
      return bench.SkipWithError("grelk-shell failed");
    }
  }
}

void BM_OpensslPkcs12Export(benchmark::State& bench) {
  const Fixture& f = fixture();
  for (auto _ : bench) {
    if (run_quietly({"openssl", "pkcs12", "-export", "-keypbe", "AES-256-CBC", "-certpbe", "AES-256-CBC", "-macalg",
                     "sha256", "-iter", "10000", "-inkey", (f.dir / "leaf.key").string(), "-in",
                     (f.dir / "leaf.crt").string(), "-certfile", (f.dir / "ca.crt").string(), "-name", "host.example",
                     "-out", (f.dir / "openssl.pfx").string(), "-passout", std::string("pass:") + kPassword}) != 0) {
      return bench.SkipWithError("openssl pkcs12 failed");
    }
  }
}

BENCHMARK(BM_EncodePkcs12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CertExportCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslPkcs12Export)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

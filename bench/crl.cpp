// A CRL of 100,000 and of 1,000,000 entries: our encoder beside OpenSSL's
// X509_CRL API building and signing the same list with the same P-256 key.
// Both start from the same plain list of serials, dates and reasons and end
// with the DER bytes of the signed CRL. Then the PEM text of the 100,000-entry
// CRL, ours beside OpenSSL's PEM writer.

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <stdexcept>

#include "core/algo/key_pair.h"
#include "core/cert/name.h"
#include "core/crl/builder.h"
#include "core/ossl.h"

namespace {

using grelk::Bytes;
using grelk::core::KeyPair;
using grelk::core::UtcDateTime;
namespace crl = grelk::core::crl;

// One entry of the plain list both encoders start from, so neither side is timed on a different
// input.
struct Revocation {
  Bytes serial;  // INTEGER content octets
  std::int64_t revoked_at;
  int reason;  // -1: none
};

// Built once per run. `lists` caches one generated list per entry count.
struct Setup {
  std::optional<KeyPair> key;
  grelk::ossl::Pkey pkey;
  Bytes issuer;
  Bytes key_id;
  std::int64_t now = 0;
  std::map<std::size_t, std::vector<Revocation>> lists;
};

// Unwraps a result or throws with its message, moving the value out.
template <typename T>
T must(grelk::Result<T, grelk::core::Error> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.key.emplace(must(KeyPair::generate(grelk::core::AlgorithmId::EcdsaP256)));
    auto pkcs8 = must(s.key->private_key_der());
    const unsigned char* p = pkcs8.data();
    // OpenSSL reads the same PKCS#8 key, so both CRLs are signed by one P-256 key.
    s.pkey.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
    if (!s.pkey) throw std::runtime_error("OpenSSL cannot read the key");
    s.issuer = must(grelk::core::NameBuilder("Bench CA").organization("Grelk").build().to_der());
    // A fixed 20-byte identifier, not derived from the key, used as the same value by both
    // encoders.
    s.key_id = Bytes(20, 0x5a);
    // Captured once, so both encoders use identical thisUpdate, nextUpdate and revocation dates in
    // every iteration.
    s.now = UtcDateTime::now().seconds;
    return s;
  }();
  return s;
}

// 20-byte serials with the top bit clear, as certificates carry them; two in
// three entries with a reason code.
const std::vector<Revocation>& list_of(std::size_t count) {
  Setup& s = setup();
  // `operator[]` creates an empty vector for a new count, and an empty list means it has not been
  // generated yet.
  auto& list = s.lists[count];
  if (list.empty()) {
    list.reserve(count);
    // A fixed seed makes the list identical across runs and benchmarks.
    std::uint64_t state = 0x9e3779b97f4a7c15;
    for (std::size_t i = 0; i < count; ++i) {
      Revocation r;
      r.serial.resize(20);
      for (auto& b : r.serial) {
        // Each xorshift step feeds one serial byte, the low 8 bits of the state.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<std::uint8_t>(state);
      }
      // Clears the sign bit and sets bit 0 so the first byte is never zero, keeping the 20 content
      // octets positive and minimal. For example, 0x80 becomes 0x01 and 0x3c becomes 0x3d.
      r.serial[0] = static_cast<std::uint8_t>((r.serial[0] & 0x7f) | 0x01);
      // Entry i is dated i seconds before now, so dates fall one second apart going back.
      r.revoked_at = s.now - static_cast<std::int64_t>(i);
      // Entries with i % 3 == 0 get no reason, i % 3 == 1 gets code 1, and i % 3 == 2 gets code 4.
      // Of 100,000 entries, 33,334 carry no reason.
      r.reason = i % 3 == 0 ? -1 : i % 3 == 1 ? 1 : 4;
      list.push_back(std::move(r));
    }
  }
  return list;
}

// Converting the plain list into builder entries happens inside each call, as the OpenSSL side
// also converts every entry per iteration.
Bytes our_crl(const std::vector<Revocation>& list) {
  Setup& s = setup();
  crl::CrlBuilder b;
  b.issuer = s.issuer;
  b.authority_key_id = s.key_id;
  // The CRL number 7 and the one-day nextUpdate match the values the OpenSSL benchmark sets.
  b.crl_number = 7;
  b.this_update = UtcDateTime{s.now, 0};
  b.next_update = UtcDateTime{s.now + 86'400, 0};
  b.entries.reserve(list.size());
  for (const Revocation& r : list) {
    crl::CrlEntry entry;
    entry.serial = r.serial;
    entry.revocation_date = UtcDateTime{r.revoked_at, 0};
    if (r.reason >= 0) entry.reason = static_cast<crl::ReasonCode>(r.reason);
    b.entries.push_back(std::move(entry));
  }
  // `validate()` runs before signing, and a rejected builder throws rather than being timed.
  if (!b.validate()) throw std::runtime_error("invalid CRL");
  return must(b.sign(s.key->algorithm()));
}

void BM_Ours(benchmark::State& state) {
  // The list is generated before the loop, so its creation is not timed.
  const auto& list = list_of(static_cast<std::size_t>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    Bytes der = our_crl(list);
    size = der.size();
    benchmark::DoNotOptimize(der.data());
  }
  // Reports the DER size from the last iteration, and every iteration encodes the same list.
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_OpenSSL(benchmark::State& state) {
  Setup& s = setup();
  const auto& list = list_of(static_cast<std::size_t>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    grelk::ossl::X509Crl crl(X509_CRL_new());
    // Version field 1 encodes a v2 CRL, which extensions require.
    X509_CRL_set_version(crl.get(), 1);
    const unsigned char* p = s.issuer.data();
    grelk::ossl::X509Name issuer(d2i_X509_NAME(nullptr, &p, static_cast<long>(s.issuer.size())));
    X509_CRL_set_issuer_name(crl.get(), issuer.get());
    // `ASN1_TIME_set` with null allocates a new time. The `set1` calls copy it, so both are freed
    // right after.
    ASN1_TIME* last = ASN1_TIME_set(nullptr, s.now);
    ASN1_TIME* next = ASN1_TIME_set(nullptr, s.now + 86'400);
    X509_CRL_set1_lastUpdate(crl.get(), last);
    X509_CRL_set1_nextUpdate(crl.get(), next);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    for (const Revocation& r : list) {
      X509_REVOKED* revoked = X509_REVOKED_new();
      ASN1_INTEGER* serial = ASN1_INTEGER_new();
      // `ASN1_STRING_set` copies the content octets as they are. The serials are positive by
      // construction, so the bytes need no sign handling.
      ASN1_STRING_set(serial, r.serial.data(), static_cast<int>(r.serial.size()));
      X509_REVOKED_set_serialNumber(revoked, serial);
      ASN1_INTEGER_free(serial);
      ASN1_TIME* date = ASN1_TIME_set(nullptr, r.revoked_at);
      X509_REVOKED_set_revocationDate(revoked, date);
      ASN1_TIME_free(date);
      if (r.reason >= 0) {
        ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
        ASN1_ENUMERATED_set(reason, r.reason);
        // Flags 0 add crlReason as a non-critical extension with the default add mode.
        X509_REVOKED_add1_ext_i2d(revoked, NID_crl_reason, reason, 0, 0);
        ASN1_ENUMERATED_free(reason);
      }
      // `add0` hands `revoked` to the CRL, which is why it is not freed here.
      X509_CRL_add0_revoked(crl.get(), revoked);
    }
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, 7);
    X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number, 0, 0);
    ASN1_INTEGER_free(number);
    AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
    aki->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(aki->keyid, s.key_id.data(), static_cast<int>(s.key_id.size()));
    X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, aki, 0, 0);
    AUTHORITY_KEYID_free(aki);
    // Signing with SHA-256 matches the P-256 key used by our encoder.
    if (X509_CRL_sign(crl.get(), s.pkey.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_CRL_sign failed");
    unsigned char* out = nullptr;
    int length = i2d_X509_CRL(crl.get(), &out);
    if (length <= 0) throw std::runtime_error("i2d_X509_CRL failed");
    size = static_cast<std::size_t>(length);
    benchmark::DoNotOptimize(out);
    OPENSSL_free(out);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

// The PEM text of the signed CRL: ours, and OpenSSL's PEM writer on the same
// CRL (parsed once, outside the loop).
void BM_PemOurs(benchmark::State& state) {
  // Building and signing the CRL happen once, outside the loop, so only PEM encoding is timed.
  const Bytes der = our_crl(list_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::string pem = crl::crl_pem(der);
    benchmark::DoNotOptimize(pem.data());
  }
}

void BM_PemOpenSSL(benchmark::State& state) {
  const Bytes der = our_crl(list_of(static_cast<std::size_t>(state.range(0))));
  const unsigned char* p = der.data();
  // OpenSSL parses our DER, so both PEM writers encode the same bytes. A parse failure throws
  // before timing starts.
  grelk::ossl::X509Crl crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!crl) throw std::runtime_error("OpenSSL cannot read our CRL");
  for (auto _ : state) {
    // A fresh memory BIO per iteration makes each write start from an empty buffer.
    grelk::ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) throw std::runtime_error("PEM_write_bio_X509_CRL failed");
    char* text = nullptr;
    benchmark::DoNotOptimize(BIO_get_mem_data(bio.get(), &text));
  }
}

// CRL building is measured at 100,000 and 1,000,000 entries, while the PEM benchmarks use only the
// 100,000-entry list.
BENCHMARK(BM_Ours)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PemOurs)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PemOpenSSL)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

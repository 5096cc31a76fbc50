#pragma once
// A real ECDSA P-256 root CA, as the benchmarks over a shell state record it:
// its key, its certificate and its StoredCa record.

#include <cstdint>
#include <string>

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "shell/state/records.h"

namespace grelk::bench {

struct BenchCa {
  core::KeyPair key;
  core::Certificate certificate;
  shell::StoredCa record;
};

// "Bench Root CA", valid for 20 years, its serial counter at `serial_counter`.
inline BenchCa make_bench_ca(const std::string& id, std::uint64_t serial_counter) {
  auto key = core::KeyPair::generate(core::AlgorithmId::EcdsaP256).value();
  auto certificate = core::CertificateBuilder::create(core::NameBuilder("Bench Root CA").organization("Bench").build(),
                                                      key.public_key_der().value(), core::AlgorithmId::EcdsaP256)
                         .validity(core::Validity::years_from_now(20).value())
                         .basic_constraints(true, std::nullopt)
                         .key_usage(core::KeyUsage{0x61})
                         .build_and_sign(key.algorithm())
                         .value();
  shell::StoredCa ca;
  ca.id = id;
  ca.common_name = "Bench Root CA";
  ca.algorithm = core::AlgorithmId::EcdsaP256;
  ca.created_at = core::UtcDateTime::now();
  ca.expires_at = certificate.not_after();
  ca.certificate_pem = core::encode_certificate_pem(certificate).value();
  ca.private_key_pem = key.private_key_pem().value();
  ca.serial_counter = serial_counter;
  return BenchCa{std::move(key), std::move(certificate), std::move(ca)};
}

}  // namespace grelk::bench

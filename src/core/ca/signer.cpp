#include "core/ca/signer.h"

#include "core/algo/key_pair.h"

namespace grelk::core {
namespace {

// A signature that failed is a signing error, unless memory ran out.
Error signing_failure(const Error& error) {
  if (error.kind() == ErrorKind::OutOfMemory) return error;
  return Error::signing_error(error.message());
}

}  // namespace

Signer Signer::software(SecretBytes pkcs8_der, AlgorithmId algorithm) {
  return Signer(SoftwareKey{std::move(pkcs8_der), algorithm});
}

Signer Signer::key_store(std::string key_id, std::shared_ptr<KeyStore> store, AlgorithmId algorithm) {
  return Signer(StoreKey{std::move(key_id), std::move(store), algorithm});
}

AlgorithmId Signer::algorithm() const {
  return std::visit([](const auto& form) { return form.algorithm; }, form_);
}

Result<Bytes, Error> Signer::sign(ByteView data) const {
  if (const auto* software = std::get_if<SoftwareKey>(&form_)) {
    // Imported for this one signature only: the parsed key lives no longer
    // than the call.
    KeyPair key = GRELK_TRY(KeyPair::from_pkcs8_der(software->pkcs8_der.view(), software->algorithm));
    auto signature = key.sign(data);
    if (!signature) return unexpected(signing_failure(signature.error()));
    return std::move(signature).value();
  }
  const auto& stored = std::get<StoreKey>(form_);
  auto signature = stored.store->sign(stored.key_id, data);
  if (!signature) return unexpected(Error::signing_error(signature.error().message()));
  return std::move(signature).value();
}

Result<Bytes, Error> Signer::public_key_der() const {
  if (const auto* software = std::get_if<SoftwareKey>(&form_)) {
    KeyPair key = GRELK_TRY(KeyPair::from_pkcs8_der(software->pkcs8_der.view(), software->algorithm));
    return key.public_key_der();
  }
  const auto& stored = std::get<StoreKey>(form_);
  auto der = stored.store->public_key(stored.key_id);
  if (!der) return unexpected(Error::storage(der.error().message()));
  return std::move(der).value();
}

}  // namespace grelk::core

/*
 * Decides whether a PKCS#8 private key belongs to a certificate by signing a fresh random
 * challenge and verifying it with the certificate's public key. The helper returns false at the
 * first OpenSSL failure; the public function then clears the OpenSSL error queue.
 */
#include "core/cert/key_possession.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "core/ossl.h"

namespace grelk::core {
namespace {

bool signs_and_verifies(const SecretBytes& pkcs8_der, const Certificate& certificate) {
  const unsigned char* p = pkcs8_der.data();
  // d2i advances p; the OpenSSL handle wrapper takes ownership of the decoded structure.
  ossl::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8_der.size())));
  if (!info) return false;
  ossl::Pkey key(EVP_PKCS82PKEY(info.get()));
  EVP_PKEY* public_key = X509_get0_pubkey(certificate.native());
  // X509_get0_pubkey does not transfer ownership, so public_key is not freed here.
  if (!key || !public_key) return false;

  std::array<unsigned char, 32> challenge;
  // 32 random bytes, so a signature made earlier cannot be replayed.
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) return false;
  // Each key's own default digest: none for Edwards keys, the bound one for
  // an RSA-PSS key restricted to a digest (which refuses any other), SHA-256
  // for the rest.
  const EVP_MD* md = nullptr;

  ossl::MdCtx sign_ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  // With a null output buffer, the first EVP_DigestSign only reports the largest signature length.
  if (!sign_ctx || EVP_DigestSignInit(sign_ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(sign_ctx.get(), nullptr, &length, challenge.data(), challenge.size()) != 1) {
    return false;
  }
  Bytes signature(length);
  if (EVP_DigestSign(sign_ctx.get(), signature.data(), &length, challenge.data(), challenge.size()) != 1) {
    return false;
  }
  // The real signature can be shorter than the reported maximum, as ECDSA's DER signatures often
  // are.
  signature.resize(length);

  ossl::MdCtx verify_ctx(EVP_MD_CTX_new());
  // The same null digest lets the verifier pick the key's default, which matches the signer when
  // the keys match.
  return verify_ctx && EVP_DigestVerifyInit(verify_ctx.get(), nullptr, md, nullptr, public_key) == 1 &&
         EVP_DigestVerify(verify_ctx.get(), signature.data(), signature.size(), challenge.data(),
                          challenge.size()) == 1;
}

}  // namespace

bool key_signs_for_certificate(const SecretBytes& pkcs8_der, const Certificate& certificate) {
  const bool signs = signs_and_verifies(pkcs8_der, certificate);
  // Clears errors left by any failed step, so a false result leaves no stale errors for later
  // OpenSSL calls.
  ERR_clear_error();
  return signs;
}

}  // namespace grelk::core

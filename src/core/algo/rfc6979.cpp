/*
 * Derives deterministic ECDSA nonces with an HMAC_DRBG that runs on one reusable OpenSSL MAC
 * context. create reduces the message hash to an rlen-byte string, seeds K and V from the private
 * key and that string through two update rounds, and returns the object. next then draws V blocks
 * until they cover qlen bits and keeps the first candidate in [1, q). K and V are held as
 * SecretBytes. Between calls the MAC context stays keyed with the latest K, and next relies on
 * that when it passes an empty key to hmac.
 */
#include "core/algo/rfc6979.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <memory>

namespace grelk::core {
namespace {

EVP_MAC* hmac_algorithm() {
  // Fetched once: fetching costs more than a whole HMAC of a few blocks.
  static const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                                     EVP_MAC_free);
  return mac.get();
}

}  // namespace

Result<Rfc6979Nonces, std::string> Rfc6979Nonces::create(const EVP_MD* md, const BIGNUM* order, ByteView private_key,
                                                         ByteView digest) {
  EVP_MAC* algorithm = hmac_algorithm();
  if (!algorithm) return unexpected(ossl::last_error());
  ossl::MacCtx ctx(EVP_MAC_CTX_new(algorithm));
  if (!ctx) return unexpected(ossl::last_error());
  // The HMAC's hash is named by its string; a size of 0 lets OpenSSL take the string's own length.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return unexpected(ossl::last_error());

  Rfc6979Nonces nonces(std::move(ctx), order);
  const std::size_t hlen = static_cast<std::size_t>(EVP_MD_get_size(md));
  const std::size_t rlen = static_cast<std::size_t>(BN_num_bytes(order));
  // x must arrive padded to rlen bytes (32 for a 256-bit order), because it is fed to the HMAC as
  // int2octets(x) without re-encoding.
  if (private_key.size() != rlen) return unexpected(std::string("private key of the wrong width"));

  // bits2octets(h1) = int2octets(bits2int(h1) mod q); bits2int(h1) < 2^qlen < 2q,
  // so one subtraction reduces it.
  ossl::Bignum z(BN_new());
  if (!z) return unexpected(ossl::last_error());
  GRELK_TRY_VOID(nonces.bits_to_int(digest, z.get()));
  if (BN_cmp(z.get(), order) >= 0 && BN_sub(z.get(), z.get(), order) != 1) return unexpected(ossl::last_error());
  Bytes h_octets(rlen);
  if (BN_bn2binpad(z.get(), h_octets.data(), static_cast<int>(rlen)) < 0) return unexpected(ossl::last_error());

  // Steps b to g.
  nonces.v_ = SecretBytes(hlen);
  // Step b sets V to hlen bytes of 0x01 and step c makes K hlen bytes. Steps d to g are the two
  // update rounds below, with markers 0x00 and 0x01, over x followed by the reduced hash.
  std::fill(nonces.v_.data(), nonces.v_.data() + hlen, 0x01);
  nonces.k_ = SecretBytes(hlen);
  SecretBytes seed;
  seed.append(private_key);
  seed.append(h_octets);
  GRELK_TRY_VOID(nonces.update(0x00, seed.view()));
  GRELK_TRY_VOID(nonces.update(0x01, seed.view()));
  return nonces;
}

Result<void, std::string> Rfc6979Nonces::update(std::uint8_t marker, ByteView extra) {
  const std::uint8_t m[] = {marker};
  SecretBytes next_k;
  // The new K is the HMAC under the old K of V, the marker and extra. The new V then uses the new
  // K, which also leaves the context keyed with K for next.
  GRELK_TRY_VOID(hmac(k_.view(), {v_.view(), m, extra}, next_k));
  k_ = std::move(next_k);
  SecretBytes next_v;
  GRELK_TRY_VOID(hmac(k_.view(), {v_.view()}, next_v));
  v_ = std::move(next_v);
  return {};
}

Result<void, std::string> Rfc6979Nonces::hmac(ByteView key, std::initializer_list<ByteView> parts, SecretBytes& out) {
  EVP_MAC_CTX* ctx = mac_.get();
  // An empty key becomes a null pointer, so the context re-initialises with the key it already
  // holds.
  const unsigned char* key_data = key.empty() ? nullptr : key.data();
  if (EVP_MAC_init(ctx, key_data, key.size(), nullptr) != 1) return unexpected(ossl::last_error());
  for (ByteView part : parts) {
    if (EVP_MAC_update(ctx, part.data(), part.size()) != 1) return unexpected(ossl::last_error());
  }
  // The buffer is sized to the MAC length (hlen) and trimmed to the length that final reports.
  out = SecretBytes(EVP_MAC_CTX_get_mac_size(ctx));
  std::size_t length = 0;
  if (EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1) return unexpected(ossl::last_error());
  out.resize(length);
  return {};
}

Result<void, std::string> Rfc6979Nonces::bits_to_int(ByteView bits, BIGNUM* out) const {
  const int qlen = BN_num_bits(order_);
  // The bytes are read as a big-endian integer, and only input longer than qlen bits is shifted.
  // For example, a 384-bit SHA-384 hash with a 256-bit order loses its last 128 bits.
  if (!BN_bin2bn(bits.data(), static_cast<int>(bits.size()), out)) return unexpected(ossl::last_error());
  const int blen = static_cast<int>(bits.size()) * 8;
  if (blen > qlen && BN_rshift(out, out, blen - qlen) != 1) return unexpected(ossl::last_error());
  return {};
}

Result<void, std::string> Rfc6979Nonces::next(BIGNUM* k) {
  // After a rejected candidate: K = HMAC_K(V || 0x00), V = HMAC_K(V).
  if (started_) GRELK_TRY_VOID(update(0x00, {}));
  started_ = true;
  const std::size_t qlen = static_cast<std::size_t>(BN_num_bits(order_));
  for (;;) {
    SecretBytes t;
    // This is step h2. For example, a 521-bit order with SHA-256 needs three 32-byte blocks (768
    // bits), of which bits_to_int keeps the leftmost 521.
    while (t.size() * 8 < qlen) {
      // The context is still keyed with K: every step before this one ended
      // with V = HMAC_K(V).
      SecretBytes next_v;
      GRELK_TRY_VOID(hmac({}, {v_.view()}, next_v));
      v_ = std::move(next_v);
      t.append(v_.view());
    }
    GRELK_TRY_VOID(bits_to_int(t.view(), k));
    // Step h3 accepts k only in [1, q−1]; otherwise K and V are updated and a fresh T is drawn.
    if (!BN_is_zero(k) && BN_cmp(k, order_) < 0) return {};
    GRELK_TRY_VOID(update(0x00, {}));
  }
}

}  // namespace grelk::core

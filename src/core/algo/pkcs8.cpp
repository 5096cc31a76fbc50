#include "core/algo/pkcs8.h"

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/x509.h>

#include "core/der/writer.h"
#include "core/encoding/pem.h"
#include "core/ossl.h"

namespace grelk::core::pkcs8 {

std::string asn1_error(const der::DerError& error) { return "PKCS#8 ASN.1 error: " + error.message(); }

std::string public_key_error(std::string_view text) { return "public key error: " + std::string(text); }

std::string unknown_algorithm(std::string_view expected_oid) {
  return public_key_error("unknown/unsupported algorithm OID: " + std::string(expected_oid));
}

namespace {

Result<PrivateKeyInfo, der::DerError> parse_der(ByteView input) {
  using der::DerError;
  namespace tag = der::tag;
  der::Element outer = GRELK_TRY(der::parse_single(input));
  if (outer.tag != tag::kSequence) return unexpected(DerError{"unexpected tag", outer.offset});
  der::Reader fields = der::Reader::inside(outer);

  PrivateKeyInfo info;
  der::Element version = GRELK_TRY(fields.expect(tag::kInteger));
  info.version = GRELK_TRY(der::decode_integer(version));
  if (info.version != 0 && info.version != 1) return unexpected(DerError{"unsupported version", version.offset});

  der::Element algorithm = GRELK_TRY(fields.expect(tag::kSequence));
  der::Reader algorithm_fields = der::Reader::inside(algorithm);
  der::Element oid = GRELK_TRY(algorithm_fields.expect(tag::kOid));
  info.algorithm = GRELK_TRY(der::decode_oid(oid.content, oid.offset));
  if (!algorithm_fields.at_end()) {
    info.parameters = GRELK_TRY(algorithm_fields.next());
    GRELK_TRY_VOID(algorithm_fields.finish());
  }

  info.private_key = GRELK_TRY(fields.expect(tag::kOctetString)).content;
  // [0] IMPLICIT Attributes: allowed, not used.
  GRELK_TRY(fields.optional(tag::context(0, true)));
  info.public_key = GRELK_TRY(fields.optional(tag::context(1, false)));
  GRELK_TRY_VOID(fields.finish());

  // RFC 5958: the public key is there exactly when the version is 1 (v2).
  if (info.public_key.has_value() != (info.version == 1)) {
    return unexpected(DerError{"public key presence does not match the version", version.offset});
  }
  return info;
}

}  // namespace

Result<der::Reader, der::DerError> open_inner_key(ByteView der, std::size_t base, std::int64_t version,
                                                  const char* version_error) {
  der::Reader outer(der, base);
  der::Element sequence = GRELK_TRY(outer.expect(der::tag::kSequence));
  GRELK_TRY_VOID(outer.finish());
  der::Reader fields = der::Reader::inside(sequence);
  der::Element found = GRELK_TRY(fields.expect(der::tag::kInteger));
  if (GRELK_TRY(der::decode_integer(found)) != version) {
    return unexpected(der::DerError{version_error, found.offset});
  }
  return fields;
}

Result<PrivateKeyInfo, std::string> parse(ByteView der) {
  auto info = parse_der(der);
  if (!info) return unexpected(asn1_error(info.error()));
  return std::move(info).value();
}

namespace {

Result<SecretBytes, std::string> encode_with(const EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* raw = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(raw, OSSL_ENCODER_CTX_free);
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return unexpected(ossl::last_error());
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) return unexpected(ossl::last_error());
  SecretBytes out(ByteView(data, length));
  OPENSSL_clear_free(data, length);
  return out;
}

}  // namespace

Result<SecretBytes, std::string> encode_private_key_info(const EVP_PKEY* key) {
  return encode_with(key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
}

Result<Bytes, std::string> encode_public_key_info(const EVP_PKEY* key) {
  unsigned char* data = nullptr;
  int length = i2d_PUBKEY(key, &data);
  if (length <= 0) return unexpected(ossl::last_error());
  Bytes out(data, data + length);
  OPENSSL_free(data);
  return out;
}

SecretString private_key_pem(ByteView der) {
  std::string text = pem::encode("PRIVATE KEY", der, pem::LineStyle::kKey);
  SecretString out(text.begin(), text.end());
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

Result<SecretBytes, Error> export_private_der(const EVP_PKEY* key) {
  auto der = encode_private_key_info(key);
  if (!der) return unexpected(Error::encoding("PKCS#8 encode: " + der.error()));
  return std::move(der).value();
}

Result<SecretString, Error> export_private_pem(const EVP_PKEY* key) {
  auto der = encode_private_key_info(key);
  if (!der) return unexpected(Error::encoding("PKCS#8 PEM encode: " + der.error()));
  return private_key_pem(der->view());
}

Result<Bytes, Error> export_public_der(const EVP_PKEY* key) {
  auto der = encode_public_key_info(key);
  if (!der) return unexpected(Error::encoding("SPKI encode: " + der.error()));
  return std::move(der).value();
}

Result<std::string, Error> export_public_pem(const EVP_PKEY* key) {
  auto der = encode_public_key_info(key);
  if (!der) return unexpected(Error::encoding("SPKI PEM encode: " + der.error()));
  return pem::encode("PUBLIC KEY", *der, pem::LineStyle::kKey);
}

}  // namespace grelk::core::pkcs8

/*
 * Builds a PKCS#12 file from OpenSSL's lower-level pieces. The key's certificate and the chain go
 * into certificate bags that are encrypted together as one safe. The private key is normalised to
 * a PKCS#8 version OpenSSL reads, encrypted into a shrouded key bag, and put in an unencrypted
 * safe. Both safes go into an authenticated safe protected by a SHA-256 MAC. The leaf's
 * certificate bag and the key bag carry the same friendly name and local key id. Each OpenSSL
 * handle is released only after a stack has taken it, so every failure path frees what it still
 * owns.
 */
#include "core/cert/pkcs12.h"

#include <openssl/pkcs12.h>

#include <climits>
#include <memory>
#include <string>

#include "core/algo/digests.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/ossl.h"
#include "core/secret_bytes.h"

namespace grelk::core {
namespace {

// Shared by the key encryption, the certificate-safe encryption and the MAC.
constexpr int kIterations = 10000;
constexpr int kSaltLength = 32;

// These deleters free a stack along with every element already pushed into it, so bags handed over
// before a failure are still freed.
struct SafeBagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
struct SafesFree {
  void operator()(STACK_OF(PKCS7) * safes) const { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
using SafeBags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagsFree>;
using Safes = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using SafeBag = ossl::Handle<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>;
using Pkcs7 = ossl::Handle<PKCS7, PKCS7_free>;

// OpenSSL's queued error text, prefixed with the step that failed, as an Encoding error.
Error openssl_failure(std::string_view step) { return Error::encoding(std::string(step) + ": " + ossl::last_error()); }

Error key_failure(const der::DerError& error) { return Error::encoding("PKCS#8: " + error.message()); }

// The PrivateKeyInfo as OpenSSL 3.0 reads it. A version 2 key (RFC 5958,
// with the public key in [1]) is written as version 1 without it: the same
// private key, and the public key follows from it.
Result<ossl::Pkcs8Info, Error> private_key_info(ByteView der) {
  auto outer = der::parse_single(der);
  if (!outer) return unexpected(key_failure(outer.error()));
  // A wrong outer tag is reported at offset 0, the first byte of the key.
  if (outer->tag != der::tag::kSequence) return unexpected(key_failure({"unexpected tag", 0}));
  der::Reader fields = der::Reader::inside(*outer);
  auto version_element = fields.expect(der::tag::kInteger);
  if (!version_element) return unexpected(key_failure(version_element.error()));
  auto version = der::decode_integer(*version_element);
  if (!version) return unexpected(key_failure(version.error()));

  // The rewrite copies private-key material, so it is held in SecretBytes. input keeps viewing the
  // caller's bytes unless a rewrite happens.
  SecretBytes rewritten;
  ByteView input = der;
  // An INTEGER value of 1 is PKCS#8 version 2, since RFC 5958 numbers its versions from 0. The key
  // is rebuilt as version 1 (INTEGER 0) from the algorithm, the key octet string and the optional
  // [0] attributes. Anything read after those, such as the public key, is left out. Any other
  // version value passes through unchanged for OpenSSL to judge.
  if (*version == 1) {
    auto algorithm = fields.expect(der::tag::kSequence);
    if (!algorithm) return unexpected(key_failure(algorithm.error()));
    auto key = fields.expect(der::tag::kOctetString);
    if (!key) return unexpected(key_failure(key.error()));
    auto attributes = fields.optional(der::tag::context(0, true));
    if (!attributes) return unexpected(key_failure(attributes.error()));
    const Bytes zero = der::integer(0);
    const ByteView attributes_der = *attributes ? (*attributes)->whole : ByteView();
    // The content length is the sum of the kept encodings. For example, a 3-byte INTEGER 0, a
    // 7-byte algorithm, a 34-byte key and no attributes give 44, so the header is 0x30 0x2C.
    const std::size_t length = zero.size() + algorithm->whole.size() + key->whole.size() + attributes_der.size();
    Bytes header{der::tag::kSequence};
    der::append_length(header, length);
    rewritten.append(header);
    rewritten.append(zero);
    rewritten.append(algorithm->whole);
    rewritten.append(key->whole);
    rewritten.append(attributes_der);
    input = rewritten.view();
  }

  // d2i advances cursor past what it parsed and accepts a shorter parse; comparing with the end
  // refuses any trailing bytes.
  const unsigned char* cursor = input.data();
  ossl::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(input.size())));
  if (!info) return unexpected(openssl_failure("PKCS#8"));
  if (cursor != input.data() + input.size()) return unexpected(Error::encoding("PKCS#8: trailing data"));
  return info;
}

// Friendly name and local key id, on the key bag and on its certificate's bag.
Result<void, Error> add_key_attributes(PKCS12_SAFEBAG* bag, const std::string& name, Bytes& key_id) {
  // The same name and key_id bytes are later put on both the leaf's certificate bag and the key
  // bag, which is how readers pair the key with its certificate.
  if (PKCS12_add_friendlyname_utf8(bag, name.c_str(), static_cast<int>(name.size())) != 1) {
    return unexpected(openssl_failure("friendly name"));
  }
  if (PKCS12_add_localkeyid(bag, key_id.data(), static_cast<int>(key_id.size())) != 1) {
    return unexpected(openssl_failure("local key id"));
  }
  return {};
}

Result<void, Error> push_certificate(STACK_OF(PKCS12_SAFEBAG) * bags, const Certificate& certificate,
                                     const std::string* name, Bytes* key_id) {
  // Only encoded into the bag, never changed.
  SafeBag bag(PKCS12_SAFEBAG_create_cert(const_cast<X509*>(certificate.native())));
  if (!bag) return unexpected(openssl_failure("certificate bag"));
  if (name) GRELK_TRY_VOID(add_key_attributes(bag.get(), *name, *key_id));
  // After a successful push the stack owns the bag, so the handle lets go; on failure the handle
  // still frees it.
  if (sk_PKCS12_SAFEBAG_push(bags, bag.get()) <= 0) return unexpected(openssl_failure("certificate bag"));
  bag.release();
  return {};
}

}  // namespace

Result<Bytes, Error> encode_pkcs12(ByteView private_key, const Certificate& certificate,
                                   std::span<const Certificate> chain, std::optional<std::string_view> friendly_name,
                                   std::string_view password) {
  // OpenSSL takes lengths as int.
  if (password.size() > INT_MAX) return unexpected(Error::encoding("password too long"));
  // OpenSSL reads a null password as "no password", which is not the empty
  // one: always hand it a terminated copy.
  const SecretString pass(password);
  const int password_length = static_cast<int>(pass.size());
  const std::string name(friendly_name.value_or(kDefaultPkcs12FriendlyName));
  // The local key id is the SHA-256 of the certificate's DER, written into a buffer of exactly
  // kSha256Size bytes.
  Bytes key_id(kSha256Size);
  GRELK_TRY_VOID(sha256_into(certificate.der(), std::span<std::uint8_t, kSha256Size>(key_id.data(), kSha256Size)));

  SafeBags certificate_bags(sk_PKCS12_SAFEBAG_new_null());
  if (!certificate_bags) return unexpected(openssl_failure("certificate bags"));
  // The leaf goes first, with the name and key id, then the chain members without attributes, in
  // the order given; that becomes the file order.
  GRELK_TRY_VOID(push_certificate(certificate_bags.get(), certificate, &name, &key_id));
  for (const Certificate& member : chain) {
    GRELK_TRY_VOID(push_certificate(certificate_bags.get(), member, nullptr, nullptr));
  }

  ossl::Pkcs8Info info = GRELK_TRY(private_key_info(private_key));
  // Passing the PRF's NID with the cipher asks for PBES2 with that PRF.
  X509_SIG* shrouded = PKCS8_encrypt_ex(NID_hmacWithSHA256, EVP_aes_256_cbc(), pass.c_str(), password_length,
                                        nullptr, kSaltLength, kIterations, info.get(), nullptr, nullptr);
  if (!shrouded) return unexpected(openssl_failure("key encryption"));
  // create0 takes ownership of shrouded only when it succeeds, so on failure it is freed here by
  // hand.
  SafeBag key_bag(PKCS12_SAFEBAG_create0_pkcs8(shrouded));
  if (!key_bag) {
    X509_SIG_free(shrouded);
    return unexpected(openssl_failure("key bag"));
  }
  GRELK_TRY_VOID(add_key_attributes(key_bag.get(), name, key_id));
  SafeBags key_bags(sk_PKCS12_SAFEBAG_new_null());
  // If the push fails, key_bag still owns the bag and frees it.
  if (!key_bags || sk_PKCS12_SAFEBAG_push(key_bags.get(), key_bag.get()) <= 0) {
    return unexpected(openssl_failure("key bag"));
  }
  key_bag.release();

  // A cipher's NID gives PBES2 with that cipher; the PRF is then OpenSSL's
  // default, HMAC-SHA-256, as the tests check.
  Pkcs7 certificate_safe(PKCS12_pack_p7encdata_ex(NID_aes_256_cbc, pass.c_str(), password_length, nullptr,
                                                  kSaltLength, kIterations, certificate_bags.get(), nullptr, nullptr));
  if (!certificate_safe) return unexpected(openssl_failure("certificate encryption"));
  // The key safe is plain data because the key inside is already encrypted.
  Pkcs7 key_safe(PKCS12_pack_p7data(key_bags.get()));
  if (!key_safe) return unexpected(openssl_failure("key safe"));

  Safes safes(sk_PKCS7_new_null());
  if (!safes) return unexpected(openssl_failure("safes"));
  // The certificate safe is added first, then the key safe. Each handle is released only after its
  // own push succeeds, so nothing is freed twice or leaked.
  for (Pkcs7* safe : {&certificate_safe, &key_safe}) {
    if (sk_PKCS7_push(safes.get(), safe->get()) <= 0) return unexpected(openssl_failure("safes"));
    safe->release();
  }
  ossl::Pkcs12 pkcs12(PKCS12_add_safes_ex(safes.get(), NID_pkcs7_data, nullptr, nullptr));
  if (!pkcs12) return unexpected(openssl_failure("authenticated safe"));
  // A null salt has OpenSSL draw a random salt of kSaltLength bytes.
  if (PKCS12_set_mac(pkcs12.get(), pass.c_str(), password_length, nullptr, kSaltLength, kIterations,
                     EVP_sha256()) != 1) {
    return unexpected(openssl_failure("MAC"));
  }

  unsigned char* out = nullptr;
  // With out null, i2d allocates the buffer; it is copied into Bytes and then freed with
  // OPENSSL_free.
  const int length = i2d_PKCS12(pkcs12.get(), &out);
  if (length <= 0) return unexpected(openssl_failure("PKCS#12 encoding"));
  Bytes bytes(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

}  // namespace grelk::core

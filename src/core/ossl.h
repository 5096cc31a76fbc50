#pragma once
// Owning handles for OpenSSL objects.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace grelk::ossl {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using Bio = Handle<BIO, BIO_free_all>;
using Bignum = Handle<BIGNUM, BN_clear_free>;
using BnCtx = Handle<BN_CTX, BN_CTX_free>;
using EcGroup = Handle<EC_GROUP, EC_GROUP_free>;
using EcPoint = Handle<EC_POINT, EC_POINT_free>;
using EcdsaSig = Handle<ECDSA_SIG, ECDSA_SIG_free>;
using Pkey = Handle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Mac = Handle<EVP_MAC, EVP_MAC_free>;
using MacCtx = Handle<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using X509Cert = Handle<X509, X509_free>;
using X509Req = Handle<X509_REQ, X509_REQ_free>;
using X509Crl = Handle<X509_CRL, X509_CRL_free>;
using X509Name = Handle<X509_NAME, X509_NAME_free>;
using X509Store = Handle<X509_STORE, X509_STORE_free>;
using X509StoreCtx = Handle<X509_STORE_CTX, X509_STORE_CTX_free>;
using Pkcs8Info = Handle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Pkcs12 = Handle<PKCS12, PKCS12_free>;

// The newest error of OpenSSL's queue as text ("unknown error" when empty);
// the queue is cleared so that a later failure does not report a stale one.
std::string last_error();

// Whether OpenSSL failed to allocate since forget_allocation_failure(): noted
// by last_error() from the queue it clears, and looked for in what is left of
// the queue. OpenSSL reports a failed allocation as the failure of whatever it
// was doing (a malformed key, a random generator that would not start), so a
// caller asks this before it names a failure.
bool allocation_failed();
void forget_allocation_failure();

}  // namespace grelk::ossl

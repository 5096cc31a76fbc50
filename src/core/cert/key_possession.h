#pragma once
// Whether a private key is the one a certificate was issued for.
//
// A fresh challenge signed with the private key must verify with the
// certificate's public key. Comparing the public halves is not enough: a
// PKCS#8 file can carry any public key beside a private value that does not
// belong to it.

#include "core/cert/certificate.h"
#include "core/secret_bytes.h"

namespace grelk::core {

// `pkcs8_der` is unencrypted PKCS#8 DER. False also when the key does not
// decode or cannot sign; OpenSSL's error queue is left empty either way.
bool key_signs_for_certificate(const SecretBytes& pkcs8_der, const Certificate& certificate);

}  // namespace grelk::core

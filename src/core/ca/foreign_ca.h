#pragma once
// Whether a certificate made elsewhere may be cross-certified as a CA, and
// what it says of itself that the cross-certificate does not carry over.
//
// Our signature turns its key into a CA under our root, so it is taken only
// where RFC 5280 lets that key sign certificates already:
//
//   version 3     basicConstraints with cA TRUE (4.2.1.9), and keyUsage,
//                 when present, asserting keyCertSign (4.2.1.3). Without
//                 basicConstraints it is refused, self-signed or not: such
//                 a certificate must not verify certificate signatures.
//   version 1, 2  no extensions to say it: only a self-signed one (a root
//                 from before version 3, issuer equal to subject as
//                 verifiers compare names, its signature verifying with its
//                 own key) is taken; the caller warns that it is.
//
// A refusal is Error::PolicyViolation whose text reads after the name of
// the certificate ("the certificate in foreign.pem ..."):
//   is not a CA certificate (basicConstraints cA is false)
//   is a version 3 certificate without basicConstraints, which may not sign certificates
//   has a basicConstraints extension that cannot be read
//   has a keyUsage that does not allow signing certificates (no keyCertSign)
//   has a keyUsage extension that cannot be read
//   is a version 1 certificate that is not self-signed, which may not sign certificates
//   is a version 1 certificate that carries extensions
//   has an unknown version
// (version 2 is named as such).

#include <cstdint>
#include <optional>

#include "core/cert/certificate.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

// What a foreign CA certificate says of itself.
struct ForeignCa {
  int version = 3;  // as people number them: 1, 2 or 3
  // Its own pathLenConstraint; none without one (and for version 1 or 2).
  std::optional<std::uint64_t> path_length;
  // It carries nameConstraints, which a cross-certificate does not copy.
  bool name_constraints = false;
};

Result<ForeignCa, Error> read_foreign_ca(const Certificate& certificate);

}  // namespace grelk::core

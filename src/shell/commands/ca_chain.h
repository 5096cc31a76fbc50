#pragma once
// What a CA of the state may still put below itself: every CA certificate in
// a path counts against the pathLenConstraint of each CA certificate above
// it, and a verifier refuses every certificate below a CA that exceeds one
// of them. A CA certificate signed where its chain allows no further CA
// leaves a hierarchy in which nothing verifies, so the commands that sign
// one (ca init under a parent, ca sign-csr, ca cross-certify) ask here first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cert/certificate.h"
#include "core/result.h"
#include "shell/state/shell_state.h"
#include "shell/terminal/command_error.h"

namespace grelk::shell {

// The path length that applies to a CA certificate signed by a CA of the
// state: the least, over the issuer and each ancestor found in the state,
// of its pathLenConstraint less the CAs between it and the new certificate
// (the new one included); none when no certificate of the chain constrains
// it. Ancestors are the state's CAs whose certificate carries the issuer
// name of the one below and whose key verifies its signature, up to a
// self-signed one.
//
// Refused (InvalidArgument) when that leaves no room for a CA at all,
// naming the CA whose constraint forbids it:
//   CA 'int-1' may not sign a CA certificate: its pathLenConstraint is 0
//   CA 'sub-1' may not sign a CA certificate: the pathLenConstraint 1 of CA
//   'int-1' allows no further CA below 'sub-1'
Result<std::optional<std::uint64_t>, CommandError> path_length_room(const ShellState& state,
                                                                    std::string_view issuer_id,
                                                                    const core::Certificate& issuer_certificate);

// On standard error, when the path length asked for (none: unlimited) is
// larger than the room the chain leaves; the certificate is signed as asked:
//   Warning: path length 2 exceeds what int-1 allows (0); 0 applies
void warn_if_path_length_exceeds(std::optional<std::uint8_t> requested, std::optional<std::uint64_t> room,
                                 std::string_view issuer_id);

}  // namespace grelk::shell

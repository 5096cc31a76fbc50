#pragma once
// What a CA of the state may still put below itself: every CA certificate in
// a path that is not self-issued counts against the pathLenConstraint of
// each CA certificate above it, and a verifier refuses every certificate
// below a CA that exceeds one of them. A CA certificate signed or imported
// where its chain allows no further CA leaves a hierarchy in which nothing
// verifies, so the commands that make one (ca init under a parent, ca
// sign-csr, ca cross-certify, ca import-signed) ask here first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cert/certificate.h"
#include "core/result.h"
#include "shell/state/shell_state.h"
#include "shell/terminal/command_error.h"

namespace grelk::shell {

// The path length that applies below `certificate`, a CA certificate signed
// by the state's CA `issuer_id` (whose certificate is `issuer_certificate`):
// the least, over the issuer and each ancestor found in the state, of its
// pathLenConstraint less the CA certificates between it and the new one
// (the new one included) that are not self-issued; none when no
// certificate of the chain constrains it. Names are compared as verifiers
// compare them (RFC 5280 7.1: string type, case and inner white space do
// not matter). A certificate is self-issued when its subject name is its
// issuer name: a key rollover takes no room. Ancestors are the state's CAs
// whose certificate carries the issuer name of the one below and whose key
// verifies its signature, up to a self-signed one.
//
// Refused (InvalidArgument) when that leaves no room for the new one,
// naming the CA whose constraint forbids it:
//   CA 'int-1' may not sign a CA certificate: its pathLenConstraint is 0
//   CA 'sub-1' may not sign a CA certificate: the pathLenConstraint 1 of CA
//   'int-1' allows no further CA below 'sub-1'
// A self-issued one that only its exemption lets through passes, with this
// on standard error (some verifiers count it, and refuse what is below it):
//   Warning: int-1 may sign this CA certificate only because it is
//   self-issued (RFC 5280 6.1.4 (l)); some verifiers count it and refuse the
//   certificates below it
Result<std::optional<std::uint64_t>, CommandError> path_length_room(const ShellState& state,
                                                                    std::string_view issuer_id,
                                                                    const core::Certificate& issuer_certificate,
                                                                    const core::Certificate& certificate);

// The same check, refusal and warning for a CA certificate made elsewhere:
// its issuer is the state's CA found by name and signature, as an ancestor
// is. One whose issuer the state does not hold cannot be checked and passes.
Result<void, CommandError> check_path_length_room(const ShellState& state, const core::Certificate& certificate);

// On standard error, when the path length asked for (none: unlimited) is
// larger than the room the chain leaves; the certificate is signed as asked,
// and carries what was asked:
//   Warning: path length 2 exceeds what int-1 allows (0); verifiers apply 0
//   below the certified CA
void warn_if_path_length_exceeds(std::optional<std::uint8_t> requested, std::optional<std::uint64_t> room,
                                 std::string_view issuer_id);

}  // namespace grelk::shell

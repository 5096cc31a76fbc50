#include "shell/commands/ca_chain.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <vector>

#include "core/cert/builder.h"
#include "shell/terminal/style.h"

namespace grelk::shell {
namespace {

// The pathLenConstraint of a certificate's basicConstraints; none without one.
std::optional<std::uint64_t> path_length_constraint(const core::Certificate& certificate) {
  const long length = X509_get_pathlen(const_cast<X509*>(certificate.native()));
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

// As a verifier finds an issuer: by name, then by the signature.
bool signed_by(const core::Certificate& certificate, const core::Certificate& issuer) {
  if (!std::ranges::equal(certificate.issuer_der(), issuer.subject_der())) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer.native());
  return key != nullptr && X509_verify(const_cast<X509*>(certificate.native()), key) == 1;
}

struct StateCa {
  std::string id;
  core::Certificate certificate;
};

CommandError no_room(std::string_view issuer_id, std::string_view constraining_id, std::uint64_t constraint,
                     std::uint64_t between) {
  std::string text = "CA '" + std::string(issuer_id) + "' may not sign a CA certificate: ";
  if (between == 0) return CommandError::invalid_argument(text + "its pathLenConstraint is " + std::to_string(constraint));
  return CommandError::invalid_argument(text + "the pathLenConstraint " + std::to_string(constraint) + " of CA '" +
                                        std::string(constraining_id) + "' allows no further CA below '" +
                                        std::string(issuer_id) + "'");
}

}  // namespace

Result<std::optional<std::uint64_t>, CommandError> path_length_room(const ShellState& state,
                                                                    std::string_view issuer_id,
                                                                    const core::Certificate& issuer_certificate) {
  std::vector<StateCa> others;
  for (const auto& [id, ca] : state.cas()) {
    if (id == issuer_id || !ca.certificate_pem) continue;
    if (auto parsed = core::parse_certificate_pem(*ca.certificate_pem)) others.push_back({id, std::move(*parsed)});
  }

  std::optional<std::uint64_t> room;
  std::string current_id(issuer_id);
  core::Certificate current = issuer_certificate;
  // `between`: the CAs between the current certificate and the new one.
  for (std::uint64_t between = 0;; ++between) {
    if (const auto constraint = path_length_constraint(current)) {
      if (*constraint <= between) return unexpected(no_room(issuer_id, current_id, *constraint, between));
      room = std::min(room.value_or(*constraint - between - 1), *constraint - between - 1);
    }
    if (signed_by(current, current)) break;
    const auto parent =
        std::find_if(others.begin(), others.end(), [&](const StateCa& ca) { return signed_by(current, ca.certificate); });
    if (parent == others.end()) break;
    current_id = parent->id;
    current = parent->certificate;
    // Each CA once: CAs that certify each other end the walk.
    others.erase(parent);
  }
  return room;
}

void warn_if_path_length_exceeds(std::optional<std::uint8_t> requested, std::optional<std::uint64_t> room,
                                 std::string_view issuer_id) {
  if (!room || (requested && *requested <= *room)) return;
  const std::string allowed = std::to_string(*room);
  print_warning_line("Warning: path length " + (requested ? std::to_string(*requested) : std::string("unlimited")) +
                     " exceeds what " + std::string(issuer_id) + " allows (" + allowed + "); " + allowed +
                     " applies");
}

}  // namespace grelk::shell

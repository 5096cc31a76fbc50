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

// The one comparison of an issuer name with a subject name: as verifiers
// compare them (RFC 5280 7.1), on OpenSSL's canonical encoding, in which
// the string type, case and runs of white space do not matter. A parent
// that writes our PrintableString name as a UTF8String still names us.
bool same_name(const X509_NAME* a, const X509_NAME* b) { return X509_NAME_cmp(a, b) == 0; }

// Subject and issuer name the same: a CA's new certificate for itself, such
// as a key rollover, which takes no room in a path (RFC 5280 6.1.4 (l)).
bool self_issued(const core::Certificate& certificate) {
  return same_name(X509_get_subject_name(certificate.native()), X509_get_issuer_name(certificate.native()));
}

// As a verifier finds an issuer: by name, then by the signature.
bool signed_by(const core::Certificate& certificate, const core::Certificate& issuer) {
  if (!same_name(X509_get_issuer_name(certificate.native()), X509_get_subject_name(issuer.native()))) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer.native());
  return key != nullptr && X509_verify(const_cast<X509*>(certificate.native()), key) == 1;
}

struct StateCa {
  std::string id;
  core::Certificate certificate;
};

// The state's CAs with a certificate that parses, but `except`.
std::vector<StateCa> state_cas(const ShellState& state, std::string_view except) {
  std::vector<StateCa> cas;
  for (const auto& [id, ca] : state.cas()) {
    if (id == except || !ca.certificate_pem) continue;
    if (auto parsed = core::parse_certificate_pem(*ca.certificate_pem)) cas.push_back({id, std::move(*parsed)});
  }
  return cas;
}

// The CA of `cas` that issued `certificate`, taken out of `cas` so that CAs
// that certify each other end a walk.
std::optional<StateCa> take_issuer(std::vector<StateCa>& cas, const core::Certificate& certificate) {
  const auto found =
      std::find_if(cas.begin(), cas.end(), [&](const StateCa& ca) { return signed_by(certificate, ca.certificate); });
  if (found == cas.end()) return std::nullopt;
  StateCa issuer = std::move(*found);
  cas.erase(found);
  return issuer;
}

CommandError no_room(std::string_view issuer_id, std::string_view constraining_id, std::uint64_t constraint) {
  std::string text = "CA '" + std::string(issuer_id) + "' may not sign a CA certificate: ";
  if (constraining_id == issuer_id) {
    return CommandError::invalid_argument(text + "its pathLenConstraint is " + std::to_string(constraint));
  }
  return CommandError::invalid_argument(text + "the pathLenConstraint " + std::to_string(constraint) + " of CA '" +
                                        std::string(constraining_id) + "' allows no further CA below '" +
                                        std::string(issuer_id) + "'");
}

// Walks up from `issuer`, which signed a CA certificate that counts
// `counted` (0 or 1) against the constraints above it, through `others`.
Result<std::optional<std::uint64_t>, CommandError> walk_up(std::vector<StateCa> others, StateCa issuer,
                                                           std::uint64_t counted) {
  std::optional<std::uint64_t> room;
  StateCa current = std::move(issuer);
  const std::string issuer_id = current.id;
  // `counted`: the CA certificates from the new one up to the one below the
  // current that are not self-issued.
  for (;;) {
    if (const auto constraint = path_length_constraint(current.certificate)) {
      if (*constraint < counted) return unexpected(no_room(issuer_id, current.id, *constraint));
      room = std::min(room.value_or(*constraint - counted), *constraint - counted);
    }
    if (signed_by(current.certificate, current.certificate)) break;
    auto parent = take_issuer(others, current.certificate);
    if (!parent) break;
    if (!self_issued(current.certificate)) ++counted;
    current = std::move(*parent);
  }
  return room;
}

// The room below `certificate`, signed by `issuer`. A self-issued one that
// would find none if it counted passes with a warning: verifiers that count
// it anyway refuse everything below it.
Result<std::optional<std::uint64_t>, CommandError> room_below(const std::vector<StateCa>& others,
                                                              const StateCa& issuer,
                                                              const core::Certificate& certificate) {
  if (!self_issued(certificate)) return walk_up(others, issuer, 1);
  auto room = walk_up(others, issuer, 0);
  if (room && !walk_up(others, issuer, 1)) {
    print_warning_line("Warning: " + issuer.id +
                       " may sign this CA certificate only because it is self-issued (RFC 5280 6.1.4 (l)); some "
                       "verifiers count it and refuse the certificates below it");
  }
  return room;
}

}  // namespace

Result<std::optional<std::uint64_t>, CommandError> path_length_room(const ShellState& state,
                                                                    std::string_view issuer_id,
                                                                    const core::Certificate& issuer_certificate,
                                                                    const core::Certificate& certificate) {
  return room_below(state_cas(state, issuer_id), {std::string(issuer_id), issuer_certificate}, certificate);
}

Result<void, CommandError> check_path_length_room(const ShellState& state, const core::Certificate& certificate) {
  std::vector<StateCa> cas = state_cas(state, {});
  auto issuer = take_issuer(cas, certificate);
  if (!issuer) return {};
  auto room = room_below(cas, *issuer, certificate);
  if (!room) return unexpected(std::move(room).error());
  return {};
}

void warn_if_path_length_exceeds(std::optional<std::uint8_t> requested, std::optional<std::uint64_t> room,
                                 std::string_view issuer_id) {
  if (!room || (requested && *requested <= *room)) return;
  const std::string allowed = std::to_string(*room);
  print_warning_line("Warning: path length " + (requested ? std::to_string(*requested) : std::string("unlimited")) +
                     " exceeds what " + std::string(issuer_id) + " allows (" + allowed + "); verifiers apply " +
                     allowed + " below the certified CA");
}

}  // namespace grelk::shell

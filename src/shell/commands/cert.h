#pragma once
// The shell command `cert`: issuing end-entity certificates from a CA of the
// state (`cert issue`, with a wizard or in quick mode) under the profiles of
// the profile table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands/repl.h"

namespace grelk::shell {

// `cert <subcommand> ...`: the words after `cert`.
CommandResult cmd_cert(ShellState& state, const CommandArgs& args);

// Issues one certificate from the CA with exactly this id: a new key of the
// CA's kind, the profile's extensions, the next shell serial; records it and
// writes certs/<serial>/cert.crt, cert.key (owner-only) and chain.crt.
// `alt_names` fill the subjectAltName of the "tls-server" profile: an IPv4
// address in dotted-decimal form or an IPv6 address as an iPAddress, any
// other entry as a DNS name.
CommandResult issue_certificate(ShellState& state, std::string_view ca_id, std::string_view common_name,
                                std::string_view profile, const std::vector<std::string>& alt_names,
                                std::uint32_t days);

}  // namespace grelk::shell

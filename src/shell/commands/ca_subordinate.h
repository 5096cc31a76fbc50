#pragma once
// The `ca` subcommands that connect a CA of this shell with CAs elsewhere:
//
// - `ca sign-csr <ca-id> <csr-file>`: a CA of the state signs a subordinate
//   CA's PKCS#10 request; the certificate goes to a file, the state is not
//   changed;
// - `ca generate-csr --cn <name>`: a new key and a request for an external
//   parent CA, written to two files;
// - `ca import-signed --csr-key <key> --cert <cert>`: the certificate the
//   parent signed for that key becomes a new Intermediate CA of the state;
// - `ca cross-certify <ca-id> <foreign-cert>`: a CA of the state certifies a
//   foreign CA's key; the CA's serial counter is raised and saved.
//
// Files at a path the operator names (or its default) are replaced whole,
// never written through a symbolic link; the key of generate-csr is a new
// owner-only file that replaces nothing.
//
// Their options are read alike, and unlike `ca init`'s: every word that is
// an option's name takes the next word as its value, a later occurrence
// replaces an earlier one, and other words are ignored.

#include <string_view>

#include "core/bytes.h"
#include "core/ca/ceremony.h"
#include "core/result.h"
#include "core/secret_bytes.h"
#include "shell/terminal/command_error.h"
#include "shell/commands/repl.h"

namespace grelk::shell {

// Each takes the words after `ca`, the subcommand word first.
CommandResult ca_sign_csr(ShellState& state, const CommandArgs& args);
CommandResult ca_generate_csr(const CommandArgs& args);
CommandResult ca_import_signed(ShellState& state, const CommandArgs& args);
CommandResult ca_cross_certify(ShellState& state, const CommandArgs& args);

// What makes a text file PEM for sign-csr and for the certificate files of
// import-signed and cross-certify.
inline constexpr std::string_view kRequestMarker = "BEGIN CERTIFICATE REQUEST";
inline constexpr std::string_view kCertificateMarker = "BEGIN CERTIFICATE";

// The DER of a request or certificate file's bytes: the first PEM block of a
// UTF-8 text that holds the marker (whatever its label), else the bytes as
// they are. InvalidArgument `pem_failure` and the decoder's complaint.
Result<Bytes, CommandError> der_or_pem(ByteView content, std::string_view marker, std::string_view pem_failure);

// The files of import-signed, as failures about their contents name them.
struct ImportPaths {
  std::string_view key;
  std::string_view certificate;
};

// What import-signed makes of the key file's text and the certificate
// file's bytes before anything is stored: the new Intermediate CA with that
// key, its certificate checked as one a CA can issue with.
Result<core::InitializedCa, CommandError> import_signed_material(const SecretString& key_text,
                                                                 ByteView certificate_file, const ImportPaths& paths);

}  // namespace grelk::shell

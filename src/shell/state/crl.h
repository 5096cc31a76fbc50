#pragma once
// The CRL side of the shell state: what ShellState::generate_crl and
// ShellState::import_crl (defined in crl.cpp) are made of, and the lookups
// the CRL commands share with them.
//
// A CA named by an alias ("root", "issuing") is resolved once: its CRLs are
// built from, numbered and stored under the CA's own id, so one CA has one
// sequence of CRL numbers whatever word named it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "shell/state/shell_state.h"

namespace grelk::shell {

// The serial bytes of a revoked record that has no certificate to read its
// serial number from: the shell serial decoded as hexadecimal when it is an
// even number of hexadecimal digits ("1000" gives 10 00), else its own bytes
// ("001" gives 30 30 31). Such a number matches no certificate the shell
// issued; it only keeps the revocation visible.
Bytes crl_serial_from_text(std::string_view serial);

// The CRL with the highest number that the state holds for the CA with this
// id: its own record, or one kept under an alias that names it. None when
// the state holds no CRL of the CA.
const StoredCrl* latest_crl(const ShellState& state, std::string_view ca_id);

// The highest CRL number the state holds for the CA with this id: its own
// record, and records kept under an alias that names it. None when the state
// holds no CRL of the CA (a CRL numbered 0 is a CRL).
std::optional<std::uint64_t> latest_crl_number(const ShellState& state, std::string_view ca_id);

// The CRL the commands show for a word: the record of the CA the word names
// (aliases resolved), else a record stored under the word itself.
const StoredCrl* find_crl(const ShellState& state, std::string_view ca_word);

// Writes the CRL's numbered copy crls/<ca_id>/crl-<number>.der (replacing
// it whole). A failure, or an id that is no directory name, is logged at
// WARN and returned (Invalid naming the path and the reason): the CRL record
// stands without it, and the command's marker stays for the next command.
Result<void, StateError> write_crl_copy(const std::filesystem::path& state_dir, const std::string& ca_id,
                                        std::uint64_t number, ByteView der);

// The name of the numbered copy of CRL `number`: crl-<number>.der.
std::string crl_copy_name(std::uint64_t number);

}  // namespace grelk::shell

#pragma once
// Length and INTEGER octets shared by the hand-written extension encoders.
//
// Each routine has a natural range (one length byte up to 127, then the
// long form). A length past that range is still written in the DER long
// form with as many octets as it needs: a value is never written with a
// truncated length.

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace grelk::core {

// Definite length octets: one byte below 128, else 0x80 + k and k
// big-endian bytes without leading zeros.
void encode_der_length(Bytes& out, std::size_t length);
// The form of the certificate-level encoders; the same octets, which are
// also those of der::append_tlv and der::tlv.
void encode_length(Bytes& out, std::size_t length);
// The form of each GeneralName of an alternative name; the same octets.
void encode_ia5_length(Bytes& out, std::size_t length);

// Length and content octets (no tag) of a non-negative INTEGER: 0 gives
// 01 00, 0x80 gives 02 00 80, 0xFFFFFFFF gives 05 00 FF FF FF FF.
void encode_der_uint(Bytes& out, std::uint32_t value);

}  // namespace grelk::core

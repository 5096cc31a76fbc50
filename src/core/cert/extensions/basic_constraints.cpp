/*
 * Encodes basicConstraints as a sequence holding a cA boolean and an integer path length, each
 * written only when set.
 */
#include "core/cert/extensions/basic_constraints.h"

#include "core/cert/extensions/der_lengths.h"
#include "core/der/writer.h"

namespace grelk::core {

Bytes BasicConstraints::to_der() const {
  Bytes content;
  // cA is written only when true; a false flag leaves the sequence without it.
  if (ca) append(content, der::boolean(true));
  if (path_length) {
    content.push_back(der::tag::kInteger);
    // The tests show this call writes both the length and the value bytes, for example 01 00 for
    // zero.
    encode_der_uint(content, *path_length);
  }
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core

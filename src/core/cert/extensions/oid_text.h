#pragma once
// Object identifiers given as dotted-decimal text, as the extension records
// hold them, turned into DER.

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

// Content octets of a dotted OID (no tag, no length). The text must start
// with a digit, have at least two arcs and fit in 39 content bytes; the
// error is the reason it was refused.
Result<Bytes, std::string> oid_content_from_text(std::string_view dotted);

// The complete DER OBJECT IDENTIFIER (06, length, content). A refused text
// becomes the given error variant (Error::der or Error::encoding) naming the
// text and the reason.
Result<Bytes, Error> oid_der_from_text(std::string_view dotted, Error (*make_error)(std::string));

}  // namespace grelk::core

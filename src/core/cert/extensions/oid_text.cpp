/*
 * Converts dotted OID text into DER. Cheap shape rules are checked first, then arc parsing is left
 * to der::oid_content and the content length is capped. The Error-returning form wraps the reason
 * in whichever Error constructor the caller passes, so callers choose the error kind.
 */
#include "core/cert/extensions/oid_text.h"

#include "core/debug_text.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

// The most content bytes an OID of ours may have.
constexpr std::size_t kMaxOidContent = 39;

}  // namespace

Result<Bytes, std::string> oid_content_from_text(std::string_view dotted) {
  // Checked before anything else, so "" and ".1" both get the start-with-a-digit reason.
  if (dotted.empty() || dotted[0] < '0' || dotted[0] > '9') {
    return unexpected(std::string("OID must start with a digit"));
  }
  // A text without a dot, such as "1", has only one arc.
  if (dotted.find('.') == std::string_view::npos) {
    return unexpected(std::string("OID must have at least two arcs"));
  }
  auto content = der::oid_content(dotted);
  if (!content) return unexpected(std::string("malformed OID arcs"));
  // Longer OIDs are refused even when their arcs parse.
  if (content->size() > kMaxOidContent) {
    return unexpected("OID exceeds " + std::to_string(kMaxOidContent) + " content bytes");
  }
  return std::move(*content);
}

Result<Bytes, Error> oid_der_from_text(std::string_view dotted, Error (*make_error)(std::string)) {
  auto content = oid_content_from_text(dotted);
  // The message reads: invalid object identifier, the quoted text, then the reason from
  // oid_content_from_text.
  if (!content) return unexpected(make_error("invalid object identifier " + debug_quote(dotted) + ": " + content.error()));
  // Prepends tag 06 and the length to the content bytes.
  return der::tlv(der::tag::kOid, *content);
}

}  // namespace grelk::core

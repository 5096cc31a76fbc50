// Our own DER reader and what reads through it: any TLV tree walked to the
// bottom (each element inside its parent, positions in the outermost
// buffer), OIDs and INTEGERs, Names, the serial number of a certificate from
// its first bytes, and SubjectPublicKeyInfo.

#include <algorithm>

#include "core/cert/certificate.h"
#include "core/cert/name.h"
#include "core/der/reader.h"
#include "fuzz/support.h"

using namespace grelk;

namespace {

// The walk's own recursion is bounded: the reader itself never recurses.
constexpr int kWalkDepth = 64;

void walk(der::Reader reader, ByteView outer, int depth) {
  while (!reader.at_end()) {
    auto element = reader.next();
    if (!element) return;
    if (element->offset >= outer.size() || element->whole.data() != outer.data() + element->offset) {
      fuzz::fail("an element's offset is not where its bytes are");
    }
    if (element->content.data() + element->content.size() != element->whole.data() + element->whole.size()) {
      fuzz::fail("an element's content does not end with it");
    }
    switch (element->tag) {
      case 0x06:
        (void)der::decode_oid(element->content, element->offset);
        break;
      case 0x02:
        (void)der::decode_integer(*element);
        (void)der::decode_unsigned(*element);
        break;
      default:
        break;
    }
    if (auto header = der::read_header(element->whole, element->offset)) {
      if (header->header_size + header->length != element->whole.size()) fuzz::fail("the header disagrees");
    } else {
      fuzz::fail("an element's header does not read again");
    }
    if ((element->tag & 0x20) != 0 && depth < kWalkDepth) walk(der::Reader::inside(*element), outer, depth + 1);
  }
  (void)reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = fuzz::bytes_of(data, size);
  walk(der::Reader(bytes), bytes, 0);
  (void)der::parse_single(bytes);
  (void)core::RdnSequence::from_der(bytes);
  auto serial = core::certificate_serial(bytes);
  auto early = core::certificate_serial(bytes.first(std::min<std::size_t>(bytes.size(), 64)), bytes.size());
  if (serial && early && !std::equal(serial->begin(), serial->end(), early->begin(), early->end())) {
    fuzz::fail("the serial from the first bytes differs from the whole DER's");
  }
  (void)core::reencode_public_key_info(bytes);
  if (auto certificate = core::Certificate::from_der(bytes)) {
    (void)certificate->subject();
    (void)core::RdnSequence::from_der(certificate->issuer_der());
  }
  return 0;
}

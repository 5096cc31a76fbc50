// PEM text, as every certificate, key, request and CRL of the state is kept:
// all blocks, the first block alone, and the reader of first blocks that
// decodes into reused memory. A block that decodes writes back to text that
// decodes to the same bytes, and a prefix of a block is the start of it.

#include <algorithm>

#include "core/encoding/pem.h"
#include "fuzz/support.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const pem::ParseResult all = pem::parse(text);
  const pem::ParseResult first = pem::parse_first(text);
  if (all.error.empty() && !all.blocks.empty()) {
    if (!first.error.empty() || first.blocks.empty() || first.blocks.front().der != all.blocks.front().der) {
      fuzz::fail("the first block alone differs from the first of all blocks");
    }
  }
  for (const pem::Block& block : all.blocks) {
    if (block.text_begin > block.text_end || block.text_end > text.size()) fuzz::fail("a block outside the text");
    const std::string written = pem::encode(block.label, block.der, pem::LineStyle::kCertificate);
    const pem::ParseResult again = pem::parse(written);
    if (!again.error.empty() || again.blocks.size() != 1 || again.blocks.front().der != block.der ||
        again.blocks.front().label != block.label) {
      fuzz::fail("a written block does not read back");
    }
  }
  (void)pem::decode_first_block(text);

  static pem::BlockReader reader;
  for (std::string_view label : {"CERTIFICATE", "X509 CRL", "CERTIFICATE REQUEST"}) {
    (void)pem::decode_first(text, label);
    std::optional<Bytes> whole;
    if (auto der = reader.first(text, label)) whole = Bytes(der->begin(), der->end());
    auto prefix = reader.first_prefix(text, label, 16);
    if (whole.has_value() != prefix.has_value()) fuzz::fail("a block's prefix is read where the block is not");
    if (prefix && (prefix->size != whole->size() || !std::equal(prefix->der.begin(), prefix->der.end(), whole->begin()))) {
      fuzz::fail("a block's prefix is not its start");
    }
  }
  return 0;
}

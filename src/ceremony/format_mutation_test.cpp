// Mutated copies of valid files (a fixed seed, so a failure repeats): the
// reader must end every one with a record or one of its documented errors,
// and whatever it accepts must write and read back unchanged. Run under the
// sanitizers, this is where out-of-bounds reads and runaway allocations show.

#include <gtest/gtest.h>

#include <random>

#include "ceremony/ceremony_test_support.h"
#include "ceremony/format.h"
#include "testing/testing.h"

namespace grelk::ceremony {
namespace {

constexpr std::uint64_t kSeed = 0x6ce7e3011;
constexpr int kCopies = 300'000;

// Bytes that start the CBOR forms the reader treats specially: lengths of
// every width, indefinite items, breaks, tags, big numbers, null, undefined,
// floats and reserved values.
constexpr std::uint8_t kInteresting[] = {0x00, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1f, 0x20, 0x40,
                                         0x5f, 0x60, 0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc1, 0xc2, 0xc3,
                                         0xd8, 0xdb, 0xf4, 0xf6, 0xf7, 0xf8, 0xf9, 0xfb, 0xff};

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  CeremonyFile full = test_support::full_record();
  out.push_back(full.to_bytes().value());
  CeremonyFile small;
  small.header.created_at = test_support::at("2026-03-01T11:00:00Z");
  out.push_back(small.to_bytes().value());
  // The lenient forms: byte keys, indefinite map, tagged and big-number
  // values, byte strings for the byte fields, an unknown key.
  Bytes lenient(kCeremonyMagic.begin(), kCeremonyMagic.end());
  append(lenient,
         testing::from_hex("bf 46686561646572 a8 4776657273696f6e c24101 6b636572656d6f6e795f6964 50"
                           "000102030405060708090a0b0c0d0e0f 6a637265617465645f6174 d820 74"
                           "323032362d30332d30315431323a30303a30305a 6d7369676e65725f6b65795f6964 5f 4810111213141516"
                           "17 48 18191a1b1c1d1e1f ff 71656e6372797074696f6e5f6b65795f6964 f7"
                           "7272657175697265645f617070726f76616c73 c34100 6d636572656d6f6e795f74797065"
                           "6a526f6f744361496e6974 6d70617373776f72645f73616c74 f6 646e6f7465 9f 01 7f 6161 ff ff"
                           "71656e637279707465645f7061796c6f6164 43 010203 6d7061796c6f61645f6e6f6e6365 4c"
                           "202122232425262728292a2b 697369676e6174757265 9f 01 02 ff 69617070726f76616c73 80 ff"));
  out.push_back(lenient);
  return out;
}

Bytes mutate(const Bytes& seed, std::mt19937_64& random) {
  Bytes out = seed;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // Mostly after the magic, where the decoder works.
  auto position = [&] { return out.size() <= 16 || pick(20) == 0 ? pick(out.size() + 1) : 16 + pick(out.size() - 15); };
  const int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits && !out.empty(); ++i) {
    const std::size_t at = std::min(position(), out.size() - 1);
    switch (pick(7)) {
      case 0:
        out[at] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        out[at] = static_cast<std::uint8_t>(random());
        break;
      case 2:
        out[at] = kInteresting[pick(std::size(kInteresting))];
        break;
      case 3:
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[pick(std::size(kInteresting))]);
        break;
      case 4:
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                  out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + 1 + pick(8))));
        break;
      case 5:
        out.resize(at);
        break;
      default: {
        // A copy of a stretch of the file elsewhere: repeated keys and values.
        const std::size_t from = pick(out.size());
        const std::size_t length = std::min(out.size() - from, 1 + pick(40));
        Bytes stretch(out.begin() + static_cast<std::ptrdiff_t>(from),
                      out.begin() + static_cast<std::ptrdiff_t>(from + length));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), stretch.begin(), stretch.end());
      }
    }
  }
  return out;
}

bool documented(const Error& error) {
  const std::string message = error.message();
  if (error.kind() == Error::Kind::InvalidFormat)
    return message == "Invalid ceremony format: Not a GRELK ceremony file";
  if (error.kind() != Error::Kind::Decoding) return false;
  for (const char* start :
       {"Decoding error: CBOR decode: unexpected end of input", "Decoding error: CBOR decode: syntax error at offset ",
        "Decoding error: CBOR decode: semantic error: ", "Decoding error: CBOR decode: recursion limit exceeded"}) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

TEST(CeremonyReaderMutation, EveryCopyEndsInARecordOrADocumentedError) {
  std::mt19937_64 random(kSeed);
  const std::vector<Bytes> originals = seeds();
  int accepted = 0;
  for (int copy = 0; copy < kCopies; ++copy) {
    const Bytes content = mutate(originals[static_cast<std::size_t>(copy) % originals.size()], random);
    auto file = CeremonyFile::from_bytes(content);
    if (!file) {
      ASSERT_TRUE(documented(file.error())) << "copy " << copy << ": " << file.error().debug() << "\n"
                                            << testing::to_hex(content);
      continue;
    }
    ++accepted;
    auto written = file->to_bytes();
    ASSERT_TRUE(written) << "copy " << copy << ": " << written.error().debug();
    auto again = CeremonyFile::from_bytes(*written);
    ASSERT_TRUE(again) << "copy " << copy;
    ASSERT_EQ(*again, *file) << "copy " << copy << "\n" << testing::to_hex(content);
  }
  // Some copies keep a readable file (a changed payload byte, a comment);
  // without any the round trip above would test nothing.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace grelk::ceremony

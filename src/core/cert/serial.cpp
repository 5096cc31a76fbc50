/*
 * Makes certificate serial numbers from 20 drawn bytes and writes them as DER INTEGERs. random()
 * with no argument passes random(fill) a filler built on OpenSSL's RAND_bytes. random(fill) turns
 * the draw into a positive, nonzero magnitude. to_der encodes the magnitude and then checks the
 * INTEGER's content length against the 20-byte limit.
 */
#include "core/cert/serial.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/ossl.h"

namespace grelk::core {

Result<SerialNumber, Error> SerialNumber::random() {
  return random([](std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length, so a span longer than INT_MAX is reported as a failed fill
    // instead of being cast down.
    return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  });
}

Result<SerialNumber, Error> SerialNumber::random(const RandomFill& fill) {
  std::array<std::uint8_t, kRandomLength> draw{};
  // On failure the buffer may be partly written; it is dropped whole.
  if (!fill(draw)) return unexpected(Error::random_error("serial number: " + ossl::last_error()));
  // Positive, so the INTEGER needs no 00 prefix and stays within 20 bytes.
  draw[0] &= 0x7f;
  // An all-zero draw would encode as INTEGER 0. Setting the last byte gives 00..01, so a fill of
  // 0x00 is stored as 0000..0001 and encodes as 02 01 01.
  if (std::all_of(draw.begin(), draw.end(), [](std::uint8_t b) { return b == 0; })) draw.back() = 0x01;
  return SerialNumber(Bytes(draw.begin(), draw.end()));
}

Result<Bytes, Error> SerialNumber::to_der() const {
  Bytes encoded = der::integer_unsigned(bytes_);
  // The length is read back from the encoding, not from bytes_, because leading zeros are dropped
  // and a 00 may be added. For example, 80 ff.. of 20 bytes needs 21 content bytes and is refused.
  const std::size_t content = der::parse_single(encoded)->content.size();
  if (content > kMaxContentLength) {
    return unexpected(Error::encoding("INTEGER: serial number of " + std::to_string(content) +
                                      " content bytes, at most " + std::to_string(kMaxContentLength) + " allowed"));
  }
  return encoded;
}

}  // namespace grelk::core

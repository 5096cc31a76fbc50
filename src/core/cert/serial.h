#pragma once
// Certificate serial numbers: 20 random bytes, positive and never zero
// (RFC 5280 4.1.2.2 allows at most 20 content octets).

#include <cstddef>
#include <functional>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

class SerialNumber {
 public:
  static constexpr std::size_t kRandomLength = 20;
  static constexpr std::size_t kMaxContentLength = 20;

  // Fills the whole buffer with random bytes, or returns false.
  using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

  // The big-endian magnitude, stored as given.
  explicit SerialNumber(Bytes magnitude) : bytes_(std::move(magnitude)) {}

  // 20 bytes from the operating system's source, the top bit cleared and an
  // all-zero draw turned into 00..01. A failing source gives
  // Error::RandomError and no serial.
  static Result<SerialNumber, Error> random();
  static Result<SerialNumber, Error> random(const RandomFill& fill);

  const Bytes& bytes() const { return bytes_; }

  // The DER INTEGER: leading zero bytes dropped, a 00 put before a first
  // byte with the top bit set. More than 20 content bytes fail with
  // Error::Encoding.
  Result<Bytes, Error> to_der() const;

  bool operator==(const SerialNumber&) const = default;

 private:
  Bytes bytes_;
};

}  // namespace grelk::core

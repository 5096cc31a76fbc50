#pragma once
// The parameters of one statement. Each is sent in binary with its
// PostgreSQL type named, so the server neither guesses a type nor parses a
// text whose reading depends on the session (DateStyle, TimeZone). An absent
// optional is a NULL of the same type. Every value goes in as a parameter:
// no statement text is ever built from a value.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/secret_bytes.h"
#include "core/time/date_time.h"
#include "db/client_error.h"

namespace grelk::db {

// Integers of another width or signedness are converted by the caller, who
// knows what a value beyond the column's range means; they do not compile.
template <typename T, typename Column>
concept NarrowsInto = std::integral<T> && !std::same_as<T, Column> &&
                      (std::unsigned_integral<T> || sizeof(T) > sizeof(Column));

class Params {
 public:
  Params() = default;
  Params(Params&&) noexcept = default;
  Params& operator=(Params&&) noexcept = default;
  Params(const Params& other);
  Params& operator=(const Params& other);

  Params& text(std::optional<std::string_view> value);
  Params& bytea(std::optional<ByteView> value);
  Params& int4(std::optional<std::int32_t> value);
  Params& int8(std::optional<std::int64_t> value);
  Params& boolean(std::optional<bool> value);
  Params& timestamptz(std::optional<core::UtcDateTime> value);
  // A JSON text, sent as jsonb.
  Params& jsonb(std::optional<std::string_view> json_text);
  Params& text_array(const std::vector<std::string>& values);
  Params& bytea_array(const std::vector<Bytes>& values);
  Params& timestamptz_array(const std::vector<core::UtcDateTime>& values);

  template <NarrowsInto<std::int32_t> T>
  Params& int4(T) = delete;
  template <NarrowsInto<std::int64_t> T>
  Params& int8(T) = delete;

  // For the connection that sends them.
  std::size_t size() const { return types_.size(); }
  const std::vector<unsigned>& types() const { return types_; }
  const std::vector<SecretBytes>& values() const { return values_; }
  const std::vector<bool>& nulls() const { return nulls_; }
  // The first value that could not be encoded; the statement is then not sent.
  const std::optional<ClientError>& error() const { return error_; }

 private:
  // Appends NULL for an absent value, else what `encode` writes; `encode`
  // returns the reason the value cannot be sent, if any.
  template <typename T, typename Encode>
  Params& add(unsigned type, const std::optional<T>& value, Encode encode);
  template <typename T, typename Element>
  Params& add_array(unsigned type, unsigned element_type, const std::vector<T>& values, Element element);

  std::vector<unsigned> types_;
  std::vector<SecretBytes> values_;
  std::vector<bool> nulls_;
  std::optional<ClientError> error_;
};

}  // namespace grelk::db

#include "db/params.h"

#include <openssl/crypto.h>

#include <functional>
#include <limits>

#include "core/encoding/utf8.h"
#include "db/wire.h"

namespace grelk::db {
namespace {

// libpq and the server read text up to its first NUL byte, and the server
// refuses text that is not valid in its encoding (UTF-8): both are caught
// here, with the parameter named, instead of a value cut short.
std::optional<std::string> text_fault(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return "text holds a NUL byte";
  if (!utf8::is_valid(value)) return "text is not valid UTF-8";
  return std::nullopt;
}

// Microseconds since 2000, or why the instant cannot be sent.
std::optional<std::string> put_timestamptz(Bytes& out, const core::UtcDateTime& time) {
  const auto micros = wire::to_postgres_micros(time);
  if (!micros) return "time " + std::to_string(time.seconds) + " s after 1970 is beyond a TIMESTAMPTZ";
  wire::put_int64(out, *micros);
  return std::nullopt;
}

// A one-dimensional array with lower bound 1, or the empty array.
void put_array_header(Bytes& out, unsigned element_type, std::size_t count) {
  wire::put_int32(out, count == 0 ? 0 : 1);  // dimensions
  wire::put_int32(out, 0);                   // no NULL elements
  wire::put_int32(out, static_cast<std::int32_t>(element_type));
  if (count == 0) return;
  wire::put_int32(out, static_cast<std::int32_t>(count));
  wire::put_int32(out, 1);
}

}  // namespace

Params::Params(const Params& other)
    : types_(other.types_), nulls_(other.nulls_), error_(other.error_) {
  values_.reserve(other.values_.size());
  for (const SecretBytes& value : other.values_) values_.push_back(value.clone());
}

Params& Params::operator=(const Params& other) {
  if (this != &other) *this = Params(other);
  return *this;
}

template <typename T, typename Encode>
Params& Params::add(unsigned type, const std::optional<T>& value, Encode encode) {
  types_.push_back(type);
  nulls_.push_back(!value);
  // Values may be key bytes: each lives in wiped memory.
  SecretBytes& bytes = values_.emplace_back();
  if (!value) return *this;
  std::optional<std::string> fault = encode(*value, bytes);
  if (fault && !error_) error_ = ClientError::parameter(static_cast<int>(types_.size()), std::move(*fault));
  return *this;
}

Params& Params::text(std::optional<std::string_view> value) {
  return add(wire::kText, value, [](std::string_view text, SecretBytes& out) {
    out.append(as_bytes(text));
    return text_fault(text);
  });
}

Params& Params::bytea(std::optional<ByteView> value) {
  return add(wire::kBytea, value, [](ByteView bytes, SecretBytes& out) {
    out.append(bytes);
    return std::optional<std::string>();
  });
}

Params& Params::int4(std::optional<std::int32_t> value) {
  return add(wire::kInt4, value, [](std::int32_t number, SecretBytes& out) {
    Bytes encoded;
    wire::put_int32(encoded, number);
    out.append(encoded);
    return std::optional<std::string>();
  });
}

Params& Params::int8(std::optional<std::int64_t> value) {
  return add(wire::kInt8, value, [](std::int64_t number, SecretBytes& out) {
    Bytes encoded;
    wire::put_int64(encoded, number);
    out.append(encoded);
    return std::optional<std::string>();
  });
}

Params& Params::boolean(std::optional<bool> value) {
  return add(wire::kBool, value, [](bool flag, SecretBytes& out) {
    const std::uint8_t byte = flag ? 1 : 0;
    out.append(ByteView(&byte, 1));
    return std::optional<std::string>();
  });
}

Params& Params::timestamptz(std::optional<core::UtcDateTime> value) {
  return add(wire::kTimestamptz, value, [](const core::UtcDateTime& time, SecretBytes& out) {
    Bytes encoded;
    std::optional<std::string> fault = put_timestamptz(encoded, time);
    out.append(encoded);
    return fault;
  });
}

Params& Params::jsonb(std::optional<std::string_view> json_text) {
  return add(wire::kJsonb, json_text, [](std::string_view text, SecretBytes& out) {
    // The binary jsonb form is a version byte (1) before the JSON text.
    const std::uint8_t version = 1;
    out.append(ByteView(&version, 1));
    out.append(as_bytes(text));
    return text_fault(text);
  });
}

// An array parameter: the header, then each element as its length and
// bytes, written by `element` (which returns the reason it cannot be sent).
template <typename T, typename Element>
Params& Params::add_array(unsigned type, unsigned element_type, const std::vector<T>& values, Element element) {
  return add(type, std::optional(std::cref(values)), [&](const std::vector<T>& items, SecretBytes& out) {
    Bytes encoded;
    put_array_header(encoded, element_type, items.size());
    std::optional<std::string> fault;
    Bytes item;
    for (std::size_t i = 0; i < items.size(); ++i) {
      item.clear();
      std::optional<std::string> found = element(items[i], item);
      if (!found && item.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        found = "longer than a message can carry";
      }
      if (found && !fault) fault = "element " + std::to_string(i + 1) + ": " + *found;
      wire::put_int32(encoded, static_cast<std::int32_t>(item.size()));
      append(encoded, item);
    }
    out.append(encoded);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    OPENSSL_cleanse(item.data(), item.size());
    return fault;
  });
}

Params& Params::text_array(const std::vector<std::string>& values) {
  return add_array(wire::kTextArray, wire::kText, values, [](const std::string& text, Bytes& out) {
    append(out, as_bytes(text));
    return text_fault(text);
  });
}

Params& Params::bytea_array(const std::vector<Bytes>& values) {
  return add_array(wire::kByteaArray, wire::kBytea, values, [](const Bytes& bytes, Bytes& out) {
    append(out, bytes);
    return std::optional<std::string>();
  });
}

Params& Params::timestamptz_array(const std::vector<core::UtcDateTime>& values) {
  return add_array(wire::kTimestamptzArray, wire::kTimestamptz, values, [](const core::UtcDateTime& time, Bytes& out) {
    return put_timestamptz(out, time);
  });
}

}  // namespace grelk::db

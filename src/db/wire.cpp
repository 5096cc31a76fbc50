#include "db/wire.h"

namespace grelk::db::wire {
namespace {

// 2000-01-01T00:00:00Z in Unix seconds.
constexpr std::int64_t kPostgresEpoch = 946'684'800;

}  // namespace

std::string type_name(unsigned oid) {
  switch (oid) {
    case kBool: return "BOOLEAN";
    case kBytea: return "BYTEA";
    case kName: return "NAME";
    case kInt8: return "BIGINT";
    case kInt2: return "SMALLINT";
    case kInt4: return "INTEGER";
    case kText: return "TEXT";
    case kJson: return "JSON";
    case kByteaArray: return "BYTEA[]";
    case kInt4Array: return "INTEGER[]";
    case kTextArray: return "TEXT[]";
    case kBpchar: return "CHAR";
    case kVarchar: return "VARCHAR";
    case kTimestamp: return "TIMESTAMP";
    case kTimestamptz: return "TIMESTAMPTZ";
    case kTimestamptzArray: return "TIMESTAMPTZ[]";
    case kNumeric: return "NUMERIC";
    case kUuid: return "UUID";
    case kJsonb: return "JSONB";
    default: return "type OID " + std::to_string(oid);
  }
}

void put_int32(Bytes& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void put_int64(Bytes& out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

std::int32_t get_int32(const std::uint8_t* in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | in[i];
  return static_cast<std::int32_t>(bits);
}

std::int64_t get_int64(const std::uint8_t* in) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | in[i];
  return static_cast<std::int64_t>(bits);
}

std::optional<std::int64_t> to_postgres_micros(const core::UtcDateTime& time) {
  std::int64_t micros = 0;
  if (__builtin_sub_overflow(time.seconds, kPostgresEpoch, &micros) ||
      __builtin_mul_overflow(micros, std::int64_t{1'000'000}, &micros) ||
      __builtin_add_overflow(micros, static_cast<std::int64_t>(time.nanoseconds / 1000), &micros)) {
    return std::nullopt;
  }
  return micros;
}

core::UtcDateTime from_postgres_micros(std::int64_t micros) {
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  return {seconds + kPostgresEpoch, static_cast<std::uint32_t>(rest * 1000)};
}

}  // namespace grelk::db::wire

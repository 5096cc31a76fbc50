#pragma once
// The binary forms of PostgreSQL values on the wire, shared by the
// parameters we send and the results we read: type OIDs, big-endian
// integers, timestamps as microseconds since 2000-01-01 UTC.

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/time/date_time.h"

namespace grelk::db::wire {

// The OIDs of the built-in types in use (pg_type.dat).
inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kName = 19;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt2 = 21;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kJson = 114;
inline constexpr unsigned kByteaArray = 1001;
inline constexpr unsigned kInt4Array = 1007;
inline constexpr unsigned kTextArray = 1009;
inline constexpr unsigned kBpchar = 1042;
inline constexpr unsigned kVarchar = 1043;
inline constexpr unsigned kTimestamp = 1114;
inline constexpr unsigned kTimestamptz = 1184;
inline constexpr unsigned kTimestamptzArray = 1185;
inline constexpr unsigned kNumeric = 1700;
inline constexpr unsigned kUuid = 2950;
inline constexpr unsigned kJsonb = 3802;

// "BOOLEAN", "TEXT[]", ...; "type OID 1234" for the rest.
std::string type_name(unsigned oid);

void put_int32(Bytes& out, std::int32_t value);
void put_int64(Bytes& out, std::int64_t value);
std::int32_t get_int32(const std::uint8_t* in);
std::int64_t get_int64(const std::uint8_t* in);

// Nothing when the instant is beyond what 64-bit microseconds can count.
// Finer than a microsecond is dropped, as the column would.
std::optional<std::int64_t> to_postgres_micros(const core::UtcDateTime& time);
core::UtcDateTime from_postgres_micros(std::int64_t micros);

}  // namespace grelk::db::wire

/*
 * Builds the issuance-information record and its DER. create reads the clock and hands the time to
 * create_at, which fills the software, version and build constants and formats the time with
 * issued_at_text. to_der writes the five fields as compact JSON in a fixed key order and wraps the
 * text in a UTF8String TLV.
 */
#include "core/cert/extensions/issuance_info.h"

#include <nlohmann/json.hpp>

#include "core/der/writer.h"
#include "core/time/date_time.h"

namespace grelk::core {

std::string issued_at_text(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  // floor rather than truncation keeps the leftover fraction non-negative even for times before
  // the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // Whole seconds and the nanosecond remainder. For example, 03:04:05.120 gives a remainder of
  // 120000000 ns, which rfc3339_text shortens to ".120".
  const UtcDateTime instant{seconds.time_since_epoch().count(), static_cast<std::uint32_t>((time - seconds).count())};
  return rfc3339_text(instant, "+00:00");
}

GrelkIssuanceInfo GrelkIssuanceInfo::create_at(std::string ca_id,
                                               std::chrono::sys_time<std::chrono::nanoseconds> time) {
  return {std::string(kSoftware), std::string(kVersion), std::string(kBuild), issued_at_text(time),
          std::move(ca_id)};
}

GrelkIssuanceInfo GrelkIssuanceInfo::create(std::string ca_id) {
  // The cast fixes the precision at nanoseconds, because system_clock's own tick differs between
  // platforms.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return create_at(std::move(ca_id), now);
}

Result<Bytes, Error> GrelkIssuanceInfo::to_der() const {
  std::string json;
  try {
    // The key order is part of the format: ordered_json keeps insertion order.
    nlohmann::ordered_json object;
    object["software"] = software;
    object["version"] = version;
    object["build"] = build;
    object["issued_at"] = issued_at;
    object["ca_id"] = ca_id;
    // dump() with no indent writes no white space, and it throws on strings that are not valid
    // UTF-8; that exception becomes the Encoding error below.
    json = object.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error::encoding(std::string("JSON: ") + e.what()));
  }
  return der::tlv(der::tag::kUtf8String, as_bytes(json));
}

}  // namespace grelk::core

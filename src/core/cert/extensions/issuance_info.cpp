#include "core/cert/extensions/issuance_info.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/der/writer.h"

namespace grelk::core {

std::string issued_at_text(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{floor<seconds>(time - day)};
  auto nanos = (time - floor<seconds>(time)).count();

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      std::snprintf(text, sizeof text, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanos));
    }
    out += text;
  }
  return out + "+00:00";
}

GrelkIssuanceInfo GrelkIssuanceInfo::create_at(std::string ca_id,
                                               std::chrono::sys_time<std::chrono::nanoseconds> time) {
  return {std::string(kSoftware), std::string(kVersion), std::string(kBuild), issued_at_text(time),
          std::move(ca_id)};
}

GrelkIssuanceInfo GrelkIssuanceInfo::create(std::string ca_id) {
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
    json = object.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error::encoding(std::string("JSON: ") + e.what()));
  }
  return der::tlv(der::tag::kUtf8String, as_bytes(json));
}

}  // namespace grelk::core

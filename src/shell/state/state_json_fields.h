#pragma once
// The fields of state.json's records, once for both readers: each field's
// name, whether it may be absent, and how the full reading
// (state_json_walk.h) and the on-demand pass (state_json_quick.h) read it.

#include <array>
#include <optional>
#include <string_view>

#include "shell/state/records.h"
#include "shell/state/state_json_quick.h"
#include "shell/state/state_json_walk.h"

namespace grelk::shell::json_reading {

// The members of the document, in the order of its array form.
inline constexpr std::array<std::string_view, 3> kDocumentMembers = {"cas", "certificates", "crls"};

// An optional value: missing or null leaves it absent.
template <typename Reader, typename Value, typename T, typename Read>
bool read_optional(Reader& w, Value& e, std::optional<T>& out, Read read) {
  if (is_null(e)) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(w, e, value)) return false;
  out = std::move(value);
  return true;
}

// ---- records

// A field's two readers: one for the full reading, one for the on-demand pass.
template <typename Record>
struct Field {
  std::string_view name;
  bool optional;
  bool (*read)(Walk&, dom::element, Record&);
  bool (*quick)(Quick&, od::value&, Record&);
};

// Both readers of a field from one expression of `w` (the reader), `e` (the
// value) and `r` (the record).
#define FIELD(Record, name, optional, ...)                                                         \
  Field<Record> {                                                                                  \
    #name, optional, [](Walk& w, dom::element e, Record& r) -> bool { return __VA_ARGS__; },      \
        [](Quick& w, od::value& e, Record& r) -> bool { return __VA_ARGS__; }                      \
  }
#define TEXT_FIELD(Record, name) FIELD(Record, name, false, read_text(w, e, r.name))
#define OPTIONAL_FIELD(Record, name, read)                                                                      \
  FIELD(Record, name, true, read_optional(w, e, r.name, [](auto& w2, auto& e2, auto& out) { return read(w2, e2, out); }))
#define OPTIONAL_TEXT_FIELD(Record, name) OPTIONAL_FIELD(Record, name, read_text)
#define NAME_FIELD(Record, name) FIELD(Record, name, false, read_name(w, e, r.name, #name))
#define OPTIONAL_NAME_FIELD(Record, name) \
  FIELD(Record, name, true,               \
        read_optional(w, e, r.name, [](auto& w2, auto& e2, auto& out) { return read_name(w2, e2, out, #name); }))
#define TIME_FIELD(Record, name) FIELD(Record, name, false, read_time(w, e, r.name))
#define U64_FIELD(Record, name) FIELD(Record, name, false, read_u64(w, e, r.name))

inline const std::array<Field<StoredCa>, 13> kCaFields = {
    NAME_FIELD(StoredCa, id),
    TEXT_FIELD(StoredCa, common_name),
    FIELD(StoredCa, ca_type, false, read_ca_type(w, e, r.ca_type)),
    FIELD(StoredCa, algorithm, false, read_algorithm(w, e, r.algorithm)),
    TIME_FIELD(StoredCa, created_at),
    TIME_FIELD(StoredCa, expires_at),
    OPTIONAL_NAME_FIELD(StoredCa, parent_id),
    U64_FIELD(StoredCa, serial_counter),
    OPTIONAL_TEXT_FIELD(StoredCa, certificate_pem),
    OPTIONAL_FIELD(StoredCa, private_key_pem, read_secret),
    OPTIONAL_TEXT_FIELD(StoredCa, tpm_key_id),
    OPTIONAL_TEXT_FIELD(StoredCa, tpm_device),
    OPTIONAL_TEXT_FIELD(StoredCa, tpm_blob_dir),
};

inline const std::array<Field<StoredCertificate>, 14> kCertificateFields = {
    NAME_FIELD(StoredCertificate, serial),
    TEXT_FIELD(StoredCertificate, subject_cn),
    TEXT_FIELD(StoredCertificate, subject_dn),
    NAME_FIELD(StoredCertificate, issuer_id),
    FIELD(StoredCertificate, algorithm, false, read_algorithm(w, e, r.algorithm)),
    TEXT_FIELD(StoredCertificate, profile),
    TIME_FIELD(StoredCertificate, not_before),
    TIME_FIELD(StoredCertificate, not_after),
    TIME_FIELD(StoredCertificate, created_at),
    FIELD(StoredCertificate, revoked, false, read_bool(w, e, r.revoked)),
    OPTIONAL_FIELD(StoredCertificate, revoked_at, read_time),
    OPTIONAL_TEXT_FIELD(StoredCertificate, revocation_reason),
    OPTIONAL_TEXT_FIELD(StoredCertificate, certificate_pem),
    OPTIONAL_FIELD(StoredCertificate, private_key_pem, read_secret),
};

inline const std::array<Field<StoredCrl>, 6> kCrlFields = {
    NAME_FIELD(StoredCrl, ca_id),       U64_FIELD(StoredCrl, crl_number),    TIME_FIELD(StoredCrl, this_update),
    TIME_FIELD(StoredCrl, next_update), U64_FIELD(StoredCrl, revoked_count), OPTIONAL_TEXT_FIELD(StoredCrl, crl_pem),
};

#undef FIELD
#undef TEXT_FIELD
#undef OPTIONAL_FIELD
#undef OPTIONAL_TEXT_FIELD
#undef NAME_FIELD
#undef OPTIONAL_NAME_FIELD
#undef TIME_FIELD
#undef U64_FIELD

}  // namespace grelk::shell::json_reading

#pragma once
// The records of the shell state: the CAs, the certificates issued by the
// shell and the latest CRL of each CA. Field order is the order of their keys
// in state.json.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/algo/algorithm_id.h"
#include "core/secret_bytes.h"
#include "core/time/date_time.h"

namespace grelk::shell {

enum class CaType : std::uint8_t { Root = 0, Intermediate = 1, Software = 2 };

// "Root", "Intermediate", "Software": display, diagnostic and state.json text alike.
std::string_view ca_type_name(CaType type);
// Exactly one of the three names (case matters).
std::optional<CaType> ca_type_from_name(std::string_view name);

struct StoredCa {
  std::string id;
  std::string common_name;
  CaType ca_type = CaType::Root;
  core::AlgorithmId algorithm = core::AlgorithmId::Ed25519;
  core::UtcDateTime created_at;
  core::UtcDateTime expires_at;
  std::optional<std::string> parent_id;  // absent for a root
  std::uint64_t serial_counter = 0;      // highest shell serial counted for this CA
  std::optional<std::string> certificate_pem;
  std::optional<SecretString> private_key_pem;  // unencrypted PKCS#8 PEM
  std::optional<std::string> tpm_key_id;
  std::optional<std::string> tpm_device;
  std::optional<std::string> tpm_blob_dir;

  StoredCa clone() const { return *this; }
  friend bool operator==(const StoredCa&, const StoredCa&) = default;
};

struct StoredCertificate {
  std::string serial;  // shell serial: "001", the issuing CA's counter; not the X.509 serial
  std::string subject_cn;
  std::string subject_dn;
  std::string issuer_id;
  core::AlgorithmId algorithm = core::AlgorithmId::Ed25519;
  std::string profile;
  core::UtcDateTime not_before;
  core::UtcDateTime not_after;
  core::UtcDateTime created_at;
  bool revoked = false;
  std::optional<core::UtcDateTime> revoked_at;
  std::optional<std::string> revocation_reason;
  std::optional<std::string> certificate_pem;
  std::optional<SecretString> private_key_pem;

  StoredCertificate clone() const { return *this; }
  friend bool operator==(const StoredCertificate&, const StoredCertificate&) = default;
};

struct StoredCrl {
  std::string ca_id;  // the CA word under which the CRL was made or imported
  std::uint64_t crl_number = 0;
  core::UtcDateTime this_update;
  core::UtcDateTime next_update;
  std::uint64_t revoked_count = 0;
  std::optional<std::string> crl_pem;

  friend bool operator==(const StoredCrl&, const StoredCrl&) = default;
};

// The three maps of the state, keyed by CA id, shell serial and CA word.
// Ordered maps: state.json lists its entries sorted by key, and the first
// CA of a kind (for the "root" and "issuing" aliases) is the lowest id.
using CaMap = std::map<std::string, StoredCa, std::less<>>;
using CertificateMap = std::map<std::string, StoredCertificate, std::less<>>;
using CrlMap = std::map<std::string, StoredCrl, std::less<>>;

// The three maps of state.json.
struct PersistedState {
  CaMap cas;
  CertificateMap certificates;
  CrlMap crls;
  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

}  // namespace grelk::shell

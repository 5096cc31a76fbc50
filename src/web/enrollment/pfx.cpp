/*
 * Builds the administrator's PKCS#12 file from DER inputs. The entity certificate is parsed first,
 * and the chain is parsed only when include_chain is set. Everything is then handed to the core
 * encoder, and the result is written in secret mode by common::replace_file. Parse and encode
 * failures become Refused errors with a fixed prefix, and file failures go through
 * EnrollmentError::file. Nothing touches the disk until encoding has succeeded.
 */
#include "web/enrollment/pfx.h"

#include "common/safe_files.h"
#include "core/cert/certificate.h"
#include "core/cert/pkcs12.h"

namespace grelk::web {

Result<void, EnrollmentError> create_pfx(const std::filesystem::path& path, ByteView certificate_der,
                                         const SecretBytes& private_key_der, const std::vector<Bytes>& chain,
                                         std::string_view password, const PfxOptions& options) {
  auto certificate = core::Certificate::from_der(certificate_der);
  if (!certificate) {
    return unexpected(EnrollmentError::refused("Failed to parse entity certificate: " + certificate.error().message()));
  }
  std::vector<core::Certificate> chain_certificates;
  // Without include_chain the chain is never parsed, so bad chain bytes do not cause a failure.
  if (options.include_chain) {
    for (const Bytes& der : chain) {
      auto parsed = core::Certificate::from_der(der);
      if (!parsed) {
        return unexpected(EnrollmentError::refused("Failed to parse chain certificate: " + parsed.error().message()));
      }
      // Parse failures stop at the first bad certificate, and the error does not say which
      // position it held.
      chain_certificates.push_back(std::move(parsed).value());
    }
  }
  std::optional<std::string_view> friendly_name;
  // The view points into options, which outlives this call, so no copy is needed.
  if (options.friendly_name) friendly_name = *options.friendly_name;
  auto encoded =
      core::encode_pkcs12(private_key_der.view(), *certificate, chain_certificates, friendly_name, password);
  if (!encoded) return unexpected(EnrollmentError::refused("Failed to write PKCS#12: " + encoded.error().message()));

  // Any existing file at the path is replaced only after the full encoding is in hand.
  auto written = common::replace_file(path, *encoded, common::FileMode::Secret);
  if (!written) {
    return unexpected(EnrollmentError::file(common::sensitive_file_error(path, std::move(written).error())));
  }
  return {};
}

}  // namespace grelk::web

#include "core/algo/digests.h"

#include <memory>

namespace grelk::core {
namespace {

using Md = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

}  // namespace

const EVP_MD* sha256() {
  static const Md md(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  return md.get();
}

const EVP_MD* sha384() {
  static const Md md(EVP_MD_fetch(nullptr, "SHA384", nullptr), EVP_MD_free);
  return md.get();
}

Result<void, Error> sha256_into(ByteView data, std::span<std::uint8_t, kSha256Size> out) {
  const ByteView pieces[] = {data};
  return sha256_into(std::span<const ByteView>(pieces), out);
}

Result<void, Error> sha256_into(std::span<const ByteView> pieces, std::span<std::uint8_t, kSha256Size> out) {
  // Fetched from the library context current at the call, not the cached
  // sha256(): a context without a SHA-256 provider fails here as an error.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (const ByteView piece : pieces) ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != kSha256Size) {
    return unexpected(Error::encoding("SHA-256 could not be computed"));
  }
  return {};
}

}  // namespace grelk::core

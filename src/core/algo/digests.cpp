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

}  // namespace grelk::core

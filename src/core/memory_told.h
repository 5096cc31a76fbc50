#pragma once
// Runs a step backed by OpenSSL so that running out of memory in it fails as
// OutOfMemory: OpenSSL words a failed allocation as the failure of whatever it
// was doing ("key data malformed", "error instantiating drbg"), and an
// operator told that a stored key is invalid would act on a false message.
//
//   return told_out_of_memory([&] { return EcdsaKey::generate(algorithm); });

#include <new>
#include <type_traits>

#include "core/error.h"
#include "core/ossl.h"
#include "core/result.h"

namespace grelk::core {

template <typename Step>
auto told_out_of_memory(Step&& step) -> std::invoke_result_t<Step&> {
  ossl::forget_allocation_failure();
  try {
    auto result = step();
    if (!result && result.error().kind() != ErrorKind::OutOfMemory && ossl::allocation_failed()) {
      return unexpected(Error::out_of_memory());
    }
    return result;
  } catch (const std::bad_alloc&) {
    return unexpected(Error::out_of_memory());
  }
}

}  // namespace grelk::core

#include "core/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstdlib>

namespace grelk::ossl {
namespace {

thread_local bool allocation_failure_seen = false;

// OpenSSL's allocations, noting a failure: the error queue alone misses one
// where OpenSSL could not allocate the queue itself, or where a failure was
// cached (a curve group that could not be made) and is reported later
// without its cause.
void* noting_malloc(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (block == nullptr && size != 0) allocation_failure_seen = true;
  return block;
}

void* noting_realloc(void* old, std::size_t size, const char*, int) {
  void* block = std::realloc(old, size);
  if (block == nullptr && size != 0) allocation_failure_seen = true;
  return block;
}

void plain_free(void* block, const char*, int) { std::free(block); }

// Taken before OpenSSL's first allocation, at load; should something have
// allocated earlier, OpenSSL keeps its own and only the queue tells.
[[maybe_unused]] const bool allocations_noted =
    CRYPTO_set_mem_functions(noting_malloc, noting_realloc, plain_free) == 1;

bool is_allocation_failure(unsigned long code) {
  if (ERR_SYSTEM_ERROR(code)) return ERR_GET_REASON(code) == ENOMEM;
  return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

// Empties the queue, noting any allocation failure in it.
void take_queue() {
  while (unsigned long code = ERR_get_error()) {
    if (is_allocation_failure(code)) allocation_failure_seen = true;
  }
}

}  // namespace

std::string last_error() {
  unsigned long code = ERR_peek_last_error();
  take_queue();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

bool allocation_failed() {
  take_queue();
  return allocation_failure_seen;
}

void forget_allocation_failure() {
  ERR_clear_error();
  allocation_failure_seen = false;
}

}  // namespace grelk::ossl

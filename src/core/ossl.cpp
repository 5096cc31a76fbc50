#include "core/ossl.h"

#include <openssl/err.h>

namespace grelk::ossl {

std::string last_error() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace grelk::ossl

// Preloaded into the shell by a test (LD_PRELOAD), never part of it: the
// first 16 random bytes the shell asks of OpenSSL, the draw a new CA's id
// is made of, begin with 0b ad c0 de, so that the test can have a directory
// waiting where that id leads. Every other draw, and the rest of that one,
// are OpenSSL's own.

#include <dlfcn.h>

#include <atomic>

extern "C" __attribute__((visibility("default"))) int RAND_bytes(unsigned char* buffer, int count) {
  using Draw = int (*)(unsigned char*, int);
  static const Draw real = reinterpret_cast<Draw>(::dlsym(RTLD_NEXT, "RAND_bytes"));
  static std::atomic<bool> fixed{false};
  if (real == nullptr) return 0;
  const int drawn = real(buffer, count);
  if (drawn == 1 && count == 16 && !fixed.exchange(true)) {
    buffer[0] = 0x0b;
    buffer[1] = 0xad;
    buffer[2] = 0xc0;
    buffer[3] = 0xde;
  }
  return drawn;
}

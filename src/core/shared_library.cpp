/*
 * Puts SharedLibrary on top of dlopen and dlsym, and supplies the abort used when a library
 * function is needed but the library never loaded.
 */
#include "core/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace grelk {

std::optional<std::string> SharedLibrary::open() {
  handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (handle_ != nullptr) return std::nullopt;
  const char* why = ::dlerror();
  // When dlerror gives no text, the soname is given as the reason.
  return "cannot load " + std::string(description_) + ": " + (why ? why : soname_);
}

void* SharedLibrary::address_of(const char* name) const {
  // A null handle is RTLD_DEFAULT to dlsym, which would find our own wrappers.
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

std::string SharedLibrary::missing(const char* name) const {
  return std::string(description_) + " " + soname_ + " has no " + name;
}

void abort_unloaded(const std::string& failure) {
  std::fprintf(stderr, "grelk-shell: %s\n", failure.c_str());
  std::abort();
}

}  // namespace grelk

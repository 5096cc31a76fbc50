#pragma once
// Leaving memory to the process's exit. A process that ends after one
// command gives back a large structure of many small allocations in one
// step at its exit, rather than freeing them one by one first (why, with
// the figures: bench/README.md).

#include <new>
#include <utility>

namespace grelk::core {

// Moves `value` into storage that is never destroyed: what it holds stays
// reachable to the end, so a leak check finds nothing lost. Once a process
// for each type: a later call leaves `value` as it is.
template <typename T>
void leave_to_exit(T& value) {
  alignas(T) static unsigned char left[sizeof(T)];
  static bool taken = false;
  if (!taken) {
    new (left) T(std::move(value));
    taken = true;
  }
}

}  // namespace grelk::core

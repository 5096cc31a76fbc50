#pragma once
// Starting a helper thread. Every helper thread in the shell is a head
// start or a second pair of hands, never a necessity: when none is to be
// had (the system's limit on threads, or no memory for another) the work
// is done on the calling thread instead. This is the one place that turns
// a failed start into "no thread".

#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace grelk::core {

// `work` running on a thread of its own (a std::thread, or a std::jthread
// when asked for), or nothing when no thread could be started.
template <typename Thread = std::thread, typename Work>
std::optional<Thread> start_thread(Work&& work) {
  try {
    return std::optional<Thread>(std::in_place, std::forward<Work>(work));
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace grelk::core

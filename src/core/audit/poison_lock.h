#pragma once
// A value behind a read-write lock that remembers when a holder left it by
// an exception: the value may then be half-changed, and every later writer
// is refused instead of building on it.

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace grelk::core {

template <typename T>
class PoisonLock {
 public:
  template <typename... Args>
  explicit PoisonLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  class WriteGuard {
   public:
    explicit WriteGuard(PoisonLock& lock, std::unique_lock<std::shared_mutex> held)
        : lock_(&lock), held_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}
    WriteGuard(WriteGuard&& other) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      // Leaving by an exception that started while the value was held.
      if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_) lock_->poisoned_ = true;
    }

    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    PoisonLock* lock_;
    std::unique_lock<std::shared_mutex> held_;
    int exceptions_;
  };

  // Waits for the lock; nothing (and the lock released again) when it is poisoned.
  std::optional<WriteGuard> write() {
    std::unique_lock<std::shared_mutex> held(mutex_);
    if (poisoned_) return std::nullopt;
    return std::optional<WriteGuard>(std::in_place, *this, std::move(held));
  }

 private:
  std::shared_mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace grelk::core

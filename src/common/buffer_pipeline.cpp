/*
 * Runs a bounded producer-consumer queue. push hands filled buffers to a worker thread started in
 * the constructor, which calls the consumer on each buffer in order and returns full-size buffers
 * to a spare list that take draws from. One mutex guards the queue, the spares, the flags and the
 * error, and one condition variable wakes both sides on every change. finish lets the worker drain
 * the queue and reports the first error. stop, run by the destructor, sets both closed and
 * abandoned, so the worker leaves without consuming what waits.
 */
#include "common/buffer_pipeline.h"

#include <openssl/crypto.h>

#include <new>

#include "core/threads.h"

namespace grelk::common {

// A depth of zero is raised to one, so that push's wait for queued_.size() < depth_ can end at
// all.
BufferPipeline::BufferPipeline(Consumer consume, std::size_t buffer_size, std::size_t depth, AfterUse after_use)
    : consume_(std::move(consume)), buffer_size_(buffer_size), depth_(depth == 0 ? 1 : depth), after_use_(after_use) {
  // The second thread keeps consumed buffers here without allocating.
  spare_.reserve(depth_ + 1);
  // No thread to be had: each buffer is consumed as it is pushed.
  if (auto started = core::start_thread([this] { run(); })) thread_ = std::move(*started);
}

BufferPipeline::~BufferPipeline() { stop(); }

void BufferPipeline::stop() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    abandoned_ = true;
  }
  changed_.notify_all();
  // The worker, woken with abandoned_ set, returns at its next check; a consumer call already
  // running finishes first, so the join waits for it.
  if (thread_.joinable()) thread_.join();
}

void BufferPipeline::run() {
  for (;;) {
    Filled next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queued_.empty() || closed_; });
      // After finish only closed_ is set, so the worker keeps taking buffers until the queue is
      // empty; after stop or an error it returns with buffers still queued.
      if (abandoned_ || error_ || queued_.empty()) return;
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    changed_.notify_all();  // room in the queue
    Result<void, IoError> done;
    // A bad_alloc from the consumer becomes an ENOMEM error instead of escaping the thread
    // function.
    try {
      done = consume_(ByteView(next.buffer.data(), next.used));
    } catch (const std::bad_alloc&) {
      done = unexpected(IoError(ENOMEM));
    }
    if (after_use_ == AfterUse::Wipe) OPENSSL_cleanse(next.buffer.data(), next.used);
    {
      const std::lock_guard lock(mutex_);
      // Odd-sized buffers, and any beyond depth_ + 1 spares, are dropped here; the cap matches the
      // constructor's reserve, so push_back does not reallocate under the lock.
      if (!done) {
        error_.emplace(std::move(done.error()));  // moved: nothing allocated here
      } else if (next.buffer.size() == buffer_size_ && spare_.size() < depth_ + 1) {
        spare_.push_back(std::move(next.buffer));
      }
    }
    changed_.notify_all();
    if (!done) return;
  }
}

// Hands out the most recently returned spare; with none, a fresh buffer is allocated outside the
// lock.
SecretBytes BufferPipeline::take() {
  {
    const std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      SecretBytes buffer = std::move(spare_.back());
      spare_.pop_back();
      return buffer;
    }
  }
  return SecretBytes(buffer_size_);
}

Result<void, IoError> BufferPipeline::push(SecretBytes buffer, std::size_t used) {
  // Without a worker, the consumer runs on this thread and at most one spare is kept.
  if (!thread_.joinable()) {
    if (error_) return unexpected(*error_);
    if (closed_) return unexpected(IoError::other("pipeline already finished"));
    auto done = consume_(ByteView(buffer.data(), used));
    if (after_use_ == AfterUse::Wipe) OPENSSL_cleanse(buffer.data(), used);
    if (!done) {
      error_ = done.error();
      return unexpected(*error_);
    }
    if (buffer.size() == buffer_size_ && spare_.empty()) spare_.push_back(std::move(buffer));
    return {};
  }
  std::unique_lock lock(mutex_);
  // Wakes at once on an error or close; otherwise, with depth 3 and three queued, it sleeps until
  // the worker pops one.
  changed_.wait(lock, [&] { return queued_.size() < depth_ || error_ || closed_; });
  if (error_) return unexpected(*error_);
  if (closed_) return unexpected(IoError::other("pipeline already finished"));
  queued_.push_back(Filled{std::move(buffer), used});
  lock.unlock();
  changed_.notify_all();
  return {};
}

Result<void, IoError> BufferPipeline::finish() {
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    // The thread ends once the queue is empty, or at the first error.
  }
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  // Buffers left queued after the worker stopped on an error are freed here.
  queued_.clear();
  if (error_) return unexpected(*error_);
  return {};
}

}  // namespace grelk::common

#pragma once
// Buffers filled on one thread and consumed in order on a second one, so
// that filling the next buffer overlaps consuming the last (reading files
// while the previous ones are compressed). Where no second thread can be
// started, each buffer is consumed on the filling thread as it is pushed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/io_error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::common {

class BufferPipeline {
 public:
  // Called on the second thread for each buffer, in the order pushed; the
  // first error stops it and is handed back to the filling side.
  using Consumer = std::function<Result<void, IoError>(ByteView)>;

  // What becomes of a buffer's bytes once consumed: kept until the buffer is
  // filled again or freed (wiped then, as every SecretBytes is), or wiped
  // at once, for bytes that must not wait in memory for the next filling.
  enum class AfterUse { Keep, Wipe };

  // At most `depth` buffers wait to be consumed; buffers of `buffer_size`
  // bytes are used again once consumed.
  BufferPipeline(Consumer consume, std::size_t buffer_size, std::size_t depth, AfterUse after_use = AfterUse::Keep);
  // Stops the second thread without consuming what waits, and ends it.
  ~BufferPipeline();
  BufferPipeline(const BufferPipeline&) = delete;
  BufferPipeline& operator=(const BufferPipeline&) = delete;

  // A buffer of buffer_size bytes to fill: one already consumed when there
  // is one. Its bytes are whatever it held before (wiped memory all the same).
  SecretBytes take();
  // Queues the first `used` bytes of `buffer`, waiting while `depth` buffers
  // are queued; fails with the consumer's error once it has failed, without
  // waiting. A buffer of another size than buffer_size is dropped (wiped)
  // once consumed.
  Result<void, IoError> push(SecretBytes buffer, std::size_t used);
  // Waits until everything queued is consumed and ends the second thread;
  // the consumer's error when it failed. Nothing may be pushed afterwards.
  Result<void, IoError> finish();

 private:
  void run();
  void stop();

  struct Filled {
    SecretBytes buffer;
    std::size_t used = 0;
  };

  Consumer consume_;
  const std::size_t buffer_size_;
  const std::size_t depth_;
  const AfterUse after_use_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a buffer queued or consumed, an error, the end
  std::deque<Filled> queued_;
  std::vector<SecretBytes> spare_;  // consumed buffers of buffer_size_
  bool closed_ = false;             // nothing more will be queued
  bool abandoned_ = false;          // what waits is dropped
  std::optional<IoError> error_;

  std::thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace grelk::common

// test-labels: unit threads
#include "common/buffer_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace grelk::common {
namespace {

constexpr std::size_t kSize = 64;
constexpr std::size_t kDepth = 3;

SecretBytes filled(BufferPipeline& pipeline, const std::string& text, std::size_t size = kSize) {
  SecretBytes buffer = size == kSize ? pipeline.take() : SecretBytes(size);
  std::memcpy(buffer.data(), text.data(), text.size());
  return buffer;
}

TEST(BufferPipeline, ConsumesWhatWasPushedInOrder) {
  std::vector<std::string> seen;
  BufferPipeline pipeline(
      [&](ByteView data) -> Result<void, IoError> {
        seen.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
      },
      kSize, kDepth);
  std::vector<std::string> pushed;
  for (int i = 0; i < 40; ++i) {
    // Buffers used again after they were consumed, partly filled, and now
    // and then one larger than the rest.
    std::string text = "buffer " + std::to_string(i);
    const std::size_t size = i % 7 == 0 ? 3 * kSize : kSize;
    if (i % 7 == 0) text += std::string(2 * kSize, 'x');
    ASSERT_TRUE(pipeline.push(filled(pipeline, text, size), text.size()));
    pushed.push_back(text);
  }
  ASSERT_TRUE(pipeline.finish());
  EXPECT_EQ(seen, pushed);
}

// The consumer fails while the filling side waits for room in a full queue:
// the wait ends with the consumer's error, and so does finish.
TEST(BufferPipeline, AConsumerErrorEndsAWaitForRoom) {
  std::atomic<int> pushed = 0;
  BufferPipeline pipeline(
      [&](ByteView) -> Result<void, IoError> {
        // Fails only once the queue behind this buffer is full.
        while (pushed.load() < static_cast<int>(kDepth) + 1) pushed.wait(pushed.load());
        return unexpected(IoError::other("disk on fire"));
      },
      kSize, kDepth);
  Result<void, IoError> last;
  for (int i = 0; i < 20 && last; ++i) {
    last = pipeline.push(filled(pipeline, "x"), 1);
    if (last) {
      pushed.fetch_add(1);
      pushed.notify_all();
    }
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "disk on fire");
  EXPECT_EQ(pushed.load(), static_cast<int>(kDepth) + 1);
  const auto finished = pipeline.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "disk on fire");
}

// Destroyed without finish (the filling side failed), the pipeline ends its
// thread whether it waits for a buffer or has a full queue before it.
TEST(BufferPipeline, DestroyedUnfinishedItEndsItsThread) {
  for (const int buffers : {0, 1, static_cast<int>(kDepth) + 1}) {
    SCOPED_TRACE(buffers);
    std::atomic<int> pushed = 0;
    std::atomic<int> consumed = 0;
    {
      BufferPipeline pipeline(
          [&](ByteView) -> Result<void, IoError> {
            while (pushed.load() < buffers) pushed.wait(pushed.load());
            consumed.fetch_add(1);
            return {};
          },
          kSize, kDepth);
      for (int i = 0; i < buffers; ++i) {
        ASSERT_TRUE(pipeline.push(filled(pipeline, "x"), 1));
        pushed.fetch_add(1);
        pushed.notify_all();
      }
    }
    EXPECT_LE(consumed.load(), buffers);
  }
}

}  // namespace
}  // namespace grelk::common

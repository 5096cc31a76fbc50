#pragma once
// Helpers for the tests of this folder only: capturing log lines, and
// plain copies of what the code under test keeps in wiped memory.

#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "core/secret_bytes.h"

namespace grelk::common::test {

inline Bytes plain_copy(const SecretBytes& secret) { return Bytes(secret.view().begin(), secret.view().end()); }

struct LogLine {
  log::Level level;
  std::string origin;
  std::string message;
};

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](log::Level level, std::string_view origin, std::string_view message) {
      lines.push_back({level, std::string(origin), std::string(message)});
    });
  }
  ~LogCapture() { log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int count(log::Level level, const std::string& message) const {
    int n = 0;
    for (const auto& l : lines) n += l.level == level && l.message == message;
    return n;
  }
  bool has(log::Level level, const std::string& message) const { return count(level, message) > 0; }

  std::vector<LogLine> lines;
};

}  // namespace grelk::common::test

/*
 * Keeps one process-wide sink and filter pair. write goes through enabled, so nothing is written
 * until a sink is installed, and with no filter every level and origin passes.
 */
#include "core/log.h"

namespace grelk::log {
namespace {

struct Installed {
  Sink sink;
  Filter filter;
};

Installed& installed() {
  static Installed value;
  return value;
}

}  // namespace

void set_sink(Sink sink, Filter filter) { installed() = {std::move(sink), std::move(filter)}; }

bool enabled(Level level, std::string_view origin) {
  const auto& i = installed();
  if (!i.sink) return false;
  return !i.filter || i.filter(level, origin);
}

void write(Level level, std::string_view origin, std::string_view message) {
  if (enabled(level, origin)) installed().sink(level, origin, message);
}

}  // namespace grelk::log

#pragma once
// The log lines of the lower layers. Each line names its origin
// ("grelk_shell::state", "grelk_common::backup"); where the lines go and
// which are kept is decided by the program (the shell installs a sink that
// formats and filters them). Without a sink nothing is written.

#include <functional>
#include <string_view>

namespace grelk::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using Sink = std::function<void(Level, std::string_view origin, std::string_view message)>;
using Filter = std::function<bool(Level, std::string_view origin)>;

void set_sink(Sink sink, Filter filter = {});

bool enabled(Level level, std::string_view origin);
void write(Level level, std::string_view origin, std::string_view message);

inline void trace(std::string_view origin, std::string_view message) { write(Level::Trace, origin, message); }
inline void debug(std::string_view origin, std::string_view message) { write(Level::Debug, origin, message); }
inline void info(std::string_view origin, std::string_view message) { write(Level::Info, origin, message); }
inline void warn(std::string_view origin, std::string_view message) { write(Level::Warn, origin, message); }
inline void error(std::string_view origin, std::string_view message) { write(Level::Error, origin, message); }

}  // namespace grelk::log

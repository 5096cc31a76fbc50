/*
 * Routes log events to standard output. LogFilter::parse turns a comma-separated list of level or
 * origin=level directives into a filter, from_env falls back to info when the value is missing,
 * not UTF-8 or invalid, and enabled lets the directive with the longest matching origin prefix
 * decide. install_logging builds one StdoutSink holding the filter and colour choice, makes it
 * spdlog's default logger at trace, and gives grelk::log a write callback and an enabled check
 * that both go through that same sink. The sink filters each message, formats it with
 * format_log_line and writes and flushes standard output.
 */
#include "shell/terminal/logging.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/encoding/utf8.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// Three results: nothing for an unknown word, an empty inner optional for "off", and a level
// otherwise. Only ASCII letters are lowered, so "TRACE" and "Trace" both give Trace, while an
// empty text is unknown.
std::optional<std::optional<log::Level>> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") return log::Level::Trace;
  if (lower == "debug") return log::Level::Debug;
  if (lower == "info") return log::Level::Info;
  if (lower == "warn") return log::Level::Warn;
  if (lower == "error") return log::Level::Error;
  if (lower == "off") return std::optional<log::Level>{};
  return std::nullopt;
}

// Only the space character is trimmed, not tabs, so " debug " becomes "debug".
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A five-column field: the four-letter names are padded on the left so every level lines up, as in
// " INFO".
const char* level_field(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return " INFO";
    case log::Level::Warn: return " WARN";
    case log::Level::Error: return "ERROR";
  }
  return "ERROR";
}

const char* level_colour(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
  }
  return "";
}

// Every spdlog level above warn, including critical, becomes Error, so such library messages pass
// the filter as errors.
log::Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return log::Level::Trace;
    case spdlog::level::debug: return log::Level::Debug;
    case spdlog::level::info: return log::Level::Info;
    case spdlog::level::warn: return log::Level::Warn;
    default: return log::Level::Error;
  }
}

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::Trace: return spdlog::level::trace;
    case log::Level::Debug: return spdlog::level::debug;
    case log::Level::Info: return spdlog::level::info;
    case log::Level::Warn: return spdlog::level::warn;
    case log::Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Filters and formats every event and writes it to standard output at once,
// so log lines and command output keep their order.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StdoutSink(LogFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}

  // The same check sink_it_ applies; install_logging hands it to log::set_sink as the enabled
  // callback.
  bool enabled(log::Level level, std::string_view origin) const { return filter_.enabled(level, origin); }

 protected:
  // base_sink calls this with its mutex held, so lines from several threads do not interleave. The
  // logger name serves as the origin, both for filtering and in the printed line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    log::Level level = from_spdlog(msg.level);
    std::string_view origin(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(level, origin)) return;
    std::string line = format_log_line(msg.time, level, origin,
                                       std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  LogFilter filter_;
  bool colour_;
};

}  // namespace

// Each comma-separated item is trimmed, and empty items (from ",," or a trailing comma) are
// skipped. With '=' the item names an origin that must not be empty after trimming, so "=debug"
// fails; any unknown level fails the whole text. Example: "warn, a=off" gives {"" at Warn, "a"
// off}.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trim_spaces(text.substr(0, comma));
    if (!item.empty()) {
      std::size_t equals = item.find('=');
      Directive directive;
      std::string_view level_text = item;
      if (equals != std::string_view::npos) {
        directive.origin = std::string(trim_spaces(item.substr(0, equals)));
        level_text = trim_spaces(item.substr(equals + 1));
        if (directive.origin.empty()) return std::nullopt;
      }
      auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      directive.least = *level;
      filter.directives_.push_back(std::move(directive));
    }
    // The last piece has no comma after it; otherwise parsing resumes just past the comma.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter LogFilter::from_env(const char* value) {
  static const LogFilter info = *parse("info");
  // A valid but empty value parses to a filter with no directives, which enables nothing; only a
  // failed parse falls back to info.
  if (!value || !utf8::is_valid(value)) return info;
  return parse(value).value_or(info);
}

bool LogFilter::enabled(log::Level level, std::string_view origin) const {
  // The directive with the longest matching origin decides; among equals
  // the last one given.
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // A directive matches when its origin is a character prefix of the event's origin, so the
    // empty origin matches everything and "grelk" also matches "grelk_common".
    if (origin.substr(0, directive.origin.size()) != directive.origin) continue;
    // Using >= rather than > lets a later directive of equal length replace an earlier one.
    if (!best || directive.origin.size() >= best->origin.size()) best = &directive;
  }
  // No matching directive, or a matching "off" directive, drops the event; otherwise the level
  // must be at least the directive's.
  return best && best->least && level >= *best->least;
}

bool log_colour_from_env(const char* no_color) {
  return !(no_color && *no_color && utf8::is_valid(no_color));
}

std::string format_log_line(std::chrono::system_clock::time_point time, log::Level level, std::string_view origin,
                            std::string_view message, bool colour) {
  using namespace std::chrono;
  // Always UTC: fmt formats a system_clock time in local time.
  auto since_epoch = time.time_since_epoch();
  // floor rather than truncation keeps micros between 0 and 999999 even for times before the
  // epoch.
  auto secs = floor<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments in the stamp below.
  gmtime_r(&t, &utc);
  // Messages quote outside texts (paths of restored members, serials of
  // stored records): escaped like every other printed outside text.
  const std::string shown = escape_controls(message);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  if (!colour) return fmt::format("{} {} {}: {}\n", stamp, level_field(level), origin, shown);
  // The stamp and origin are dimmed and the level coloured, with a reset after each part, so the
  // message text itself is never styled.
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, level_colour(level),
                     level_field(level), origin, shown);
}

void install_logging(LogFilter filter, bool colour) {
  auto sink = std::make_shared<StdoutSink>(std::move(filter), colour);
  auto logger = std::make_shared<spdlog::logger>("grelk_shell", sink);
  // The logger lets everything through; the sink's filter is the only place where levels are
  // decided.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  // Both callbacks capture the shared sink, which keeps it alive for as long as grelk::log holds
  // them. Events from grelk::log go through sink->log, so they take the same mutex and filter as
  // library events.
  log::set_sink(
      [sink](log::Level level, std::string_view origin, std::string_view message) {
        // The origin travels as the log_msg's logger name, which sink_it_ reads back as the
        // origin.
        sink->log(spdlog::details::log_msg(spdlog::string_view_t(origin.data(), origin.size()), to_spdlog(level),
                                           spdlog::string_view_t(message.data(), message.size())));
      },
      [sink](log::Level level, std::string_view origin) { return sink->enabled(level, origin); });
}

}  // namespace grelk::shell

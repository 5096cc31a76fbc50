#pragma once
// Bold and coloured terminal text. Whether a stream gets escape sequences is
// decided per stream from the terminal and the usual colour switches:
// CLICOLOR_FORCE (set, not "0") turns colour on everywhere; otherwise colour
// needs a terminal whose TERM is set and not "dumb", NO_COLOR unset and
// CLICOLOR not "0".

#include <cstdio>
#include <string>
#include <string_view>

namespace grelk::shell {

enum class Colour { Default, Red, Green, Yellow, Blue, Magenta, Cyan };

struct Style {
  Colour colour = Colour::Default;
  bool bold = false;
  bool dim = false;

  static constexpr Style bold_colour(Colour c) { return {c, true, false}; }
  static constexpr Style plain_colour(Colour c) { return {c, false, false}; }
};

inline constexpr Style kTitleStyle = Style::bold_colour(Colour::Cyan);
inline constexpr Style kSuccessStyle = Style::bold_colour(Colour::Green);
inline constexpr Style kRefusalStyle = Style::plain_colour(Colour::Red);
inline constexpr Style kWarningStyle = Style::plain_colour(Colour::Yellow);
inline constexpr Style kBoldStyle = {Colour::Default, true, false};

// The environment variables that decide colour, as read (null when unset).
struct ColourEnvironment {
  const char* no_color = nullptr;
  const char* clicolor = nullptr;
  const char* clicolor_force = nullptr;
  const char* term = nullptr;

  static ColourEnvironment from_process();
};

bool colours_enabled(bool is_terminal, const ColourEnvironment& environment);
// For the stream behind the descriptor (1: standard output, 2: standard error).
bool colours_enabled_for_fd(int fd);

// The text wrapped in the style's escape sequences, or unchanged when
// `enabled` is false or the style is empty.
std::string styled(std::string_view text, Style style, bool enabled);
// Styled for standard output.
std::string styled(std::string_view text, Style style);

// Writes `text` and a line feed to standard output and flushes, so that lines
// keep their order with prompts drawn on standard error.
void print_line(std::string_view text = {});
void print_styled_line(std::string_view text, Style style);
// Writes a warning and a line feed to standard error, yellow where standard
// error takes colours. Standard output is flushed first, so that the warning
// stands where it belongs among the command's lines. The text may quote
// outside texts: it is escaped (escape_controls).
void print_warning_line(std::string_view text);
// "Error: ", the text and a line feed on standard error, after standard
// output is flushed: a failure as the process or the shell reports it. The
// text is escaped (escape_controls); a report of several lines (a failure
// with its causes) keeps its line breaks.
void print_error_line(std::string_view text);
void print_error_report(std::string_view report);
// A command title: an empty line, the title in bold cyan, 40 "=" and an empty line.
void print_title(std::string_view title);
// A section heading: an empty line, the heading in bold and an empty line.
void print_heading(std::string_view heading);

}  // namespace grelk::shell

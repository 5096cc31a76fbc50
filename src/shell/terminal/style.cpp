/*
 * Decides per stream whether to emit ANSI SGR escape sequences, and writes plain, styled, warning
 * and error lines. colours_enabled checks the switches in a fixed order: a forcing CLICOLOR_FORCE
 * wins, then a non-terminal or any NO_COLOR turns colour off, then a missing or "dumb" TERM, and
 * last CLICOLOR "0". Lines on standard output are flushed one by one, and writes to standard error
 * flush standard output first, so the two streams interleave in call order. Warnings and errors
 * are escaped before they are written.
 */
#include "shell/terminal/style.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// An empty value counts as set and not "0", so CLICOLOR_FORCE="" forces colour.
bool set_and_not_zero(const char* value) { return value != nullptr && std::strcmp(value, "0") != 0; }

std::string_view colour_code(Colour colour) {
  switch (colour) {
    case Colour::Red: return "31";
    case Colour::Green: return "32";
    case Colour::Yellow: return "33";
    case Colour::Blue: return "34";
    case Colour::Magenta: return "35";
    case Colour::Cyan: return "36";
    case Colour::Default: break;
  }
  // Default has no code; styled checks for Default before calling, so the empty result is never
  // used as a code.
  return {};
}

// Standard output is flushed first, so that the line stands where it belongs
// among the command's lines.
void write_to_stderr(const std::string& line) {
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

ColourEnvironment ColourEnvironment::from_process() {
  return {std::getenv("NO_COLOR"), std::getenv("CLICOLOR"), std::getenv("CLICOLOR_FORCE"), std::getenv("TERM")};
}

bool colours_enabled(bool is_terminal, const ColourEnvironment& environment) {
  if (set_and_not_zero(environment.clicolor_force)) return true;
  if (!is_terminal || environment.no_color != nullptr) return false;
  if (environment.term == nullptr || std::strcmp(environment.term, "dumb") == 0) return false;
  return environment.clicolor == nullptr || std::strcmp(environment.clicolor, "0") != 0;
}

bool colours_enabled_for_fd(int fd) { return colours_enabled(::isatty(fd) == 1, ColourEnvironment::from_process()); }

std::string styled(std::string_view text, Style style, bool enabled) {
  std::string codes;
  // Codes are joined with ";": bold cyan gives "1;36", so the text is wrapped as "\x1b[1;36m" ...
  // "\x1b[0m".
  auto add = [&](std::string_view code) {
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  if (style.bold) add("1");
  if (style.dim) add("2");
  if (style.colour != Colour::Default) add(colour_code(style.colour));
  // An empty style returns the text as it is even with colour enabled, rather than wrapping it in
  // a bare "\x1b[m".
  if (!enabled || codes.empty()) return std::string(text);
  return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

std::string styled(std::string_view text, Style style) { return styled(text, style, colours_enabled_for_fd(1)); }

void print_line(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_styled_line(std::string_view text, Style style) { print_line(styled(text, style)); }

void print_warning_line(std::string_view text) {
  // Colour is decided for descriptor 2 here, not for standard output, because the warning is
  // written to standard error.
  write_to_stderr(styled(escape_controls(text), kWarningStyle, colours_enabled_for_fd(2)) + "\n");
}

void print_error_line(std::string_view text) { write_to_stderr("Error: " + escape_controls(text) + "\n"); }

void print_error_report(std::string_view report) {
  write_to_stderr("Error: " + escape_controls_keeping_lines(report) + "\n");
}

void print_title(std::string_view title) {
  print_line();
  print_styled_line(title, kTitleStyle);
  print_line(std::string(40, '='));
  print_line();
}

void print_heading(std::string_view heading) {
  print_line();
  print_styled_line(heading, kBoldStyle);
  print_line();
}

}  // namespace grelk::shell

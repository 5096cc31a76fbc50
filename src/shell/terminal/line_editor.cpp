#include "shell/terminal/line_editor.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>

// readline's headers need <cstdio> first.
#include <readline/history.h>
#include <readline/readline.h>

#include "core/encoding/utf8.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

constexpr const char* kInvalidUtf8 = R"(Io(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))";

// readline's callbacks are plain functions: they reach the editor's state here.
struct EditorHooks {
  const GrelkCompleter* completer = nullptr;
  bool interrupted = false;
  bool hint_shown = false;
  bool hint_suppressed = false;
};
EditorHooks hooks;

// No word-break characters: readline hands over the whole text before the
// cursor, and each match carries the text before the completed word, so the
// word starts exactly where the completer says (after any Unicode white
// space, which readline's byte-wise break characters cannot express).
char kNoWordBreaks[] = "";

FILE* out_stream() { return rl_outstream ? rl_outstream : stdout; }

int display_width(std::string_view text) {
  std::mbstate_t state{};
  int width = 0;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      // Not decodable in this locale: one column per byte.
      width += static_cast<int>(left);
      break;
    }
    if (n == 0) n = 1;
    int w = ::wcwidth(wc);
    width += w > 0 ? w : 0;
    p += n;
    left -= n;
  }
  return width;
}

std::optional<std::string> current_hint() {
  if (!hooks.completer || hooks.hint_suppressed || rl_point != rl_end) return std::nullopt;
  return hooks.completer->hint(std::string_view(rl_line_buffer, static_cast<std::size_t>(rl_end)),
                               static_cast<std::size_t>(rl_point));
}

// readline draws the line; the hint is drawn dimmed after it, and the cursor
// is put back where readline left it.
void redisplay_with_hint() {
  rl_redisplay();
  FILE* out = out_stream();
  if (hooks.hint_shown) {
    int after = display_width(std::string_view(rl_line_buffer + rl_point, static_cast<std::size_t>(rl_end - rl_point)));
    if (after > 0) std::fprintf(out, "\x1b[%dC", after);
    std::fputs("\x1b[K", out);
    if (after > 0) std::fprintf(out, "\x1b[%dD", after);
    hooks.hint_shown = false;
  }
  if (auto hint = current_hint()) {
    // A hint may end in a stored CA's id: shown escaped (accepting it
    // inserts the id itself).
    const std::string shown = escape_controls(*hint);
    std::fprintf(out, "\x1b[2m%s\x1b[0m", shown.c_str());
    if (int width = display_width(shown); width > 0) std::fprintf(out, "\x1b[%dD", width);
    hooks.hint_shown = true;
  }
  std::fflush(out);
}

// Leaves the line without a hint on the screen.
void drop_hint() {
  hooks.hint_suppressed = true;
  redisplay_with_hint();
}

int accept_line(int count, int key) {
  drop_hint();
  return rl_newline(count, key);
}

int interrupt_line(int count, int key) {
  hooks.interrupted = true;
  drop_hint();
  return rl_newline(count, key);
}

int forward_or_accept_hint(int count, int key) {
  if (auto hint = current_hint()) {
    rl_insert_text(hint->c_str());
    return 0;
  }
  return rl_forward_char(count, key);
}

char* copy_text(const std::string& text) { return ::strdup(text.c_str()); }

char** complete(const char*, int, int) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  rl_completion_suppress_append = 1;
  if (!hooks.completer) return nullptr;
  std::string_view line(rl_line_buffer, static_cast<std::size_t>(rl_end));
  auto cursor = static_cast<std::size_t>(rl_point);
  auto candidates = hooks.completer->complete_command(line, cursor);
  if (candidates.empty()) return nullptr;
  std::string before(line.substr(0, GrelkCompleter::completion_start(line, cursor)));
  auto** matches = static_cast<char**>(std::malloc(sizeof(char*) * (candidates.size() + 2)));
  std::size_t i = 0;
  // With several candidates the first entry is the common part readline
  // would insert: the text as typed, so that cycling starts from it.
  if (candidates.size() > 1) matches[i++] = copy_text(std::string(line.substr(0, cursor)));
  for (const auto& candidate : candidates) matches[i++] = copy_text(before + candidate);
  matches[i] = nullptr;
  return matches;
}

// Ctrl-C reaches readline as a key: the terminal's signal characters are off
// while a line is read, and restored with the rest of the settings after.
void prepare_terminal(int meta) {
  rl_prep_terminal(meta);
  int fd = ::fileno(rl_instream ? rl_instream : stdin);
  termios settings{};
  if (::tcgetattr(fd, &settings) == 0) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    ::tcsetattr(fd, TCSADRAIN, &settings);
  }
}

// readline shows bytes above 127 as escapes unless the locale says UTF-8.
void use_utf8_locale() {
  const char* locale = std::setlocale(LC_CTYPE, "");
  if (!locale || std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

}  // namespace

ReadOutcome PlainLineReader::read_line(std::string_view) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  ssize_t got = ::getline(&buffer, &capacity, input_);
  int error = errno;
  ReadOutcome outcome;
  if (got < 0) {
    std::free(buffer);
    if (std::ferror(input_)) {
      outcome.status = ReadOutcome::Status::Failed;
      outcome.failure = "Io(" + IoError(error).debug() + ")";
    }
    return outcome;
  }
  std::string raw(buffer, static_cast<std::size_t>(got));
  std::free(buffer);
  if (!raw.empty() && raw.back() == '\n') raw.pop_back();
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  if (!utf8::is_valid(raw)) {
    outcome.status = ReadOutcome::Status::Failed;
    outcome.failure = kInvalidUtf8;
    return outcome;
  }
  std::string line;
  for (char c : raw) {
    if (c == '\b') erase_last_character(line);
    else line.push_back(c);
  }
  outcome.status = ReadOutcome::Status::Line;
  outcome.line = std::move(line);
  return outcome;
}

Result<std::unique_ptr<TerminalLineEditor>, EditorError> TerminalLineEditor::create(const GrelkCompleter& completer,
                                                                                    History& history) {
  termios settings{};
  if (::tcgetattr(STDIN_FILENO, &settings) != 0) return unexpected(EditorError(IoError::last()));
  use_utf8_locale();
  rl_readline_name = "grelk";
  rl_instream = stdin;
  rl_outstream = stdout;
  rl_catch_signals = 0;  // no handler for the interrupt signal; resizing is still followed
  rl_initialize();
  rl_variable_bind("editing-mode", "emacs");
  // Otherwise every prompt writes the bracketed-paste switch to standard output.
  rl_variable_bind("enable-bracketed-paste", "off");
  rl_variable_bind("show-all-if-ambiguous", "off");
  rl_variable_bind("show-all-if-unmodified", "off");
  rl_variable_bind("menu-complete-display-prefix", "off");
  rl_attempted_completion_function = complete;
  rl_completer_word_break_characters = kNoWordBreaks;
  rl_sort_completion_matches = 0;
  rl_ignore_completion_duplicates = 0;
  rl_redisplay_function = redisplay_with_hint;
  rl_prep_term_function = prepare_terminal;
  // Repeated Tab presses put each candidate in place in turn.
  rl_bind_key('\t', rl_menu_complete);
  rl_bind_key(3, interrupt_line);  // Ctrl-C
  rl_bind_key('\r', accept_line);
  rl_bind_key('\n', accept_line);
  rl_bind_key(6, forward_or_accept_hint);  // Ctrl-F
  rl_bind_keyseq("\\e[C", forward_or_accept_hint);
  rl_bind_keyseq("\\eOC", forward_or_accept_hint);
  clear_history();
  stifle_history(static_cast<int>(History::kMaxEntries));
  hooks = EditorHooks{};
  hooks.completer = &completer;
  std::unique_ptr<TerminalLineEditor> editor(new TerminalLineEditor(history));
  editor->reload_history();
  return editor;
}

TerminalLineEditor::~TerminalLineEditor() {
  rl_redisplay_function = rl_redisplay;
  rl_prep_term_function = rl_prep_terminal;
  rl_attempted_completion_function = nullptr;
  clear_history();
  hooks = EditorHooks{};
}

void TerminalLineEditor::reload_history() {
  clear_history();
  for (const auto& entry : history_.entries()) ::add_history(entry.c_str());
}

bool TerminalLineEditor::add_history(std::string_view line) {
  if (!history_.add(line)) return false;
  ::add_history(history_.entries().back().c_str());
  ++added_;
  return true;
}

ReadOutcome TerminalLineEditor::read_line(std::string_view prompt) {
  hooks.interrupted = false;
  hooks.hint_shown = false;
  hooks.hint_suppressed = false;
  std::string prompt_text(prompt);
  char* raw = ::readline(prompt_text.c_str());
  ReadOutcome outcome;
  if (!raw) {
    // End of input leaves the cursor after the prompt: end that line.
    std::fputs("\n", out_stream());
    std::fflush(out_stream());
    return outcome;
  }
  std::string line(raw);
  std::free(raw);
  if (hooks.interrupted) {
    outcome.status = ReadOutcome::Status::Interrupted;
    return outcome;
  }
  add_history(line);
  outcome.status = ReadOutcome::Status::Line;
  outcome.line = std::move(line);
  return outcome;
}

}  // namespace grelk::shell

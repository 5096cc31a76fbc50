/*
 * Asks the user questions on a terminal: free text, numbers, passwords, a choice from a list, and
 * yes or no. Each Prompter method opens a Session, which holds the input descriptor in raw mode
 * for the length of the call, and a Screen that redraws the prompt in place on the output
 * descriptor while read_key reads one key at a time. When the answer is given or refused, or the
 * user quits, finish erases the drawing and leaves a single line. Look renders questions, hints,
 * items and answers in the plain or coloured theme, escaping their text, and failures, interrupts
 * and end of input come back as IoError values.
 */
#include "shell/terminal/prompt.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/encoding/utf8.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// The error text returned when Escape or q leaves a selection or a confirmation.
constexpr std::string_view kQuitRefused = "Quit not allowed in this case";
// How long to wait after an Escape byte for the rest of an arrow key's
// sequence; a lone Escape is the Escape key.
constexpr int kEscapeWaitMs = 50;

// ---- the terminal ----

// Puts the input terminal in raw mode (no line buffering, no echo, Ctrl-C as
// a key) and restores the saved mode when destroyed.
class RawMode {
 public:
  // Clears canonical mode, echo, signal keys and extended processing, so Ctrl-C and Ctrl-D arrive
  // as bytes. It also turns off flow control and CR/NL translation, so Enter arrives as typed.
  // VMIN 1 with VTIME 0 makes each read wait for a single byte.
  static Result<RawMode, IoError> enter(int fd) {
    if (::isatty(fd) != 1) return unexpected(IoError::other("not a terminal"));
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return unexpected(IoError::last());
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW, not TCSAFLUSH: keys typed ahead of the prompt are answers too.
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return unexpected(IoError::last());
    return RawMode(fd, saved);
  }

  // A moved-from RawMode holds -1 and restores nothing, so only the last owner resets the
  // terminal.
  RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_) { other.fd_ = -1; }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  RawMode(int fd, termios saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

struct Key {
  enum class Kind { Char, Enter, Backspace, Escape, Up, Down, Home, End, Interrupt, EndOfInput, Other };
  Kind kind = Kind::Other;
  std::string text;  // the character of Char (UTF-8)
};

// Retries reads interrupted by a signal. End of file and EIO both become the same "input closed"
// error.
Result<std::uint8_t, IoError> read_byte(int fd) {
  for (;;) {
    std::uint8_t byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n == 0) return unexpected(IoError::other("input closed"));
    if (errno == EINTR) continue;
    // A terminal whose other side has gone reports EIO.
    if (errno == EIO) return unexpected(IoError::other("input closed"));
    return unexpected(IoError::last());
  }
}

// Restarts on EINTR with the full timeout again; returns true only when input is readable.
bool byte_waiting(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & POLLIN) != 0;
  }
}

// Called after an Escape byte. Nothing more within kEscapeWaitMs, or a next byte other than '[' or
// 'O', gives Escape, and that next byte is consumed. Otherwise bytes are collected as parameters
// up to a final byte in 0x40–0x7e: A/B give Up/Down, H/F give Home/End, and '~' after "1" or "7"
// gives Home, after "4" or "8" End. For example ESC [ 1 ~ gives Home.
Result<Key, IoError> read_escape_sequence(int fd) {
  if (!byte_waiting(fd, kEscapeWaitMs)) return Key{Key::Kind::Escape, {}};
  std::uint8_t introducer = GRELK_TRY(read_byte(fd));
  if (introducer != '[' && introducer != 'O') return Key{Key::Kind::Escape, {}};
  std::string parameters;
  for (;;) {
    std::uint8_t byte = GRELK_TRY(read_byte(fd));
    if (byte >= 0x40 && byte <= 0x7e) {
      switch (byte) {
        case 'A': return Key{Key::Kind::Up, {}};
        case 'B': return Key{Key::Kind::Down, {}};
        case 'H': return Key{Key::Kind::Home, {}};
        case 'F': return Key{Key::Kind::End, {}};
        case '~':
          if (parameters == "1" || parameters == "7") return Key{Key::Kind::Home, {}};
          if (parameters == "4" || parameters == "8") return Key{Key::Kind::End, {}};
          return Key{Key::Kind::Other, {}};
        default: return Key{Key::Kind::Other, {}};
      }
    }
    parameters.push_back(static_cast<char>(byte));
    // A sequence longer than 16 parameter bytes ends as Other.
    if (parameters.size() > 16) return Key{Key::Kind::Other, {}};
  }
}

Result<Key, IoError> read_key(int fd) {
  std::uint8_t byte = GRELK_TRY(read_byte(fd));
  switch (byte) {
    case 0x03: return Key{Key::Kind::Interrupt, {}};
    case 0x04: return Key{Key::Kind::EndOfInput, {}};
    case '\r':
    case '\n': return Key{Key::Kind::Enter, {}};
    case 0x08:
    case 0x7f: return Key{Key::Kind::Backspace, {}};
    case 0x1b: return read_escape_sequence(fd);
    default: break;
  }
  if (byte < 0x20) return Key{Key::Kind::Other, {}};
  std::string text(1, static_cast<char>(byte));
  // The lead byte decides how many continuation bytes to read, e.g. 0xc3 takes one more and 0xe2
  // takes two.
  std::size_t more = byte >= 0xf0 ? 3 : byte >= 0xe0 ? 2 : byte >= 0xc0 ? 1 : 0;
  // A continuation byte cannot start a character, so it becomes Other.
  if (byte >= 0x80 && byte < 0xc0) return Key{Key::Kind::Other, {}};
  for (std::size_t i = 0; i < more; ++i) text.push_back(static_cast<char>(GRELK_TRY(read_byte(fd))));
  // Bytes that do not make valid UTF-8 are dropped as Other rather than inserted.
  if (!utf8::is_valid(text)) return Key{Key::Kind::Other, {}};
  return Key{Key::Kind::Char, std::move(text)};
}

// Columns the text takes: one per character outside escape sequences (wide
// characters are rare in prompts; counting them as one only misplaces a redraw).
std::size_t visible_width(std::string_view text) {
  // Skips ESC [ up to and including its final byte. Any other byte counts only when it is not a
  // UTF-8 continuation byte, so a two-byte "é" takes one column.
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      continue;
    }
    if ((c & 0xc0) != 0x80) ++width;
  }
  return width;
}

// Draws the prompt's lines on the output terminal and erases them again, so
// that the finished prompt leaves one line with the answer.
class Screen {
 public:
  Screen(int fd, bool colour) : fd_(fd), colour_(colour) {}

  // Loops over partial writes and EINTR until the whole text is written.
  Result<void, IoError> write(std::string_view text) const {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::last());
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Replaces what was drawn last with `lines`; the cursor stays at the end of
  // the last line.
  Result<void, IoError> draw(const std::vector<std::string>& lines) {
    // Erasing first brings the cursor back to the start of the last drawing, so the new lines
    // replace it.
    std::string out = erase_sequence();
    rows_ = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\r\n";
      out += lines[i];
      // rows_ counts terminal rows, wrapping included, so that erase_sequence knows how far to
      // move up.
      rows_ += rows_of(lines[i]);
    }
    return write(out);
  }

  // Erases what was drawn and writes `text` followed by a line feed, which stays.
  Result<void, IoError> finish(std::string_view text) {
    std::string out = erase_sequence();
    // rows_ is reset, so the next draw starts below the finished line and does not erase it.
    rows_ = 0;
    out += text;
    out += "\r\n";
    return write(out);
  }

  std::string paint(std::string_view text, Style style) const { return styled(text, style, colour_); }
  bool colour() const { return colour_; }

 private:
  std::size_t columns() const {
    winsize size{};
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    // Falls back to 80 columns when the width cannot be read.
    return 80;
  }
  std::size_t rows_of(std::string_view line) const {
    std::size_t width = visible_width(line);
    // An empty line still takes one row. At width 80, 80 characters give (79)/80+1 = 1 row and 81
    // give 2.
    return width == 0 ? 1 : (width - 1) / columns() + 1;
  }
  std::string erase_sequence() const {
    if (rows_ == 0) return {};
    std::string out;
    // Moves up to the first drawn row, goes to column 0 and clears to the end of the screen.
    if (rows_ > 1) out += "\x1b[" + std::to_string(rows_ - 1) + "A";
    return out + "\r\x1b[J";
  }

  int fd_;
  bool colour_;
  std::size_t rows_ = 0;
};

// Hides the cursor while a choice is drawn.
class HiddenCursor {
 public:
  // Write errors are ignored. Declared after the session, it is destroyed first, so the cursor
  // reappears before the terminal mode is restored, even when the prompt ends in an error.
  explicit HiddenCursor(const Screen& screen) : screen_(screen) { (void)screen_.write("\x1b[?25l"); }
  ~HiddenCursor() { (void)screen_.write("\x1b[?25h"); }
  HiddenCursor(const HiddenCursor&) = delete;
  HiddenCursor& operator=(const HiddenCursor&) = delete;

 private:
  const Screen& screen_;
};

// What the themes draw. Questions, defaults, items and answers may hold
// outside texts (a stored CA's name, a database row): all are drawn escaped.
struct Look {
  PromptTheme theme;
  const Screen& screen;

  std::string question(std::string_view prompt) const {
    if (theme == PromptTheme::Plain) return escape_controls(prompt);
    return screen.paint("?", Style::bold_colour(Colour::Yellow)) + " " +
           screen.paint(escape_controls(prompt), kBoldStyle);
  }
  // A hint, such as the default or "y/n", is shown bracketed in its own style, followed by ": "
  // where the answer goes.
  std::string head(std::string_view prompt, std::string_view hint) const {
    std::string out = question(prompt);
    if (!hint.empty()) {
      std::string bracketed = "[";
      bracketed.append(escape_controls(hint)).append("]");
      out.append(" ").append(screen.paint(bracketed, Style{Colour::Default, false, true}));
    }
    return out.append(": ");
  }
  std::string answered(std::string_view prompt, std::string_view answer) const {
    const std::string shown = escape_controls(answer);
    if (theme == PromptTheme::Plain) return escape_controls(prompt) + ": " + shown;
    return screen.paint("✓", Style::plain_colour(Colour::Green)) + " " +
           screen.paint(escape_controls(prompt), kBoldStyle) + ": " +
           screen.paint(shown, Style::plain_colour(Colour::Cyan));
  }
  std::string refusal(std::string_view message) const {
    if (theme == PromptTheme::Plain) return escape_controls(message);
    return screen.paint("✗ " + escape_controls(message), Style::plain_colour(Colour::Red));
  }
  // The marked item gets "  > " and bold cyan; the other items are indented four spaces so the
  // texts stay aligned.
  std::string item(std::string_view text, bool marked) const {
    const std::string line = (marked ? "  > " : "    ") + escape_controls(text);
    return marked ? screen.paint(line, Style::bold_colour(Colour::Cyan)) : line;
  }
};

struct Session {
  RawMode raw;
  Screen screen;
};

// Flushes stdout first so that buffered output appears before the prompt draws. Colour needs both
// the Colour theme and colours enabled for the output descriptor.
Result<Session, IoError> open_session(PromptTheme theme, const PromptTerminal& terminal) {
  std::fflush(stdout);
  auto raw = GRELK_TRY(RawMode::enter(terminal.input_fd));
  bool colour = theme == PromptTheme::Colour && colours_enabled_for_fd(terminal.output_fd);
  return Session{std::move(raw), Screen(terminal.output_fd, colour)};
}

// One line of input, shown as typed or hidden. Enter ends it.
template <typename Text>
Result<Text, IoError> read_line(int fd, Screen& screen, const std::string& head, bool hidden) {
  // The whole line is redrawn on every key. On Backspace the buffer is copied into a plain string
  // so that erase_last_character can shorten it, the buffer is resized to match, and the copy is
  // wiped with OPENSSL_cleanse so secret text does not linger in it.
  Text buffer;
  for (;;) {
    std::string shown = head;
    // Hidden input draws only the head, so not even the length of a password shows.
    if (!hidden) shown += escape_controls(std::string_view(buffer.data(), buffer.size()));
    GRELK_TRY_VOID(screen.draw({shown}));
    Key key = GRELK_TRY(read_key(fd));
    switch (key.kind) {
      case Key::Kind::Char: buffer.append(key.text.data(), key.text.size()); break;
      case Key::Kind::Backspace: {
        std::string plain(buffer.data(), buffer.size());
        erase_last_character(plain);
        buffer.resize(plain.size());
        OPENSSL_cleanse(plain.data(), plain.size());
        break;
      }
      case Key::Kind::Enter: return buffer;
      case Key::Kind::Interrupt:
        GRELK_TRY_VOID(screen.finish(shown));
        return unexpected(IoError::other("interrupted"));
      case Key::Kind::EndOfInput:
        // Ctrl-D ends input only on an empty line; once text is typed it is ignored.
        if (!buffer.empty()) break;
        GRELK_TRY_VOID(screen.finish(shown));
        return unexpected(IoError::other("input closed"));
      default: break;
    }
  }
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace

Prompter::Prompter(PromptTheme theme, PromptTerminal terminal) : theme_(theme), terminal_(terminal) {}

// An empty answer takes the default when there is one. A refused answer stays on screen as typed,
// followed by the refusal, and the question is asked again from an empty line; only an accepted
// answer returns.
Result<std::string, IoError> Prompter::text(std::string_view prompt, std::optional<std::string> default_value,
                                            const AnswerCheck& check) const {
  auto session = GRELK_TRY(open_session(theme_, terminal_));
  Look look{theme_, session.screen};
  std::string head = look.head(prompt, default_value ? *default_value : std::string_view());
  for (;;) {
    std::string answer = GRELK_TRY(read_line<std::string>(terminal_.input_fd, session.screen, head, false));
    if (answer.empty() && default_value) answer = *default_value;
    if (check) {
      if (auto refused = check(answer)) {
        GRELK_TRY_VOID(session.screen.finish(head + escape_controls(answer)));
        GRELK_TRY_VOID(session.screen.finish(look.refusal(*refused)));
        continue;
      }
    }
    GRELK_TRY_VOID(session.screen.finish(look.answered(prompt, answer)));
    return answer;
  }
}

Result<std::uint32_t, IoError> Prompter::number(std::string_view prompt,
                                                std::optional<std::uint32_t> default_value) const {
  // The check refuses anything parse_decimal_u32 rejects, so the answer parsed again below has
  // already passed.
  auto answer = text(prompt, default_value ? std::optional(std::to_string(*default_value)) : std::nullopt,
                     [](std::string_view answer) -> std::optional<std::string> {
                       if (parse_decimal_u32(answer)) return std::nullopt;
                       return "Please enter a whole number from 0 to 4294967295";
                     });
  if (!answer) return unexpected(std::move(answer).error());
  return *parse_decimal_u32(*answer);
}

// Each entry leaves a line showing "[hidden]", or nothing when it was empty. An empty first entry
// is refused unless allow_empty is set; then check runs. With a confirmation the second entry must
// equal the first, and a mismatch starts over from the first entry.
Result<SecretString, IoError> Prompter::password(std::string_view prompt,
                                                 const std::optional<PasswordConfirmation>& confirmation,
                                                 bool allow_empty, const AnswerCheck& check) const {
  auto session = GRELK_TRY(open_session(theme_, terminal_));
  Look look{theme_, session.screen};
  const int fd = terminal_.input_fd;
  std::string head = look.head(prompt, {});
  for (;;) {
    SecretString first = GRELK_TRY(read_line<SecretString>(fd, session.screen, head, true));
    GRELK_TRY_VOID(session.screen.finish(look.answered(prompt, first.empty() ? "" : "[hidden]")));
    if (first.empty() && !allow_empty) {
      GRELK_TRY_VOID(session.screen.finish(look.refusal("A password is required")));
      continue;
    }
    if (check) {
      if (auto refused = check(std::string_view(first.data(), first.size()))) {
        GRELK_TRY_VOID(session.screen.finish(look.refusal(*refused)));
        continue;
      }
    }
    if (!confirmation) return first;
    std::string again_head = look.head(confirmation->prompt, {});
    SecretString second = GRELK_TRY(read_line<SecretString>(fd, session.screen, again_head, true));
    GRELK_TRY_VOID(session.screen.finish(look.answered(confirmation->prompt, second.empty() ? "" : "[hidden]")));
    if (first == second) return first;
    GRELK_TRY_VOID(session.screen.finish(look.refusal(confirmation->mismatch)));
  }
}

// No item is marked unless default_index is in range, and Enter does nothing until one is marked.
// Up/k and Down/j wrap around: with nothing marked, Up marks the last item and Down the first;
// with 3 items, Up from index 0 gives (0+3-1)%3 = 2.
Result<std::size_t, IoError> Prompter::select(std::string_view prompt, const std::vector<std::string>& items,
                                              std::optional<std::size_t> default_index) const {
  if (items.empty()) return unexpected(IoError::other("no items to choose from"));
  auto session = GRELK_TRY(open_session(theme_, terminal_));
  Look look{theme_, session.screen};
  HiddenCursor hidden(session.screen);
  std::optional<std::size_t> current;
  if (default_index && *default_index < items.size()) current = default_index;
  const std::size_t count = items.size();
  for (;;) {
    std::vector<std::string> lines = {look.question(prompt) + ":"};
    for (std::size_t i = 0; i < count; ++i) lines.push_back(look.item(items[i], current == i));
    GRELK_TRY_VOID(session.screen.draw(lines));
    Key key = GRELK_TRY(read_key(terminal_.input_fd));
    bool up = key.kind == Key::Kind::Up || (key.kind == Key::Kind::Char && key.text == "k");
    bool down = key.kind == Key::Kind::Down || (key.kind == Key::Kind::Char && key.text == "j");
    if (up) {
      current = current ? (*current + count - 1) % count : count - 1;
    } else if (down) {
      current = current ? (*current + 1) % count : 0;
    } else if (key.kind == Key::Kind::Home) {
      current = 0;
    } else if (key.kind == Key::Kind::End) {
      current = count - 1;
    } else if (key.kind == Key::Kind::Enter && current) {
      GRELK_TRY_VOID(session.screen.finish(look.answered(prompt, items[*current])));
      return *current;
    } else if (key.kind == Key::Kind::Escape || (key.kind == Key::Kind::Char && key.text == "q")) {
      GRELK_TRY_VOID(session.screen.finish(look.question(prompt) + ":"));
      return unexpected(IoError::other(std::string(kQuitRefused)));
    } else if (key.kind == Key::Kind::Interrupt) {
      GRELK_TRY_VOID(session.screen.finish(look.question(prompt) + ":"));
      return unexpected(IoError::other("interrupted"));
    } else if (key.kind == Key::Kind::EndOfInput) {
      GRELK_TRY_VOID(session.screen.finish(look.question(prompt) + ":"));
      return unexpected(IoError::other("input closed"));
    }
  }
}

Result<bool, IoError> Prompter::confirm(std::string_view prompt, std::optional<bool> default_value) const {
  auto session = GRELK_TRY(open_session(theme_, terminal_));
  Look look{theme_, session.screen};
  // The capital letter marks the default: none gives "y/n", true "Y/n", false "y/N".
  std::string_view hint = !default_value ? "y/n" : *default_value ? "Y/n" : "y/N";
  std::string head = look.head(prompt, hint);
  // Drawn once: other keys change nothing on screen, so no redraw is needed.
  GRELK_TRY_VOID(session.screen.draw({head}));
  for (;;) {
    auto read = read_key(terminal_.input_fd);
    if (!read) return unexpected(std::move(read).error());
    const Key& key = *read;
    std::optional<bool> answer;
    if (key.kind == Key::Kind::Char && (key.text == "y" || key.text == "Y")) answer = true;
    if (key.kind == Key::Kind::Char && (key.text == "n" || key.text == "N")) answer = false;
    // Enter without a default leaves answer empty, so the prompt keeps waiting for y or n.
    if (key.kind == Key::Kind::Enter) answer = default_value;
    if (answer) {
      GRELK_TRY_VOID(session.screen.finish(look.answered(prompt, yes_no(*answer))));
      return *answer;
    }
    if (key.kind == Key::Kind::Escape || (key.kind == Key::Kind::Char && key.text == "q")) {
      GRELK_TRY_VOID(session.screen.finish(head));
      return unexpected(IoError::other(std::string(kQuitRefused)));
    }
    if (key.kind == Key::Kind::Interrupt || key.kind == Key::Kind::EndOfInput) {
      GRELK_TRY_VOID(session.screen.finish(head));
      return unexpected(IoError::other(key.kind == Key::Kind::Interrupt ? "interrupted" : "input closed"));
    }
  }
}

// parse_decimal gets the largest 32-bit value as its limit before the result is narrowed.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  auto value = parse_decimal(text, 0xffff'ffffULL);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace grelk::shell

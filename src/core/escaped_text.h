#pragma once
// The one form in which a text from outside reaches a terminal: its control
// characters escaped as "\x1b". (The diagnostic form of errors, core/debug_text.h,
// and the audit log's text, core/audit/unicode_text.h, have forms of their own.)

#include <cstddef>
#include <string>
#include <string_view>

namespace grelk {

// A text that came from outside the running command (a state record, a
// file, a certificate, a request, a CRL, a ceremony file, a database row, an
// error text that quotes one) as every printer shows it: each byte of a
// control character (C0, DEL, C1), of a bidirectional formatting character
// (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C) and of a sequence
// that is not valid UTF-8 written as "\x1b"; everything else unchanged. Backslashes stay as they
// are, so a text escaped twice (or a diagnostic form) is not changed again.
std::string escape_controls(std::string_view text);
// The same for a text of several lines printed as it is (an error report):
// its line feeds stay line breaks.
std::string escape_controls_keeping_lines(std::string_view text);
// A table cell of an outside text: truncate() of its escaped form, cut so
// that no escape is split.
std::string truncate_escaped(std::string_view text, std::size_t max);

// A text quoted in a message shown on the terminal: in double quotes,
// escaped (escape_controls). `--cn "Evil\x1b]0;x"`.
std::string display_quote(std::string_view text);

}  // namespace grelk

/*
 * Splits a line in one left-to-right pass. `word` is unset between words and is created by the
 * first character, quote or escaped character of a word, so '' gives an empty word while a run of
 * separators gives none. A separator ends the word in progress, but quotes only append to it, so
 * a"b c"d is one word. Any error returns at once, without the words found so far.
 */
#include "shell/terminal/shell_words.h"

#include <optional>

namespace grelk::shell {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

Result<std::vector<std::string>, SplitError> split_shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // set once a word has begun, even if empty ('')
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (is_separator(c)) {
      if (word) words.push_back(std::move(*word)), word.reset();
      ++i;
      continue;
    }
    // "#" starts a comment only where no word has begun, so a#b stays one word. The comment runs
    // up to the line feed, which is then read as an ordinary separator.
    if (c == '#' && !word) {
      while (i < n && line[i] != '\n') ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return unexpected(SplitError{"backslash at the end of the line"});
      // A continued line is no character at all: between words it starts none.
      if (line[i + 1] != '\n') {
        if (!word) word.emplace();
        word->push_back(line[i + 1]);
      }
      i += 2;
      continue;
    }
    if (!word) word.emplace();
    if (c == '\'') {
      // Everything up to the next single quote is copied unchanged, backslashes and line feeds
      // included.
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return unexpected(SplitError{"unclosed single quote"});
      word->append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= n) return unexpected(SplitError{"unclosed double quote"});
        char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= n) return unexpected(SplitError{"backslash at the end of the line"});
          char next = line[i + 1];
          // Inside double quotes, "\$" gives "$" and "\x" keeps both characters; a backslash
          // before a line feed drops both, joining the lines.
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word->push_back(next);
          } else if (next != '\n') {
            word->push_back('\\');
            word->push_back(next);
          }
          i += 2;
        } else {
          word->push_back(d);
          ++i;
        }
      }
    } else {
      word->push_back(c);
      ++i;
    }
  }
  // The last word has no separator after it, so it is added here; an open '' at the end still
  // counts.
  if (word) words.push_back(std::move(*word));
  return words;
}

}  // namespace grelk::shell

#pragma once
// Splitting a shell line into words by the quoting rules of the POSIX shell,
// without any expansion: quotes and backslashes only.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace grelk::shell {

// Why a line could not be split: a quote left open or a backslash at the end.
struct SplitError {
  std::string reason;
};

// Space, tab and line feed separate words; "#" where a word would begin
// starts a comment; single quotes take everything literally; double quotes
// keep a backslash except before $, `, ", \ and a line feed.
Result<std::vector<std::string>, SplitError> split_shell_words(std::string_view line);

}  // namespace grelk::shell

#pragma once
// Names and values echoed in error messages, quoted as Python's repr quotes a
// str: a caller's role, tool name or schema key may hold a newline or a
// quote, and an error message must stay one line that shows what was given.

#include <string>
#include <string_view>

namespace fennimar {

// `text` (UTF-8) between single quotes (double quotes when it holds a single
// quote and no double one), with backslashes, the quote, control characters
// and line separators escaped as repr escapes them (\n, \t, \x1b, \u2028).
std::string quoted(std::string_view text);

}  // namespace fennimar

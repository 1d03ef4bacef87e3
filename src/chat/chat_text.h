#pragma once
// The string operations the chat templates apply to message text, with the
// exact meaning they have there (Python's str methods and json.dumps).

#include <string>
#include <string_view>

namespace fennimar {

// Python's str.strip() with no argument: removes the characters str.isspace()
// accepts from both ends (Jinja's `trim` filter).
std::string_view python_strip(std::string_view s);

// str.strip(c), str.lstrip(c), str.rstrip(c) for one ASCII character.
std::string_view strip_char(std::string_view s, char c);
std::string_view lstrip_char(std::string_view s, char c);
std::string_view rstrip_char(std::string_view s, char c);

// Appends json.dumps(s, ensure_ascii=False): s in double quotes, with `"`, `\`
// and the control characters escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace fennimar

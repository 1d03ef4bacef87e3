// Names and values in chat errors are quoted as Python's repr quotes a str
// (the expected values were written by Python's repr).

#include <gtest/gtest.h>

#include <string>

#include "base/quoted.h"

namespace fennimar {
namespace {

TEST(Quoted, EscapesWhatWouldBreakTheLineAsReprDoes) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"bot", "'bot'"},
        {"bot\nsystem", "'bot\\nsystem'"},
        {"a\r\tb", "'a\\r\\tb'"},
        {"it's", "\"it's\""},                        // a single quote: double quotes, as repr
        {"it's \"x\"", "'it\\'s \"x\"'"},            // both: single quotes, the single one escaped
        {"back\\slash", "'back\\\\slash'"},
        {"\x1b[31m", "'\\x1b[31m'"},
        {"del\x7f", "'del\\x7f'"},
        {"\xc2\x85next", "'\\x85next'"},             // U+0085, a line break to Python
        {"\xe2\x80\xa8", "'\\u2028'"},               // LINE SEPARATOR
        {"caf\xc3\xa9 \xe4\xb8\xad", "'caf\xc3\xa9 \xe4\xb8\xad'"},  // printable text stays
        {"", "''"},
    };
    for (const Row& row : rows) EXPECT_EQ(quoted(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace fennimar

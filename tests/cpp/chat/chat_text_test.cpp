// The string operations of the chat templates, against what Python's str
// methods and json.dumps(s, ensure_ascii=False) give (the expected values
// were written by Python).

#include <gtest/gtest.h>

#include <string>

#include "chat/chat_text.h"
#include "chat/chat_segments.h"

namespace fennimar {
namespace {

TEST(ChatText, PythonStripRemovesWhatIsspaceAccepts) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \x1c\x1d\x1e\x1f", "x"},
        {"\xc2\x85\xc2\xa0x\xc2\xa0", "x"},                         // U+0085, U+00A0
        {"\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\xaf", "x"},             // U+3000, U+2028, U+202F
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                         // U+200B is no space to Python
        {"\xc3\xa9", "\xc3\xa9"},                                   // é stays
        {"   ", ""},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(std::string(python_strip(row.in)), row.out) << row.in;
}

TEST(ChatText, StripOneCharacter) {
    EXPECT_EQ(strip_char("\n\nab\n", '\n'), "ab");
    EXPECT_EQ(lstrip_char("\n\nab\n", '\n'), "ab\n");
    EXPECT_EQ(rstrip_char("\n\nab\n", '\n'), "\n\nab");
    EXPECT_EQ(strip_char("\n\n", '\n'), "");
}

TEST(ChatText, JsonStringEscapesAsJsonDumps) {
    struct Row {
        std::string in;
        const char* out;
    };
    const Row rows[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0", 4), "\"nul\\u0000\""},
        {"caf\xc3\xa9 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xf0\x9f\x99\x82\""},
    };
    for (const Row& row : rows) {
        std::string out;
        append_json_string(out, row.in);
        EXPECT_EQ(out, row.out);
    }
}

TEST(ChatSegments, ConsecutiveTextIsOneStretchOfTheTextBuffer) {
    ChatSegments s;
    s.special(7, false);
    s.text("ab", false);
    s.text("", true);  // nothing to encode: no segment
    s.text("cd", true);
    ASSERT_EQ(s.segments().size(), 3u);
    EXPECT_EQ(s.text(), "abcd");
    EXPECT_EQ(s.segments()[2].begin, s.segments()[1].end);
}

}  // namespace
}  // namespace fennimar

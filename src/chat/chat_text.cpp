/*
 * Trims message text and writes JSON strings directly on UTF-8 bytes. Whitespace trimming rests on
 * one classifier that measures the whitespace character at the front of a view; the check at the
 * back finds where the last character starts and asks the same classifier. The trimming functions
 * return views into the caller's storage, so that storage must outlive the result.
 */
#include "chat/chat_text.h"

#include <cstdint>

namespace fennimar {
namespace {

// The length of the whitespace character (as str.isspace() defines it) that
// starts s, or 0.
size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<uint8_t>(s[0]);
    if ((b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x20)) return 1;
    if (b0 == 0xC2 && s.size() >= 2) {
        const auto b1 = static_cast<uint8_t>(s[1]);
        // These are U+0085 and U+00A0, the two-byte characters that count as whitespace.
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    const auto b1 = static_cast<uint8_t>(s[1]), b2 = static_cast<uint8_t>(s[2]);
    // Joins the payload bits of a three-byte character: E3 80 80 gives 0x3000, the ideographic
    // space. The value means nothing until the next line confirms a three-byte lead.
    const uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if ((b0 & 0xF0) != 0xE0) return 0;
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
}

// The length of the whitespace character that ends s, or 0.
size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    size_t start = s.size() - 1;
    // Back to the first byte of the last character (at most 3 bytes matter).
    while (start > 0 && s.size() - start < 3 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const size_t n = leading_space(s.substr(start));
    // The match must reach the end of s. For a space followed by a stray 0x80, the walk stops at
    // the space, which is 1 byte of 2, so nothing is trimmed.
    return n == s.size() - start ? n : 0;
}

}  // namespace

std::string_view python_strip(std::string_view s) {
    // Both loops stop on an empty view, since the helpers return 0 for it.
    for (size_t n; (n = leading_space(s)) != 0;) s.remove_prefix(n);
    for (size_t n; (n = trailing_space(s)) != 0;) s.remove_suffix(n);
    return s;
}

std::string_view lstrip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    return s;
}

std::string_view rstrip_char(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string_view strip_char(std::string_view s, char c) { return rstrip_char(lstrip_char(s, c), c); }

void append_json_string(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t plain = 0;  // start of the run not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<uint8_t>(s[i]);
        // Bytes from 0x80 up pass through here, which leaves multi-byte characters unescaped.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    // Copies what follows the last escape, or the whole string when nothing was escaped.
    out.append(s.data() + plain, s.size() - plain);
    out.push_back('"');
}

}  // namespace fennimar

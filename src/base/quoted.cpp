/*
 * Makes one left-to-right pass over the text, decoding a code point at a time and appending either
 * its escape or its original bytes.
 */
#include "base/quoted.h"

#include <cstdio>

namespace fennimar {
namespace {

// The code point of the UTF-8 sequence at `s[i]` and its length; a stray
// byte (never in a str's UTF-8 form) counts as the code point of its value.
char32_t code_point_at(std::string_view s, size_t i, size_t& length) {
    const auto b = static_cast<unsigned char>(s[i]);
    length = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text also falls back to one byte, which keeps the loop
    // below from reading past the end.
    if (length == 1 || i + length > s.size()) {
        length = 1;
        return b;
    }
    // The mask keeps the lead byte's payload bits: for E2 80 A8 it is 0x0F, giving 2, then 0x80,
    // then 0x2028.
    char32_t cp = b & (0x3F >> (length - 1));
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace

std::string quoted(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    // Text holding both kinds of quote stays in single quotes, and its single quotes are escaped
    // below.
    const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
    std::string out(1, quote);
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        const char32_t cp = code_point_at(text, i, length);
        char escape[12] = "";
        if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
            escape[0] = '\\';
            escape[1] = static_cast<char>(cp);
        } else if (cp == '\n') {
            std::snprintf(escape, sizeof escape, "\\n");
        } else if (cp == '\r') {
            std::snprintf(escape, sizeof escape, "\\r");
        } else if (cp == '\t') {
            std::snprintf(escape, sizeof escape, "\\t");
        } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
        } else if (cp == 0x2028 || cp == 0x2029) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
        }
        if (escape[0] != 0) {
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += quote;
    return out;
}

}  // namespace fennimar

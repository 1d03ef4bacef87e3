/*
 * Looks up members in a JSON tree and turns a tree into compact JSON text. The serialiser walks
 * the tree depth first and appends to one string that all levels of the recursion share, so
 * nothing is joined afterwards. Objects keep their members in two parallel vectors, and both
 * lookup and writing rely on keys and items having equal length.
 */
#include "chat/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "chat/chat_text.h"

namespace fennimar {
namespace {

// The shortest digits that read back as `v` (finite), placed as the ryu
// crate places them: plain decimals for a point within 16 digits of the
// first (five zeros at most after "0."), scientific notation beyond.
void write_float(double v, std::string& out) {
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // The shortest scientific form of a double takes at most 24 characters, so the conversion
    // cannot run out of room and its error code goes unread.
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
    const size_t e = sci.find('e');
    std::string digits;
    size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    for (; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // where the decimal point goes, counted from the first digit
    // 1000 arrives as "1e+03": digits "1", point 4, so three zeros are added, giving "1000.0".
    // 1e16 has point 17 and falls through to "1e16".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // 12.5 has digits "125" and point 2.
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        // 0.00001 has point -4 and gets four zeros; 0.000001 has point -5 and becomes "1e-6".
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // Printing the parsed number drops the plus sign and zero padding of "e+20" or "e-07".
        out += std::to_string(exponent);
    }
}

void write(const JsonValue& v, std::string& out) {
    switch (v.kind) {
        case JsonValue::Kind::null: out += "null"; break;
        case JsonValue::Kind::boolean: out += v.boolean ? "true" : "false"; break;
        // Copied as digits, since a double would round integers above 2^53.
        case JsonValue::Kind::integer: out += v.text; break;
        case JsonValue::Kind::number: write_float(v.number, out); break;
        case JsonValue::Kind::string: append_json_string(out, v.text); break;
        case JsonValue::Kind::array:
            out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out += ',';
                write(v.items[i], out);
            }
            out += ']';
            break;
        case JsonValue::Kind::object:
            out += '{';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out += ',';
                append_json_string(out, v.keys[i]);
                out += ':';
                write(v.items[i], out);
            }
            out += '}';
            break;
    }
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
    if (kind != Kind::object) return nullptr;
    // With duplicate keys the first one wins, though write() emits them all. The pointer aims into
    // items, so changing that vector can invalidate it.
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

std::string compact_json(const JsonValue& value) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace fennimar

#pragma once
// A JSON value held by C++: the tool schemas a renderer writes itself (the
// harmony format's TypeScript-like declarations) arrive as such trees, built
// by the binding from the caller's dicts, so the renderer needs no Python.
// Object members keep the caller's order, as the references do.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fennimar {

struct JsonValue {
    enum class Kind : uint8_t { null, boolean, integer, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    // A string's UTF-8 text, or an integer's decimal digits (any size that
    // fits 64 bits, signed or not).
    std::string text;
    // An array's items, or an object's member values (keys[i] names items[i]).
    std::vector<JsonValue> items;
    std::vector<std::string> keys;

    bool is(Kind k) const { return kind == k; }
    // The member `key` of an object, or nullptr (also for a non-object).
    const JsonValue* find(std::string_view key) const;
};

// `value` as compact JSON the way serde_json writes it (openai-harmony's JSON
// writer): no spaces, non-ASCII as it is, control characters escaped, and
// floats in the shortest form that reads back, as 1e20, 1.5e-7, 0.00001
// or 1000.0.
std::string compact_json(const JsonValue& value);

}  // namespace fennimar

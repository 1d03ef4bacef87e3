// Compact JSON as openai-harmony writes a tool's default (serde_json): the
// expected texts are what openai-harmony 0.0.8 rendered for these values.

#include <gtest/gtest.h>

#include <string>

#include "chat/json_value.h"

namespace fennimar {
namespace {

// Sets only the kind and the double. A whole value still prints with a fraction, so number(1)
// comes out as 1.0.
JsonValue number(double v) {
    JsonValue out;
    out.kind = JsonValue::Kind::number;
    out.number = v;
    return out;
}

JsonValue string(const std::string& s) {
    JsonValue out;
    out.kind = JsonValue::Kind::string;
    out.text = s;
    return out;
}

TEST(CompactJson, FloatsTakeTheShortestFormPlacedAsRyuPlacesIt) {
    // The rows straddle the switches to exponent form: 1e15 is written out but 1e16 is not, and
    // 1e-5 is written out but 1.5e-7 is not. Negative zero keeps its sign.
    const std::pair<double, const char*> rows[] = {
        {1e15, "1000000000000000.0"}, {1e16, "1e16"},       {1.2345678901234568e17, "1.2345678901234568e17"},
        {0.1, "0.1"},                 {1e-5, "0.00001"},    {1e-4, "0.0001"},
        {0.00012, "0.00012"},         {1.5e-7, "1.5e-7"},   {-2.5e30, "-2.5e30"},
        {5e-324, "5e-324"},           {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.0, "0.0"},                 {-0.0, "-0.0"},       {3e21, "3e21"},
        {12345.678, "12345.678"},     {1.8446744073709552e19, "1.8446744073709552e19"},
        {1.0, "1.0"},                 {-1.5, "-1.5"},
    };
    for (const auto& [v, text] : rows) EXPECT_EQ(compact_json(number(v)), text) << v;
}

TEST(CompactJson, StringsEscapeControlsOnlyAndKeepMemberOrder) {
    JsonValue object;
    object.kind = JsonValue::Kind::object;
    // keys[i] names items[i], so both lists must have the same order and length. "b" comes first
    // to show that output isn't sorted.
    object.keys = {"b", "a"};
    JsonValue list;
    list.kind = JsonValue::Kind::array;
    // none keeps its default kind, which prints as null.
    JsonValue yes, none, seven;
    yes.kind = JsonValue::Kind::boolean;
    yes.boolean = true;
    seven.kind = JsonValue::Kind::integer;
    // This is 2^64 - 1, which a double would round, so an integer carries its digits as text.
    seven.text = "18446744073709551615";
    list.items = {string("\xc3\xa9\"\n\t\x01\x7f\\"), yes, none, seven};
    object.items = {number(1), list};
    EXPECT_EQ(compact_json(object),
              "{\"b\":1.0,\"a\":[\"\xc3\xa9\\\"\\n\\t\\u0001\x7f\\\\\",true,null,18446744073709551615]}");
    ASSERT_NE(object.find("a"), nullptr);
    EXPECT_EQ(object.find("a")->items.size(), 4u);
    // An absent key gives a null pointer.
    EXPECT_EQ(object.find("c"), nullptr);
}

}  // namespace
}  // namespace fennimar

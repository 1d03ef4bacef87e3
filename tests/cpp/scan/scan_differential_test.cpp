// The fast paths against the general path on random byte strings, valid
// UTF-8 or not: both must cut every string into the same pieces, and the
// pieces must tile it. Each string sits in a heap block of exactly its size,
// so a sanitizer build also catches any read past the end.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scan_test_support.h"

namespace fennimar::testing {
namespace {

// Fragments that reach every rule: ASCII of every class, contraction
// letters, whitespace kinds, "/", and non-ASCII letters, numbers, spaces,
// marks, CJK, emoji, letters above U+FFFF, and malformed sequences.
const std::vector<std::string>& fragments() {
    static const std::vector<std::string> f = {
        "a", "b", "s", "t", "l", "e", "Z", "M", "S", "L", "'", "'", " ", " ", " ", "\t", "\n", "\r", "/", ".",
        "!", "1", "2", "0", std::string("\0", 1),
        "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xC2\x85",       // U+00A0 U+2028 U+3000 U+0085
        "\xCC\x81", "\xCA\xB0", "\xC7\x85", "\xC4\xB0", "\xC5\xBF",  // U+0301 U+02B0 U+01C5 U+0130 U+017F
        "\xC3\xA9", "\xD9\xA3", "\xC2\xB2",                          // é, U+0663, U+00B2
        "\xE4\xB8\xAD", "\xE3\x80\x82", "\xF0\x9F\x98\x80",          // 中 。 emoji
        "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x9D\x9F\x8E",  // U+10400 U+10428 U+1D7CE
        "\x80", "\xBF", "\xFF", "\xF8", "\xE4", "\xE4\xB8", "\xF0\x9F", "\xC3", "\xED\xA0\x80"};
    return f;
}

std::vector<std::string> random_texts(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> parts(0, 16);
    std::uniform_int_distribution<size_t> pick(0, fragments().size() - 1);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string t;
        for (int k = parts(rng); k > 0; --k) t += fragments()[pick(rng)];
        texts.push_back(t);
    }
    return texts;
}

TEST(ScannerPaths, FastPathsAgreeWithTheGeneralPath) {
    const UniclassTable table = small_uniclass();
    const UniclassO200kTable table5 = small_uniclass_o200k();
    for (const std::string& text : random_texts(7, 40000)) {
        for (auto v : {Cl100kVariant::cl100k, Cl100kVariant::llama3, Cl100kVariant::qwen}) {
            bool tiled_fast = false, tiled_general = false;
            const auto fast = scan_with<true>(table, v, text, &tiled_fast);
            const auto general = scan_with<false>(table, v, text, &tiled_general);
            ASSERT_EQ(show(fast), show(general)) << "cl100k family variant " << static_cast<int>(v);
            ASSERT_TRUE(tiled_fast && tiled_general) << show({text});
        }
        for (auto v : {O200kVariant::o200k, O200kVariant::tekken}) {
            bool tiled_fast = false, tiled_general = false;
            const auto fast = scan_with<true>(table5, v, text, &tiled_fast);
            const auto general = scan_with<false>(table5, v, text, &tiled_general);
            ASSERT_EQ(show(fast), show(general)) << "o200k family variant " << static_cast<int>(v);
            ASSERT_TRUE(tiled_fast && tiled_general) << show({text});
        }
    }
}

}  // namespace
}  // namespace fennimar::testing

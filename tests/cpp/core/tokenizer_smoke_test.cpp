// Construction errors that need no data files.

#include <gtest/gtest.h>

#include "core/tokenizer.h"

using fennimar::Tokenizer;

// Loads an unknown encoding name and checks how the error begins: rfind at position 0 matches only
// a prefix, so the built-in list may change.
TEST(TokenizerLoad, UnknownNameNamesTheEncoding) {
    try {
        Tokenizer::load("/nonexistent-dir", "nope");
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("fennimar: unknown encoding: nope (built-in: ", 0), 0u);
    }
}

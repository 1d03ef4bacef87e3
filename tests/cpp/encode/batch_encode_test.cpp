// Batch encoding carries a worker's failure to the caller instead of ending
// the process. The 4 GiB limit is reached without allocating 4 GiB: the size
// check comes before any byte is read, so a view may claim any length.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "core/tokenizer.h"

using fennimar::Tokenizer;

namespace {

std::string_view oversized_view() {
    static const char byte = 'a';
    return std::string_view(&byte, (size_t{1} << 32));
}

}  // namespace

TEST(BatchEncode, OversizedTextFailsBeforeReading) {
    Tokenizer t;
    std::vector<uint32_t> out{7};
    try {
        t.encode_ordinary(oversized_view(), out);
        FAIL() << "expected invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "fennimar: input exceeds 4 GiB per encode() call \xe2\x80\x94 split it");
    }
    EXPECT_EQ(out, std::vector<uint32_t>{7});  // nothing appended
}

TEST(BatchEncode, WorkerExceptionReachesCaller) {
    Tokenizer t;
    std::vector<std::string_view> texts(9, oversized_view());
    for (uint32_t threads : {1u, 2u, 4u, 0u, 100u}) {
        EXPECT_THROW(t.encode_batch(texts, threads, false), std::invalid_argument) << threads;
    }
}

TEST(BatchEncode, EmptyBatchStartsNothing) {
    Tokenizer t;
    EXPECT_TRUE(t.encode_batch({}, 8, false).empty());
}

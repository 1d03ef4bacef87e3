// Memory on transparent huge pages: aligned, zeroed and usable whether or
// not the kernel offers huge pages, and advice on memory that is not ours to
// align changes nothing but its paging.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/huge_page_block.h"

namespace fennimar {
namespace {

constexpr size_t kHuge = size_t{2} << 20;

TEST(HugePageBlock, AlignedZeroedAndWritable) {
    HugePageBlock block(3 * kHuge + 5);
    ASSERT_NE(block.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % kHuge, 0u);
    auto* bytes = static_cast<uint8_t*>(block.data());
    for (size_t i = 0; i < 3 * kHuge + 5; i += 4096) ASSERT_EQ(bytes[i], 0) << i;
    std::memset(bytes, 0xAB, 3 * kHuge + 5);
    EXPECT_EQ(bytes[3 * kHuge + 4], 0xAB);

    HugePageBlock moved = std::move(block);
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(moved.data(), bytes);
}

TEST(HugePageBlock, AdviceOnAnyRangeLeavesTheMemoryAsItWas) {
    for (size_t bytes : {size_t{100}, kHuge - 1, 3 * kHuge + 12345}) {
        auto* p = static_cast<uint8_t*>(std::malloc(bytes + 1));
        ASSERT_NE(p, nullptr);
        p[0] = 7;
        HugePageBlock::advise(p + 1, bytes);  // an odd start, as a list's items may have
        std::memset(p + 1, 0x5C, bytes);
        EXPECT_EQ(p[0], 7);
        EXPECT_EQ(p[bytes], 0x5C);
        std::free(p);
    }
}

}  // namespace
}  // namespace fennimar

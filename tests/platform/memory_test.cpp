// Large buffers come zeroed and, from a large page up, on a large-page boundary on Linux (where its huge
// pages can back them); clearing owned buffers zeroes exactly the bytes asked for, whatever the start's
// alignment and the length's remainder (the thread-checked build clears by hand in words and single bytes).
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(Memory, ClearOwnedMemoryZeroesExactlyTheRange) {
    struct Case {
        std::size_t offset, length;
    };
    const Case cases[] = {{0, 0}, {0, 1}, {3, 5}, {1, 64}, {7, 4097}, {8, 8 * 1000}, {5, 3}};
    for (const Case& c : cases) {
        std::vector<unsigned char> buffer(c.offset + c.length + 16, 0xAB);
        platform::clear_owned_memory(buffer.data() + c.offset, c.length);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            const bool inside = i >= c.offset && i < c.offset + c.length;
            ASSERT_EQ(buffer[i], inside ? 0 : 0xAB)
                << "offset " << c.offset << " length " << c.length << " byte " << i;
        }
    }
}

TEST(Memory, LargeBuffersAreZeroAndLargeOnesStartOnALargePage) {
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{4096}, kLargePage - 1, kLargePage, 12 * kLargePage + 8192}) {
        // Twice: the second buffer may reuse the first one's memory, written all over in between.
        for (int round = 0; round < 2; ++round) {
            auto* bytes = static_cast<unsigned char*>(platform::allocate_large(n));
            ASSERT_NE(bytes, nullptr) << n;
#if !defined(_WIN32)
            // Windows gives large pages only with a right users lack: no alignment for them there.
            if (n >= kLargePage) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % kLargePage, 0u) << n;
            }
#endif
            std::size_t nonZero = 0;
            for (std::size_t i = 0; i < n; ++i) nonZero += bytes[i] != 0;
            EXPECT_EQ(nonZero, 0u) << n << " bytes, round " << round;
            std::memset(bytes, 0x5A, n);
            platform::free_large(bytes, n);
        }
    }
    EXPECT_EQ(platform::allocate_large(0), nullptr);
    platform::free_large(nullptr, 16);
}

#if !defined(_WIN32)
// A decoder reading one byte past a ring buffer, or a writer one byte before its file buffer, stops at once
// rather than reading a neighbour's samples.
TEST(MemoryDeathTest, LargeBuffersHaveAGuardPageOnEitherSide) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t n = (std::size_t{2} << 20) * 3;
    auto* bytes = static_cast<volatile unsigned char*>(platform::allocate_large(n));
    ASSERT_NE(bytes, nullptr);
    bytes[0] = 1;
    bytes[n - 1] = 1;
    EXPECT_DEATH(bytes[n] = 1, "");
    EXPECT_DEATH(bytes[-1] = 1, "");
    platform::free_large(const_cast<unsigned char*>(bytes), n);
}
#endif

}  // namespace

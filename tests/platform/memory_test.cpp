// Clearing owned buffers: exactly the bytes asked for become zero, whatever the start's alignment and the
// length's remainder (the thread-checked build clears by hand in words and single bytes).
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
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

}  // namespace

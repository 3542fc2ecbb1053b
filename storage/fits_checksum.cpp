#include "storage/fits_checksum.h"

std::uint32_t FitsWordSum(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 4 <= size; i += 4)
        sum += (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
               (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
    return FoldOnesComplement(sum);
}

void EncodeFitsChecksum(std::uint32_t sum, char out[16]) {
    // Punctuation between the digits and the letters, which the encoding must not produce.
    constexpr unsigned char kExcluded[] = {0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40,
                                           0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};
    const std::uint32_t value = ~sum;
    char encoded[16];
    for (int i = 0; i < 4; ++i) {
        const int byte = static_cast<int>((value >> (24 - 8 * i)) & 0xFF);
        int ch[4];
        for (int& c : ch) c = byte / 4 + '0';
        ch[0] += byte % 4;
        // Each shift keeps the pair's sum, so the encoded words still add up to the complement.
        for (bool changed = true; changed;) {
            changed = false;
            for (const unsigned char excluded : kExcluded)
                for (int j = 0; j < 4; j += 2)
                    if (ch[j] == excluded || ch[j + 1] == excluded) {
                        ++ch[j];
                        --ch[j + 1];
                        changed = true;
                    }
        }
        for (int j = 0; j < 4; ++j) encoded[4 * j + i] = static_cast<char>(ch[j]);
    }
    // The value starts one byte before a word boundary (column 12 is byte 11 of a card): rotate by one.
    for (int k = 0; k < 16; ++k) out[k] = encoded[(k + 15) % 16];
}

#pragma once
// The FITS checksum convention (FITS 4.0, Appendix J): the 32-bit ones' complement sum of an HDU's bytes
// taken as big-endian 32-bit words. DATASUM holds the sum of the data unit as an unsigned decimal string;
// CHECKSUM holds 16 characters chosen so that the whole HDU (header included) sums to -0 (0xFFFFFFFF).
//
// Threads: pure functions; any thread.
#include <cstddef>
#include <cstdint>

// a + b in ones' complement arithmetic (end-around carry).
constexpr std::uint32_t OnesComplementAdd(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return static_cast<std::uint32_t>((sum & 0xFFFFFFFFu) + (sum >> 32));
}

// Folds a 64-bit sum of 32-bit words into their 32-bit ones' complement sum.
constexpr std::uint32_t FoldOnesComplement(std::uint64_t sum) {
    while ((sum >> 32) != 0) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    return static_cast<std::uint32_t>(sum);
}

// The ones' complement sum of bytes[0, size) as big-endian 32-bit words; size must be a multiple of 4 (a
// header or data unit is a whole number of 2880-byte blocks).
std::uint32_t FitsWordSum(const std::uint8_t* bytes, std::size_t size);

// The 16 CHECKSUM characters (no terminator) that make an HDU whose bytes sum to `sum` with the CHECKSUM
// value "0000000000000000" sum to -0, for a value whose first character stands in column 12 of its card
// (the quote in column 11): the convention's ASCII encoding of the complement, avoiding punctuation.
void EncodeFitsChecksum(std::uint32_t sum, char out[16]);

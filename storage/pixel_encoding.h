#pragma once
// FITS pixel encoding: 16-bit pixels to BITPIX 16 values, big-endian, each XOR flip first (flip 0x8000
// stores a pixel minus 32768 in two's complement, flip 0 stores it unchanged).
//
// The summed variant also returns the FITS data checksum of what it wrote (storage/fits_checksum.h), in the
// same pass: the bytes are never read again.
//
// Paths: a portable loop (the compiler vectorises it with the baseline SIMD of the build) and AVX2 (used
// only when the CPU reports it at run time; the build never assumes it). PixelEncodingBest takes the
// fastest available. Every path writes exactly the same bytes.
//
// Threads: pure functions; any thread.
#include <cstddef>
#include <cstdint>

enum : std::int32_t {
    PixelEncodingBest = -1,
    PixelEncodingPortable = 0,
    PixelEncodingAvx2 = 1,
};

// True when the path can run on this CPU (Best and Portable always can).
bool PixelEncodingAvailable(std::int32_t path);

// Writes count pixels of source as 2 * count bytes at dest (no alignment needed; the two must not overlap).
// An unavailable path falls back to the portable loop.
void EncodePixelsBigEndian(const std::uint16_t* source, std::uint8_t* dest, std::size_t count,
                           std::uint16_t flip, std::int32_t path = PixelEncodingBest);

// As EncodePixelsBigEndian, and returns the 32-bit ones' complement sum of the bytes written taken as
// big-endian 32-bit words, pixel 0 starting a word (an odd count ends with a half word, summed as if the
// zero padding followed): the DATASUM of a data unit that holds these pixels followed by zeros.
std::uint32_t EncodePixelsBigEndianSummed(const std::uint16_t* source, std::uint8_t* dest, std::size_t count,
                                          std::uint16_t flip, std::int32_t path = PixelEncodingBest);

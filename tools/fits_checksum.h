#pragma once
// Verifies the FITS checksum convention (FITS 4.0, Appendix J) in a file: for every HDU that carries
// DATASUM, the 32-bit ones' complement sum of its data unit (padding included) must equal that unsigned
// decimal value; for every HDU that carries CHECKSUM, the sum of the whole HDU, header included, must be
// -0 (0xFFFFFFFF). A file in which some HDUs carry the keywords and others do not is damaged too.
//
// Reads the file once, front to back, in reads of 256 KiB each summed at once while it is in the cache,
// with AVX2 where the CPU has it (a portable loop otherwise), and parses only what it needs of each header
// (BITPIX, NAXISn, PCOUNT, GCOUNT, CHECKSUM, DATASUM), independently of the recorder's writer and of
// CFITSIO. With more than 1 MiB of data to read, a helper thread reads and sums every other chunk through
// a descriptor of its own (the file's reopen_path), so that two copies out of the page cache run side by
// side. The data of an HDU without either keyword is skipped, not read: a file without them costs its
// headers only. Stops at the first fault.
//
// Threads: any thread; each keeps a 256 KiB buffer and a helper with 1 MiB of its own for its calls.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
class File;
}

struct ChecksumCheck {
    bool m_Sound = false;
    std::string m_Problem;      // the first fault, naming its HDU (1-based); empty when sound
    std::int32_t m_Hdus = 0;    // HDUs read
    std::int32_t m_Summed = 0;  // HDUs that carry CHECKSUM or DATASUM
};

// Checks the open file from its first byte (the file's position is moved).
ChecksumCheck VerifyFitsChecksums(platform::File& file);

// The ones' complement sum of bytes (a multiple of 4) as big-endian 32-bit words, by the AVX2 path when
// avx2 is true and the CPU has it, else by the portable one: for the tests, which compare both.
std::uint32_t FitsWordSumForTest(const std::uint8_t* bytes, std::size_t size, bool avx2);

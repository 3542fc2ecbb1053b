#pragma once
// Verifies the FITS checksum convention (FITS 4.0, Appendix J) in a file: for every HDU that carries
// DATASUM, the 32-bit ones' complement sum of its data unit (padding included) must equal that unsigned
// decimal value; for every HDU that carries CHECKSUM, the sum of the whole HDU, header included, must be
// -0 (0xFFFFFFFF). A file in which some HDUs carry the keywords and others do not is damaged too.
//
// Reads the file once, front to back, in large blocks, and parses only what it needs of each header
// (BITPIX, NAXISn, PCOUNT, GCOUNT, CHECKSUM, DATASUM), independently of the recorder's writer and of
// CFITSIO. A file without either keyword in any HDU passes untouched apart from that read.
#include <cstdint>
#include <string>

struct ChecksumCheck {
    bool m_Sound = false;
    std::string m_Problem;      // the first fault, naming its HDU (1-based); empty when sound
    std::int32_t m_Hdus = 0;    // HDUs read
    std::int32_t m_Summed = 0;  // HDUs that carry CHECKSUM or DATASUM
};

ChecksumCheck VerifyFitsChecksums(const std::string& path);

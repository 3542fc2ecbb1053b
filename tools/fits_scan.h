#pragma once
// Reads one series file's headers with CFITSIO and checks it as a file of its series: a valid FITS file
// (every HDU a readable 2-axis 16-bit image, the file exactly as long as its HDUs, nothing after the last),
// every keyword the recorder writes present with a value of its kind, and the keywords consistent with
// the file's name (sequence, card, thread, CCD, file index) and with each other; the checksums of every HDU
// that carries them (tools/fits_checksum.h), the only reason the pixels are read.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/series_name.h"

// The keywords of one frame (one HDU) that the run check uses.
struct FrameKeys {
    std::int64_t m_FrameIndex = 0;  // FRAMINDX
    std::int64_t m_GrabIndex = 0;   // GRABINDX
    std::int64_t m_SaveIndex = 0;   // SAVEINDX
    std::int64_t m_TimeMs = 0;      // FRAMTIME, ms since 1970 UTC
    std::int64_t m_CcdNumber = 0;   // CCDNUM
    std::int64_t m_FrameNumber = 0;
    std::int64_t m_DataClock = 0;
    std::int64_t m_Width = 0;
    std::int64_t m_Height = 0;
    std::int32_t m_Hdu = 0;  // 1-based HDU number in its file
};

struct FileScan {
    bool m_Sound = false;
    std::string m_Problem;             // why the file is damaged (the first fault found); empty when sound
    std::vector<FrameKeys> m_Frames;   // every frame read, also from a damaged file's readable HDUs
    std::int64_t m_FramesPerFile = 0;  // FRAMEMAX of the primary header, 0 when unreadable
};

// Reads the file at path, named name, against framesPerFile (the run's FramesPerFile; 0 when unknown, then
// FRAMEMAX itself is only checked to be positive).
FileScan ScanSeriesFile(const std::string& path, const SeriesName& name, std::int64_t framesPerFile);

// FRAMEMAX of the file's primary header; 0 when it cannot be read.
std::int64_t ReadFramesPerFile(const std::string& path);

// The pixels of one HDU (1-based) as numbers with BZERO/BSCALE applied, line after line from the first
// FITS line. False with the reason in problem when they cannot be read.
bool ReadFramePixels(const std::string& path, std::int32_t hdu, std::vector<float>& pixels,
                     std::int64_t& width, std::int64_t& height, std::string& problem);

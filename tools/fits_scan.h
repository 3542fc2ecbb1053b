#pragma once
// Reads one series file's headers with CFITSIO and checks it as a file of its series: a valid FITS file
// (every HDU a readable 2-axis 16-bit image, the file exactly as long as its HDUs, nothing after the last),
// every keyword the recorder writes present with a value of its kind, and the keywords consistent with
// the file's name (sequence, card, thread, CCD, file index) and with each other; the checksums of every HDU
// that carries them (tools/fits_checksum.h). Every number is checked against the range the recorder can
// write before anything computes with it. Pixels are read only for the checksums and a quick-look frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/folder.h"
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
    std::int64_t m_Width = 0;    // NAXIS1
    std::int64_t m_Height = 0;   // NAXIS2
    std::int64_t m_DataMin = 0;  // DATAMIN
    std::int64_t m_DataMax = 0;  // DATAMAX
    std::int32_t m_Hdu = 0;      // 1-based HDU number in its file
};

// What the recorder can write, checked on every value read (so that no difference of two values overflows).
constexpr std::int64_t kMaxIndex = 0x7FFFFFFF;             // FRAMINDX, GRABINDX, SAVEINDX, CCDNUM, NAXISn
constexpr std::int64_t kMaxCount = std::int64_t{1} << 62;  // FRAMENUM, PIXCLOCK, DATCLOCK
// FRAMTIME from 1970 to the end of year 9999 (milliseconds), the years a UTC time text can show.
constexpr std::int64_t kMaxTimeMs = 253402300799999;

struct FileScan {
    bool m_Sound = false;
    bool m_Unreadable = false;  // could not be opened or read: not damaged, the system's reason in m_Problem
    bool m_NotRegular = false;  // a link, FIFO, device or folder under a series name (m_Problem says so)
    std::string m_Problem;      // why the file is damaged (the first fault found); empty when sound
    std::vector<FrameKeys> m_Frames;   // every frame read, also from a damaged file's readable HDUs
    std::int64_t m_FramesPerFile = 0;  // FRAMEMAX of the primary header, 0 when unreadable
};

// Reads the entry name of folder, parsed as name, against framesPerFile (the run's FramesPerFile; 0 when
// unknown, then FRAMEMAX itself is only checked to be positive).
FileScan ScanSeriesFile(const platform::OpenFolder& folder, const std::string& fileName,
                        const SeriesName& name, std::int64_t framesPerFile);
// The same for a file's bytes in memory (the fuzz target reads headers this way).
FileScan ScanSeriesBytes(const void* data, std::size_t size, const SeriesName& name,
                         std::int64_t framesPerFile);

// FRAMEMAX of the file's primary header; 0 when it cannot be read.
std::int64_t ReadFramesPerFile(const platform::OpenFolder& folder, const std::string& fileName);

// One frame read for the eye, decimated while it is read line by line: every step-th pixel of every
// step-th line, step the smallest whole number that brings the longer side to maxSide or less. Memory: a
// piece of a FITS line (at most 65536 pixels) and the decimated image, whatever the frame's size.
struct LookPixels {
    std::vector<float>
        m_Pixels;  // m_Width x m_Height values with BZERO/BSCALE applied, first FITS line first
    std::int64_t m_Width = 0;
    std::int64_t m_Height = 0;
    std::int64_t m_Step = 1;
    std::int64_t m_FrameWidth = 0;  // NAXIS1, NAXIS2 of the frame
    std::int64_t m_FrameHeight = 0;
    // Every pixel of the frame was read: those outside DATAMIN..DATAMAX, and the first of them.
    std::int64_t m_OutOfRange = 0;
    std::int64_t m_FirstOutX = 0, m_FirstOutY = 0;
    double m_FirstOutValue = 0;
};
// Reads HDU hdu (1-based) of the entry name of folder. False with the reason in problem.
bool ReadLookFrame(const platform::OpenFolder& folder, const std::string& fileName, std::int32_t hdu,
                   std::int64_t maxSide, LookPixels& look, std::string& problem);

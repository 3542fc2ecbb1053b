#include "tools/fits_scan.h"

#include <fitsio.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/fits_checksum.h"
#include "tools/run_file.h"

namespace {

constexpr std::int64_t kBlockBytes = 2880;

// CFITSIO's file handle, closed when it goes.
struct FitsCloser {
    void operator()(fitsfile* file) const {
        int status = 0;
        fits_close_file(file, &status);
    }
};
using FitsFile = std::unique_ptr<fitsfile, FitsCloser>;

std::string StatusText(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();  // the message stack would otherwise grow over a whole run of files
    return text;
}

// Opens path as a plain disk file (no CFITSIO extended file name syntax, so "[" or "(" in a name are
// just characters).
FitsFile Open(const std::string& path, std::string& problem) {
    fitsfile* file = nullptr;
    int status = 0;
    if (fits_open_diskfile(&file, path.c_str(), READONLY, &status) != 0) {
        problem = "not readable as FITS: " + StatusText(status);
        if (file != nullptr) FitsCloser()(file);
        return nullptr;
    }
    return FitsFile(file);
}

// A file's bytes in memory for CFITSIO, which reads them in place (READONLY: it neither grows nor frees
// them). CFITSIO keeps the addresses of m_Memory and m_Size, so they live as long as the file handle.
struct MemoryFile {
    void* m_Memory = nullptr;
    std::size_t m_Size = 0;
    FitsFile m_File;
};

bool OpenBytes(const void* data, std::size_t size, MemoryFile& memory, std::string& problem) {
    fitsfile* file = nullptr;
    int status = 0;
    memory.m_Memory = const_cast<void*>(data);
    memory.m_Size = size;
    if (fits_open_memfile(&file, "bytes", READONLY, &memory.m_Memory, &memory.m_Size, 0, nullptr, &status) !=
        0) {
        problem = "not readable as FITS: " + StatusText(status);
        if (file != nullptr) FitsCloser()(file);
        return false;
    }
    memory.m_File.reset(file);
    return true;
}

// A keyword's value as a whole decimal number. False with the reason when missing or not a number.
bool ReadInteger(fitsfile* file, const char* keyword, std::int64_t& value, std::string& problem) {
    char text[FLEN_VALUE] = {};
    int status = 0;
    if (fits_read_keyword(file, keyword, text, nullptr, &status) != 0) {
        problem = std::string("keyword ") + keyword + " missing";
        StatusText(status);
        return false;
    }
    const char* begin = text;
    while (*begin == ' ') ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && end[-1] == ' ') --end;
    if (begin < end && *begin == '+') ++begin;
    const auto result = std::from_chars(begin, end, value);
    if (begin == end || result.ec != std::errc() || result.ptr != end) {
        problem = std::string("keyword ") + keyword + " is not a whole number: " + text;
        return false;
    }
    return true;
}

// As ReadInteger, and the value within low..high, the range the recorder can write.
bool ReadBounded(fitsfile* file, const char* keyword, std::int64_t low, std::int64_t high,
                 std::int64_t& value, std::string& problem) {
    if (!ReadInteger(file, keyword, value, problem)) return false;
    if (value < low || value > high) {
        problem = std::string("keyword ") + keyword + " " + std::to_string(value) + " is outside " +
                  std::to_string(low) + ".." + std::to_string(high);
        return false;
    }
    return true;
}

// Whether the current header holds keyword; its value text when it does.
bool HasKeyword(fitsfile* file, const char* keyword, std::string& value) {
    char text[FLEN_VALUE] = {};
    int status = 0;
    if (fits_read_keyword(file, keyword, text, nullptr, &status) != 0) {
        StatusText(status);
        return false;
    }
    value = text;
    return true;
}

// BZERO and BSCALE stand in a header exactly when its frame's DATAMAX needs them, as 32768 and 1.
bool CheckScaling(fitsfile* file, std::int64_t dataMax, std::string& problem) {
    std::string zero, scale;
    const bool hasZero = HasKeyword(file, "BZERO", zero);
    const bool hasScale = HasKeyword(file, "BSCALE", scale);
    const bool needed = dataMax >= 32768;
    if (hasZero != needed || hasScale != needed) {
        problem = needed ? "DATAMAX " + std::to_string(dataMax) + " needs BZERO 32768 and BSCALE 1, and " +
                               (hasZero ? "BSCALE" : "BZERO") + " is missing"
                         : "DATAMAX " + std::to_string(dataMax) + " is below 32768, yet " +
                               (hasZero ? "BZERO" : "BSCALE") + " is there";
        return false;
    }
    if (!needed) return true;
    char* end = nullptr;
    const double zeroValue = std::strtod(zero.c_str(), &end);
    const bool zeroOk = end != zero.c_str() && zeroValue == 32768.0;
    const double scaleValue = std::strtod(scale.c_str(), &end);
    const bool scaleOk = end != scale.c_str() && scaleValue == 1.0;
    if (!zeroOk || !scaleOk) {
        problem = "BZERO " + zero + " BSCALE " + scale + ", the recorder writes 32768.0 and 1.0";
        return false;
    }
    return true;
}

bool ReadString(fitsfile* file, const char* keyword, std::string& value, std::string& problem) {
    char text[FLEN_VALUE] = {};
    int status = 0;
    if (fits_read_key(file, TSTRING, keyword, text, nullptr, &status) != 0) {
        problem = std::string("keyword ") + keyword + " missing or not a string";
        StatusText(status);
        return false;
    }
    value = text;
    return true;
}

// SEQNAME as the recorder writes it from a sequence name: at most 68 characters between the apostrophes
// (an apostrophe counts twice), trailing blanks not significant in a FITS string.
std::string ExpectedSequenceKeyword(const std::string& sequenceName) {
    std::string out;
    int quoted = 0;
    for (const char c : sequenceName) {
        const int need = c == '\'' ? 2 : 1;
        if (quoted + need > 68) break;
        out += c;
        quoted += need;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string Text(std::int64_t value) { return std::to_string(value); }

// Reads the current HDU's frame keywords. False with the reason in problem.
bool ReadFrame(fitsfile* file, FrameKeys& frame, std::string& problem) {
    int bitpix = 0, naxis = 0, status = 0;
    long long naxes[2] = {0, 0};
    int type = 0;
    if (fits_get_hdu_type(file, &type, &status) != 0 || type != IMAGE_HDU) {
        problem = "not an image HDU";
        return false;
    }
    if (fits_get_img_paramll(file, 2, &bitpix, &naxis, naxes, &status) != 0) {
        problem = "image size unreadable: " + StatusText(status);
        return false;
    }
    if (bitpix != 16 || naxis != 2) {
        problem = "BITPIX " + Text(bitpix) + " NAXIS " + Text(naxis) + ", not a 2-axis 16-bit image";
        return false;
    }
    if (naxes[0] < 1 || naxes[0] > kMaxIndex || naxes[1] < 1 || naxes[1] > kMaxIndex) {
        problem = "NAXIS1 " + Text(naxes[0]) + " NAXIS2 " + Text(naxes[1]) + ", not a frame of lines";
        return false;
    }
    frame.m_Width = naxes[0];
    frame.m_Height = naxes[1];
    // In header order, so that each search starts where the last ended.
    std::int64_t unused = 0;
    if (!ReadBounded(file, "DATAMIN", 0, 65535, frame.m_DataMin, problem) ||
        !ReadBounded(file, "DATAMAX", 0, 65535, frame.m_DataMax, problem))
        return false;
    if (frame.m_DataMin > frame.m_DataMax) {
        problem = "DATAMIN " + Text(frame.m_DataMin) + " is above DATAMAX " + Text(frame.m_DataMax);
        return false;
    }
    if (!CheckScaling(file, frame.m_DataMax, problem)) return false;
    return ReadBounded(file, "CCDNUM", 0, kMaxIndex, frame.m_CcdNumber, problem) &&
           ReadBounded(file, "FRAMENUM", 0, kMaxCount, frame.m_FrameNumber, problem) &&
           ReadBounded(file, "FRAMINDX", 0, kMaxIndex, frame.m_FrameIndex, problem) &&
           ReadBounded(file, "GRABINDX", 0, kMaxIndex, frame.m_GrabIndex, problem) &&
           ReadBounded(file, "SAVEINDX", 0, kMaxIndex, frame.m_SaveIndex, problem) &&
           ReadBounded(file, "FRAMTIME", 0, kMaxTimeMs, frame.m_TimeMs, problem) &&
           ReadBounded(file, "TIMEBIAS", -1440, 1440, unused, problem) &&
           ReadBounded(file, "PIXCLOCK", 0, kMaxCount, unused, problem) &&
           ReadBounded(file, "DATCLOCK", 0, kMaxCount, frame.m_DataClock, problem) &&
           ReadBounded(file, "PIXCLKHZ", 0, kMaxIndex, unused, problem);
}

// Checks the primary header's own keywords against the name; sets the FRAMEMAX read.
bool CheckPrimary(fitsfile* file, const SeriesName& name, std::int64_t framesPerFile, std::int64_t& frameMax,
                  std::string& problem) {
    std::string sequence;
    std::int64_t fileIndex = 0, card = 0, thread = 0;
    if (!ReadString(file, "SEQNAME", sequence, problem) ||
        !ReadBounded(file, "FILEINDX", 0, kMaxIndex, fileIndex, problem) ||
        !ReadBounded(file, "FRAMEMAX", 1, kMaxIndex, frameMax, problem) ||
        !ReadBounded(file, "CARDINDX", 0, kMaxIndex, card, problem) ||
        !ReadBounded(file, "THRDINDX", 0, kMaxIndex, thread, problem))
        return false;
    while (!sequence.empty() && sequence.back() == ' ') sequence.pop_back();
    if (sequence != ExpectedSequenceKeyword(name.m_SequenceName)) {
        problem = "SEQNAME '" + sequence + "', the name says " + name.m_SequenceName;
    } else if (fileIndex != name.m_FileIndex) {
        problem = "FILEINDX " + Text(fileIndex) + ", the name says " + Text(name.m_FileIndex);
    } else if (card != name.m_Card) {
        problem = "CARDINDX " + Text(card) + ", the name says card " + Text(name.m_Card);
    } else if (thread != name.m_Thread) {
        problem = "THRDINDX " + Text(thread) + ", the name says thread " + Text(name.m_Thread);
    } else if (frameMax <= 0 || (framesPerFile > 0 && frameMax != framesPerFile)) {
        problem = "FRAMEMAX " + Text(frameMax) + ", the run's FramesPerFile is " + Text(framesPerFile);
    }
    return problem.empty();
}

// Checks one frame against the file's name and the frame before it in the file (null for the first).
bool CheckFrame(const FrameKeys& frame, const FrameKeys* before, const SeriesName& name,
                std::int64_t framesPerFile, std::string& problem) {
    const std::string where = "HDU " + Text(frame.m_Hdu) + ": ";
    if (frame.m_FrameIndex / framesPerFile != name.m_FileIndex) {
        problem = where + "FRAMINDX " + Text(frame.m_FrameIndex) + " belongs in file index " +
                  Text(frame.m_FrameIndex / framesPerFile) + ", not " + Text(name.m_FileIndex);
    } else if (frame.m_Hdu == 1 && frame.m_CcdNumber != name.m_Ccd) {
        problem = where + "CCDNUM " + Text(frame.m_CcdNumber) + ", the name says " + Text(name.m_Ccd);
    } else if (frame.m_GrabIndex > frame.m_FrameIndex || frame.m_SaveIndex > frame.m_GrabIndex) {
        problem = where + "indices FRAMINDX " + Text(frame.m_FrameIndex) + " GRABINDX " +
                  Text(frame.m_GrabIndex) + " SAVEINDX " + Text(frame.m_SaveIndex) +
                  " (a frame cannot be grabbed or saved more often than the camera sent one)";
    } else if (before != nullptr &&
               (frame.m_CcdNumber != before->m_CcdNumber || frame.m_Width != before->m_Width ||
                frame.m_Height != before->m_Height)) {
        problem = where + "CCDNUM " + Text(frame.m_CcdNumber) + " NAXIS1 " + Text(frame.m_Width) +
                  " NAXIS2 " + Text(frame.m_Height) + ", HDU " + Text(before->m_Hdu) + " has CCDNUM " +
                  Text(before->m_CcdNumber) + " NAXIS1 " + Text(before->m_Width) + " NAXIS2 " +
                  Text(before->m_Height);
    } else if (before != nullptr) {
        // Each index counts up; the camera's frames lost and the grabber's frames refused only grow.
        const std::int64_t frames = frame.m_FrameIndex - before->m_FrameIndex;
        const std::int64_t grabs = frame.m_GrabIndex - before->m_GrabIndex;
        const std::int64_t saves = frame.m_SaveIndex - before->m_SaveIndex;
        if (frames < 1 || grabs < 1 || saves < 1 || grabs > frames || saves > grabs)
            problem = where + "indices FRAMINDX " + Text(frame.m_FrameIndex) + " GRABINDX " +
                      Text(frame.m_GrabIndex) + " SAVEINDX " + Text(frame.m_SaveIndex) +
                      " do not follow HDU " + Text(before->m_Hdu) + "'s " + Text(before->m_FrameIndex) + " " +
                      Text(before->m_GrabIndex) + " " + Text(before->m_SaveIndex);
    }
    return problem.empty();
}

// Checks an open file; size is the file's length in bytes, sums its checksums' verdict.
void ScanFits(fitsfile* file, std::int64_t size, const SeriesName& name, std::int64_t framesPerFile,
              const ChecksumCheck& sums, FileScan& scan) {
    std::int64_t frameMax = 0;
    if (!CheckPrimary(file, name, framesPerFile, frameMax, scan.m_Problem)) {
        scan.m_Problem = "primary header: " + scan.m_Problem;
        return;
    }
    scan.m_FramesPerFile = frameMax;
    const std::int64_t perFile = framesPerFile > 0 ? framesPerFile : frameMax;
    long long end = 0;
    for (std::int32_t hdu = 1;; ++hdu) {
        FrameKeys frame;
        frame.m_Hdu = hdu;
        std::string problem;
        if (!ReadFrame(file, frame, problem)) {
            scan.m_Problem = "HDU " + Text(hdu) + ": " + problem;
            return;
        }
        if (!CheckFrame(frame, scan.m_Frames.empty() ? nullptr : &scan.m_Frames.back(), name, perFile,
                        scan.m_Problem))
            return;
        if (static_cast<std::int64_t>(scan.m_Frames.size()) >= perFile) {
            scan.m_Problem = "more than the " + Text(perFile) + " frames a file holds";
            return;
        }
        scan.m_Frames.push_back(frame);
        int status = 0;
        long long head = 0, data = 0;
        fits_get_hduaddrll(file, &head, &data, &end, &status);
        if (fits_movrel_hdu(file, 1, nullptr, &status) != 0) {
            if (status == END_OF_FILE) {
                StatusText(status);
                break;
            }
            // Bytes after an HDU that do not start another HDU.
            scan.m_Problem = "after HDU " + Text(hdu) + ": " + StatusText(status);
            return;
        }
    }
    // CFITSIO reads headers only: a file cut inside its last data unit, or with whole blocks after it,
    // shows only in its length.
    if (size < 0) {
        scan.m_Unreadable = true;
        scan.m_Problem = "its size cannot be read: " + LastFileErrorText();
        return;
    }
    if (size < end) {
        scan.m_Problem = "cut: " + Text(size) + " bytes, its HDUs need " + Text(end);
        return;
    }
    if (size > end) {
        scan.m_Problem = Text(size - end) + " bytes after the last HDU";
        return;
    }
    if (end % kBlockBytes != 0) {
        scan.m_Problem = "length " + Text(size) + " is not a multiple of 2880";
        return;
    }
    if (!sums.m_Sound) {
        scan.m_Problem = sums.m_Problem;
        return;
    }
    scan.m_Sound = true;
}

}  // namespace

FileScan ScanSeriesFile(const platform::OpenFolder& folder, const std::string& fileName,
                        const SeriesName& name, std::int64_t framesPerFile) {
    FileScan scan;
    RunFile run;
    switch (run.Open(folder, fileName, scan.m_Problem)) {
        case RunFile::Opened::Yes:
            break;
        case RunFile::Opened::NotRegular:
            scan.m_NotRegular = true;
            return scan;
        case RunFile::Opened::Unreadable:
            scan.m_Unreadable = true;
            scan.m_Problem = "cannot be read: " + scan.m_Problem;
            return scan;
    }
    // First, front to back through the descriptor already open: a cold file is then read at the disk's
    // sequential speed, and CFITSIO's header reads (its own open of the same file) find their blocks in the
    // page cache; only the header blocks are read twice, and from memory. Its verdict counts after the
    // structural checks.
    const ChecksumCheck sums = VerifyFitsChecksums(run.GetFile());
    FitsFile file = Open(run.GetReopenPath(), scan.m_Problem);
    if (file == nullptr) return scan;
    ScanFits(file.get(), run.GetSize(), name, framesPerFile, sums, scan);
    return scan;
}

FileScan ScanSeriesBytes(const void* data, std::size_t size, const SeriesName& name,
                         std::int64_t framesPerFile) {
    FileScan scan;
    MemoryFile memory;
    if (!OpenBytes(data, size, memory, scan.m_Problem)) return scan;
    ChecksumCheck unchecked;  // the header reader alone: checksums are not its concern
    unchecked.m_Sound = true;
    ScanFits(memory.m_File.get(), static_cast<std::int64_t>(size), name, framesPerFile, unchecked, scan);
    return scan;
}

std::int64_t ReadFramesPerFile(const platform::OpenFolder& folder, const std::string& fileName) {
    std::string problem;
    RunFile run;
    if (run.Open(folder, fileName, problem) != RunFile::Opened::Yes) return 0;
    FitsFile file = Open(run.GetReopenPath(), problem);
    std::int64_t value = 0;
    if (file == nullptr || !ReadBounded(file.get(), "FRAMEMAX", 1, kMaxIndex, value, problem)) return 0;
    return value;
}

bool ReadLookFrame(const platform::OpenFolder& folder, const std::string& fileName, std::int32_t hdu,
                   std::int64_t maxSide, LookPixels& look, std::string& problem) {
    look = LookPixels{};
    RunFile run;
    if (run.Open(folder, fileName, problem) != RunFile::Opened::Yes) return false;
    FitsFile file = Open(run.GetReopenPath(), problem);
    if (file == nullptr) return false;
    int status = 0, bitpix = 0, naxis = 0;
    long long naxes[2] = {0, 0};
    if (fits_movabs_hdu(file.get(), hdu, nullptr, &status) != 0 ||
        fits_get_img_paramll(file.get(), 2, &bitpix, &naxis, naxes, &status) != 0) {
        problem = "HDU " + Text(hdu) + " unreadable: " + StatusText(status);
        return false;
    }
    if (naxis != 2 || naxes[0] < 1 || naxes[0] > kMaxIndex || naxes[1] < 1 || naxes[1] > kMaxIndex ||
        maxSide < 1) {
        problem = "HDU " + Text(hdu) + " holds no frame of lines";
        return false;
    }
    std::int64_t dataMin = 0, dataMax = 65535;
    std::string unused;
    if (!ReadBounded(file.get(), "DATAMIN", 0, 65535, dataMin, unused)) dataMin = 0;
    if (!ReadBounded(file.get(), "DATAMAX", 0, 65535, dataMax, unused)) dataMax = 65535;
    look.m_FrameWidth = naxes[0];
    look.m_FrameHeight = naxes[1];
    const std::int64_t longer = std::max(look.m_FrameWidth, look.m_FrameHeight);
    look.m_Step = (longer + maxSide - 1) / maxSide;
    look.m_Width = (look.m_FrameWidth + look.m_Step - 1) / look.m_Step;
    look.m_Height = (look.m_FrameHeight + look.m_Step - 1) / look.m_Step;
    // A line is read in pieces of at most kPiece pixels, so that no line length needs more memory.
    constexpr std::int64_t kPiece = 65536;
    std::vector<float> piece(static_cast<std::size_t>(std::min(kPiece, look.m_FrameWidth)));
    look.m_Pixels.assign(static_cast<std::size_t>(look.m_Width * look.m_Height), 0.0f);
    for (std::int64_t y = 0; y < look.m_FrameHeight; ++y) {
        float* out = y % look.m_Step == 0 ? look.m_Pixels.data() + (y / look.m_Step) * look.m_Width : nullptr;
        for (std::int64_t x0 = 0; x0 < look.m_FrameWidth; x0 += kPiece) {
            const std::int64_t count = std::min(kPiece, look.m_FrameWidth - x0);
            long long first[2] = {x0 + 1, y + 1};
            int anyNull = 0;
            if (fits_read_pixll(file.get(), TFLOAT, first, static_cast<LONGLONG>(count), nullptr,
                                piece.data(), &anyNull, &status) != 0) {
                problem = "pixels of HDU " + Text(hdu) + " line " + Text(y + 1) +
                          " unreadable: " + StatusText(status);
                return false;
            }
            for (std::int64_t i = 0; i < count; ++i) {
                const std::int64_t x = x0 + i;
                const float value = piece[static_cast<std::size_t>(i)];
                if (!(value >= static_cast<float>(dataMin) && value <= static_cast<float>(dataMax)) &&
                    look.m_OutOfRange++ == 0) {
                    look.m_FirstOutX = x + 1;
                    look.m_FirstOutY = y + 1;
                    look.m_FirstOutValue = value;
                }
                if (out != nullptr && x % look.m_Step == 0) out[x / look.m_Step] = value;
            }
        }
    }
    return true;
}

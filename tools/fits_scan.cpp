#include "tools/fits_scan.h"

#include <fitsio.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "tools/fits_checksum.h"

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
    frame.m_Width = naxes[0];
    frame.m_Height = naxes[1];
    // In header order, so that each search starts where the last ended.
    std::int64_t unused = 0;
    return ReadInteger(file, "DATAMIN", unused, problem) && ReadInteger(file, "DATAMAX", unused, problem) &&
           ReadInteger(file, "CCDNUM", frame.m_CcdNumber, problem) &&
           ReadInteger(file, "FRAMENUM", frame.m_FrameNumber, problem) &&
           ReadInteger(file, "FRAMINDX", frame.m_FrameIndex, problem) &&
           ReadInteger(file, "GRABINDX", frame.m_GrabIndex, problem) &&
           ReadInteger(file, "SAVEINDX", frame.m_SaveIndex, problem) &&
           ReadInteger(file, "FRAMTIME", frame.m_TimeMs, problem) &&
           ReadInteger(file, "TIMEBIAS", unused, problem) && ReadInteger(file, "PIXCLOCK", unused, problem) &&
           ReadInteger(file, "DATCLOCK", frame.m_DataClock, problem) &&
           ReadInteger(file, "PIXCLKHZ", unused, problem);
}

// Checks the primary header's own keywords against the name; sets the FRAMEMAX read.
bool CheckPrimary(fitsfile* file, const SeriesName& name, std::int64_t framesPerFile, std::int64_t& frameMax,
                  std::string& problem) {
    std::string sequence;
    std::int64_t fileIndex = 0, card = 0, thread = 0;
    if (!ReadString(file, "SEQNAME", sequence, problem) ||
        !ReadInteger(file, "FILEINDX", fileIndex, problem) ||
        !ReadInteger(file, "FRAMEMAX", frameMax, problem) || !ReadInteger(file, "CARDINDX", card, problem) ||
        !ReadInteger(file, "THRDINDX", thread, problem))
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
    if (frame.m_FrameIndex < 0 || frame.m_GrabIndex < 0 || frame.m_SaveIndex < 0) {
        problem = where + "a negative index";
    } else if (frame.m_FrameIndex / framesPerFile != name.m_FileIndex) {
        problem = where + "FRAMINDX " + Text(frame.m_FrameIndex) + " belongs in file index " +
                  Text(frame.m_FrameIndex / framesPerFile) + ", not " + Text(name.m_FileIndex);
    } else if (frame.m_Hdu == 1 && frame.m_CcdNumber != name.m_Ccd) {
        problem = where + "CCDNUM " + Text(frame.m_CcdNumber) + ", the name says " + Text(name.m_Ccd);
    } else if (frame.m_GrabIndex > frame.m_FrameIndex || frame.m_SaveIndex > frame.m_GrabIndex) {
        problem = where + "indices FRAMINDX " + Text(frame.m_FrameIndex) + " GRABINDX " +
                  Text(frame.m_GrabIndex) + " SAVEINDX " + Text(frame.m_SaveIndex) +
                  " (a frame cannot be grabbed or saved more often than the camera sent one)";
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

}  // namespace

FileScan ScanSeriesFile(const std::string& path, const SeriesName& name, std::int64_t framesPerFile) {
    // First, front to back: a cold file is then read at the disk's sequential speed, and CFITSIO's header
    // reads find it in the page cache. Its verdict counts after the checks below.
    const ChecksumCheck sums = VerifyFitsChecksums(path);
    FileScan scan;
    FitsFile file = Open(path, scan.m_Problem);
    if (file == nullptr) return scan;
    std::int64_t frameMax = 0;
    if (!CheckPrimary(file.get(), name, framesPerFile, frameMax, scan.m_Problem)) {
        scan.m_Problem = "primary header: " + scan.m_Problem;
        return scan;
    }
    scan.m_FramesPerFile = frameMax;
    const std::int64_t perFile = framesPerFile > 0 ? framesPerFile : frameMax;
    long long end = 0;
    for (std::int32_t hdu = 1;; ++hdu) {
        FrameKeys frame;
        frame.m_Hdu = hdu;
        std::string problem;
        if (!ReadFrame(file.get(), frame, problem)) {
            scan.m_Problem = "HDU " + Text(hdu) + ": " + problem;
            return scan;
        }
        if (!CheckFrame(frame, scan.m_Frames.empty() ? nullptr : &scan.m_Frames.back(), name, perFile,
                        scan.m_Problem))
            return scan;
        scan.m_Frames.push_back(frame);
        int status = 0;
        long long head = 0, data = 0;
        fits_get_hduaddrll(file.get(), &head, &data, &end, &status);
        if (fits_movrel_hdu(file.get(), 1, nullptr, &status) != 0) {
            if (status == END_OF_FILE) {
                StatusText(status);
                break;
            }
            // Bytes after an HDU that do not start another HDU.
            scan.m_Problem = "after HDU " + Text(hdu) + ": " + StatusText(status);
            return scan;
        }
    }
    if (static_cast<std::int64_t>(scan.m_Frames.size()) > perFile) {
        scan.m_Problem = Text(static_cast<std::int64_t>(scan.m_Frames.size())) + " frames, more than the " +
                         Text(perFile) + " a file holds";
        return scan;
    }
    // CFITSIO reads headers only: a file cut inside its last data unit, or with whole blocks after it,
    // shows only in its length.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        scan.m_Problem = "cannot read its size";
        return scan;
    }
    const std::int64_t size = info.st_size;
    if (size < end) {
        scan.m_Problem = "cut: " + Text(size) + " bytes, its HDUs need " + Text(end);
        return scan;
    }
    if (size > end) {
        scan.m_Problem = Text(size - end) + " bytes after the last HDU";
        return scan;
    }
    if (end % kBlockBytes != 0) {
        scan.m_Problem = "length " + Text(size) + " is not a multiple of 2880";
        return scan;
    }
    if (!sums.m_Sound) {
        scan.m_Problem = sums.m_Problem;
        return scan;
    }
    scan.m_Sound = true;
    return scan;
}

std::int64_t ReadFramesPerFile(const std::string& path) {
    std::string problem;
    FitsFile file = Open(path, problem);
    std::int64_t value = 0;
    if (file == nullptr || !ReadInteger(file.get(), "FRAMEMAX", value, problem) || value <= 0) return 0;
    return value;
}

bool ReadFramePixels(const std::string& path, std::int32_t hdu, std::vector<float>& pixels,
                     std::int64_t& width, std::int64_t& height, std::string& problem) {
    FitsFile file = Open(path, problem);
    if (file == nullptr) return false;
    int status = 0, bitpix = 0, naxis = 0;
    long long naxes[2] = {0, 0};
    if (fits_movabs_hdu(file.get(), hdu, nullptr, &status) != 0 ||
        fits_get_img_paramll(file.get(), 2, &bitpix, &naxis, naxes, &status) != 0 || naxis != 2) {
        problem = "HDU " + Text(hdu) + " unreadable: " + StatusText(status);
        return false;
    }
    width = naxes[0];
    height = naxes[1];
    pixels.assign(static_cast<std::size_t>(width * height), 0.0f);
    int anyNull = 0;
    if (!pixels.empty() && fits_read_img(file.get(), TFLOAT, 1, static_cast<LONGLONG>(pixels.size()), nullptr,
                                         pixels.data(), &anyNull, &status) != 0) {
        problem = "pixels of HDU " + Text(hdu) + " unreadable: " + StatusText(status);
        return false;
    }
    return true;
}

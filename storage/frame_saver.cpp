// The frame saver and the whole-HDU append it uses.
#include <cstdio>

#include "storage/fits_file_buffer.h"

bool TevFITSFileBuffer::AppendFrame(const FrameImage& frame) {
    if (m_Storage == nullptr) return false;
    const std::int32_t framesPerFile = frame.GetFramesPerFile();
    if (framesPerFile <= 0) return false;
    if (IsEmpty()) {
        // The first frame of a file names it after its card, thread, CCD number and file index.
        const char* sequence = frame.GetSequenceName() != nullptr ? frame.GetSequenceName() : "";
        char name[kMaxFileName + 2];
        const int length = std::snprintf(name, sizeof name, "%s_%d_%d_%02d_%09d", sequence, frame.GetCardIndex(),
                                         frame.GetThreadIndex(), frame.GetCcdNumber(),
                                         frame.GetFrameIndex() / framesPerFile);
        if (length < 0 || length > kMaxFileName || !SetFileName(name)) return false;
    }
    const std::int64_t pixelBytes = GetPaddedPixelBytes(frame);
    if (pixelBytes < 0 || kBlockBytes + pixelBytes > GetFreeSpace()) return false;
    const bool header = IsEmpty() ? AppendPrimaryHeader(frame) : AppendExtensionHeader(frame);
    return header && AppendPixelData(frame);
}

#pragma once
// FrameImage: one frame's pixel buffer and header values.
//
// Ownership: the image owns its pixel buffer (AllocatePixels/FreePixels, freed on destruction). The
// sequence-name text is NOT owned: it points at the frame saver's own text, which must outlive every use.
//
// Threads: an image belongs to one data thread and is read and written only on that thread's worker
// (decoder, frame event, saver). Nothing here locks.
//
// Memory: the buffer is allocated once (when the grabber opens) and never resized; no operation
// allocates per frame. Nothing throws; failures are reported by a false result.
#include <cstdint>

// UTC minus local time in minutes for the current moment: standard or daylight bias as the zone data says,
// 0 when the zone state is unknown or cannot be read.
std::int32_t GetTimeBias();

// The index of the file a frame is stored in: frameIndex / framesPerFile, or -1 when framesPerFile is below
// 1 (no file index rather than a division fault).
constexpr std::int32_t FileIndexOf(std::int32_t frameIndex, std::int32_t framesPerFile) {
    return framesPerFile > 0 ? frameIndex / framesPerFile : -1;
}

class FrameImage {
  public:
    FrameImage();   // no pixel buffer, then Reset()
    ~FrameImage();  // FreePixels()
    FrameImage(const FrameImage&) = delete;
    FrameImage& operator=(const FrameImage&) = delete;

    // Replaces the buffer by a new uninitialised one of `bytes` bytes (64-byte aligned). False (and no
    // buffer) when bytes <= 0 or memory runs out.
    bool AllocatePixels(std::int32_t bytes);
    // Releases the buffer (null pointer, size 0), then Reset().
    void FreePixels();
    // Sets every frame value to its unset state; keeps the buffer, pixel clock frequency, card and thread
    // index.
    void Reset();

    // Stores the frame geometry; false (all three unchanged) when width or height <= 0, bytesPerPixel is not
    // 1, 2 or 4, or the frame does not fit the buffer.
    bool SetSize(std::int32_t width, std::int32_t height, std::int32_t bytesPerPixel);
    // Number of 16-bit pixels the buffer holds (BufferBytes / 2).
    std::int32_t GetPixelCapacity() const { return m_BufferBytes / 2; }
    std::int32_t GetPixelCount() const { return m_Width * m_Height; }
    std::int32_t GetImageBytes() const { return m_Width * m_Height * m_BytesPerPixel; }

    // Index and number setters refuse a negative value (false) and keep the previous one.
    bool SetCcdNumber(std::int32_t value);
    bool SetFrameNumber(std::int64_t value);
    bool SetFrameIndex(std::int32_t value);
    bool SetGrabIndex(std::int32_t value);
    bool SetSaveIndex(std::int32_t value);
    // Marks the frame index unset (-1): for a frame whose index came out negative, so that it never carries
    // the index of the frame before it.
    void ClearFrameIndex() { m_FrameIndex = -1; }
    // Marks the grab index unset (-1): for a frame that is not part of the recording.
    void ClearGrabIndex() { m_GrabIndex = -1; }
    // Marks the save index unset (-1): no frame of the run has been saved yet.
    void ClearSaveIndex() { m_SaveIndex = -1; }

    // Plain setters: stored unchanged.
    void SetDataMin(std::int32_t value) { m_DataMin = value; }
    void SetDataMax(std::int32_t value) { m_DataMax = value; }
    void SetPixelClockCount(std::int64_t value) { m_PixelClockCount = value; }
    void SetDataClockCount(std::int64_t value) { m_DataClockCount = value; }
    void SetPixelClockHz(std::int32_t value) { m_PixelClockHz = value; }
    void SetCardIndex(std::int32_t value) { m_CardIndex = value; }
    void SetThreadIndex(std::int32_t value) { m_ThreadIndex = value; }
    void SetSequenceName(const char* value) { m_SequenceName = value; }
    void SetFramesPerFile(std::int32_t value) { m_FramesPerFile = value; }
    // Fixed times, for replaying recorded frames and for reproducible files.
    void SetTime(std::uint64_t fileTime) { m_Time = fileTime; }
    void SetTimeBias(std::int32_t minutes) { m_TimeBias = minutes; }
    // UTC file time of the frame's first sample (the sample DATCLOCK counts), from the card's sample clock
    // (FrameGrabber::GetSampleTime); 0 when the run gives no honest start time.
    void SetStartTime(std::uint64_t fileTime) { m_StartTime = fileTime; }

    // m_Time = now (UTC file time: 100-ns units since 1601-01-01).
    void StampTime();
    // m_TimeBias = GetTimeBias().
    void StampTimeBias();

    std::uint16_t* GetPixels() const { return m_Pixels; }
    std::int32_t GetBufferBytes() const { return m_BufferBytes; }
    std::int32_t GetWidth() const { return m_Width; }
    std::int32_t GetHeight() const { return m_Height; }
    std::int32_t GetBytesPerPixel() const { return m_BytesPerPixel; }
    std::int32_t GetDataMin() const { return m_DataMin; }
    std::int32_t GetDataMax() const { return m_DataMax; }
    std::int32_t GetCcdNumber() const { return m_CcdNumber; }
    std::int64_t GetFrameNumber() const { return m_FrameNumber; }
    std::int32_t GetFrameIndex() const { return m_FrameIndex; }
    std::int32_t GetGrabIndex() const { return m_GrabIndex; }
    std::int32_t GetSaveIndex() const { return m_SaveIndex; }
    std::uint64_t GetTime() const { return m_Time; }
    std::int32_t GetTimeBias() const { return m_TimeBias; }
    std::uint64_t GetStartTime() const { return m_StartTime; }
    std::int64_t GetPixelClockCount() const { return m_PixelClockCount; }
    std::int64_t GetDataClockCount() const { return m_DataClockCount; }
    std::int32_t GetPixelClockHz() const { return m_PixelClockHz; }
    std::int32_t GetCardIndex() const { return m_CardIndex; }
    std::int32_t GetThreadIndex() const { return m_ThreadIndex; }
    const char* GetSequenceName() const { return m_SequenceName; }
    std::int32_t GetFramesPerFile() const { return m_FramesPerFile; }
    // FileIndexOf(frame index, frames per file).
    std::int32_t GetFileIndex() const { return FileIndexOf(m_FrameIndex, m_FramesPerFile); }

  private:
    std::uint16_t* m_Pixels = nullptr;  // owned; pixels line after line
    std::int32_t m_BufferBytes = 0;
    std::int32_t m_Width = 0;   // NAXIS1
    std::int32_t m_Height = 0;  // NAXIS2
    std::int32_t m_BytesPerPixel = 1;
    std::int32_t m_DataMin = -1;
    std::int32_t m_DataMax = -1;
    std::int32_t m_CcdNumber = -1;
    std::int64_t m_FrameNumber = -1;  // camera's 14-bit count extended without wrapping
    std::int32_t m_FrameIndex = -1;
    std::int32_t m_GrabIndex = -1;
    std::int32_t m_SaveIndex = -1;
    std::uint64_t m_Time = 0;       // UTC file time of completion
    std::int32_t m_TimeBias = 0;    // UTC minus local time, minutes
    std::uint64_t m_StartTime = 0;  // UTC file time of the first sample; 0 = unknown
    std::int64_t m_PixelClockCount = 0;
    std::int64_t m_DataClockCount = 0;
    std::int32_t m_PixelClockHz = 0;
    std::int32_t m_CardIndex = 0;
    std::int32_t m_ThreadIndex = 0;
    const char* m_SequenceName = nullptr;  // not owned
    std::int32_t m_FramesPerFile = 0;
};

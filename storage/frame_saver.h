#pragma once
// FrameSaver: turns the completed frames of one data thread into a numbered series of FITS files.
//
// The frame index alone decides the file: file index = frame index / frames per file. The saver fills one
// of its two TevFITSFileBuffer objects with the current file while the writer thread of the other may still
// write the previous file. It never waits for the disk while frames flow: when the other buffer is still
// busy at a file change, the frame is refused (SaveFrame returns false).
//
// Files: RootFolder/SequenceName_Card_Thread_CCD_FileIndex.Extension, the name formatted with
// "%s_%d_%d_%02d_%09d" from the first frame of the file (names of 100 characters or more are refused).
//
// Threads: configuration (setters, AllocateBuffers, StartWriters), StopWriters, FreeBuffers and
// destruction run on the main thread while acquisition is stopped. Start, SaveFrame and Stop run on the
// card worker thread of this data thread. Savers of different data threads share nothing. No locks: a full
// buffer passes to its writer thread through SaveTo and is touched again only when its save is over.
//
// Memory: both buffers are allocated by AllocateBuffers; nothing is allocated while frames flow.
// Destruction: Stop (writes the last file and waits for both writers to be idle), StopWriters, FreeBuffers.
// Nothing throws.
#include <cstdint>

#include "acquisition/frame_image.h"
#include "storage/fits_file_buffer.h"

class FrameSaver {
  public:
    static constexpr int kMaxRootFolder = 299;
    static constexpr int kMaxSequenceName = 99;

    FrameSaver() = default;
    ~FrameSaver();
    FrameSaver(const FrameSaver&) = delete;
    FrameSaver& operator=(const FrameSaver&) = delete;

    // --- Configuration (main thread, while stopped) ---

    // Frees both buffers, then allocates each with `bytes` capacity; false (both freed) unless both get
    // storage, or while started.
    bool AllocateBuffers(std::int32_t bytes);
    // Stops running writers and starts both again; false (both stopped) unless both run, or while started.
    bool StartWriters();
    // False while started or for n <= 0 (the previous value stays).
    bool SetFramesPerFile(std::int32_t n);
    // Frames with a frame index at or above n are not saved; 0 = no limit. False while started or for n < 0.
    bool SetMaxFrameCount(std::int32_t n);
    // Empties the folder, then copies text; false for null, empty or more than 299 characters.
    bool SetRootFolder(const char* text);
    // Empties the name, then copies text; false for null, empty, more than 99 characters, or a text with a
    // path separator ('/' or '\'), a control character or a byte outside printable ASCII.
    bool SetSequenceName(const char* text);
    // Empties both buffers' extensions, then sets text on both; false for null, empty, more than 9
    // characters, or a character refused as in SetSequenceName.
    bool SetFileExtension(const char* text);

    // --- Acquisition (worker thread of this data thread) ---

    // Stops a previous run (writing its last file), checks storage, writers, folder (an existing
    // directory), name and extension, and empties both buffers. False when something is missing.
    bool Start();
    // Gives the frame its sequence name, FRAMEMAX and SAVEINDX and appends it to the file its frame index
    // selects; at a file change hands the full buffer to its writer. False when stopped, when a buffer to be
    // saved or reused is still being written, when the file name (99) or path (399 characters) would be too
    // long (the frame takes no save index; reported once per run on the console), or when the frame does
    // not fit the file buffer (reported once per run with the FileBufferBytes needed). A frame with a
    // negative frame index or one at or above the maximum frame count is not saved and returns true.
    bool SaveFrame(FrameImage& frame);
    // Flush, then stopped. Nothing on a stopped saver.
    void Stop();
    // Writes the current buffer's file (if it holds frames) and waits until both buffers are idle. False
    // when stopped or a wait fails.
    bool Flush();

    // --- Shutdown (main thread) ---
    void StopWriters();
    // Frees both buffers' storage unless started.
    void FreeBuffers();

    bool IsStarted() const { return m_BufferIndex == 0 || m_BufferIndex == 1; }

    std::int32_t GetFramesPerFile() const { return m_FramesPerFile; }
    std::int32_t GetMaxFrameCount() const { return m_MaxFrameCount; }
    const char* GetRootFolder() const { return m_RootFolder; }
    const char* GetSequenceName() const { return m_SequenceName; }
    std::int32_t GetFileIndex() const { return m_FileIndex; }
    std::int32_t GetBufferIndex() const { return m_BufferIndex; }
    std::int32_t GetSaveIndex() const { return m_SaveIndex; }
    const TevFITSFileBuffer& GetBuffer(int index) const { return m_Buffers[index & 1]; }

  private:
    void ReportTooLarge(const FrameImage& frame);
    // True when RootFolder/name.extension of the buffer's file fits the path limit.
    bool FitsPath(const TevFITSFileBuffer& buffer) const;
    // Refuses a frame whose file name or path is too long: it takes back the frame's save index (so it
    // counts as dropped) and says so on the console once per run. Returns false.
    bool RefuseWithoutFile(FrameImage& frame);

    std::int32_t m_FramesPerFile = 1;
    std::int32_t m_MaxFrameCount = 0;
    char m_RootFolder[kMaxRootFolder + 1] = {};
    char m_SequenceName[kMaxSequenceName + 1] = {};
    TevFITSFileBuffer m_Buffers[2];
    std::int32_t m_FileIndex = -1;
    std::int32_t m_BufferIndex = -1;  // 0 or 1 while started
    std::int32_t m_SaveIndex = -1;
    bool m_ReportedTooLarge = false;  // the too-large message was printed in this run
    bool m_ReportedNoFileName = false;  // the name-too-long message was printed in this run
};

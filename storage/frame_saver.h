#pragma once
// FrameSaver: turns the completed frames of one data thread into a numbered series of FITS files.
//
// The frame index alone decides the file: file index = frame index / frames per file. The saver fills one
// of its two TevFITSFileBuffer objects with the current file while the writer thread of the other may still
// write the previous file.
//
// Each file is handed to a writer exactly once, with every frame the saver accepted for it: a buffer whose
// content went to its writer is only ever filled anew, never handed over again.
//
// Under load: when a file change finds no idle buffer (both are still being written), the saver may wait
// for a writer, but only while the wait permit (SetDiskWaitPermit) allows it. The permit the program sets
// allows a wait while the card's ring of sample buffers still has at least half of its buffers free, so
// that a burst (a whole sample buffer of small frames arriving at once) waits for the disk instead of being
// refused, while acquisition never waits so long that the card overruns. When the permit is withdrawn (or
// none is set) and still no buffer is idle, the frame is refused (SaveFrame returns false, the frame counts
// in DroppedFiles) and every later frame of that file too, until a buffer is idle again.
//
// Files: RootFolder/SequenceName_Card_Thread_CCD_FileIndex.Extension, the name made by FormatFileName
// (output/file_names.h) from the first frame of the file (names of 100 characters or more are refused).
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
    // Asked repeatedly while the saver waits for a busy writer: true to go on waiting. cardIndex is the
    // card of the frame being saved. Called on the worker thread; must not block.
    using DiskWaitPermit = bool (*)(void* context, std::int32_t cardIndex);
    // Slice of one wait for a writer between two questions to the permit, in milliseconds.
    static constexpr int kDiskWaitSliceMs = 2;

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

    // The open folder both writers create their files in (see TevFITSFileBuffer::SetOutputFolder); it must be
    // the folder SetRootFolder names and stay open until the writers stop. Null: each file opens the root
    // folder by path. False while started.
    bool SetOutputFolder(const platform::OpenFolder* folder);
    // Sets the permit that allows SaveFrame to wait for a busy writer (null: never wait). Not while started.
    bool SetDiskWaitPermit(DiskWaitPermit permit, void* context);

    // --- Acquisition (worker thread of this data thread) ---

    // Stops a previous run (writing its last file), checks storage, writers, folder (an existing
    // directory), name and extension, and empties both buffers. False when something is missing.
    bool Start();
    // Gives the frame its sequence name, FRAMEMAX and SAVEINDX and appends it to the file its frame index
    // selects; at a file change hands the full buffer to its writer and takes an idle buffer for the new file
    // (waiting for one while the permit allows). False when stopped, when no buffer is idle for the frame's
    // file, when the file name (99) or path (399 characters) would be too long (the frame takes no save
    // index; reported once per run on the console), or when the frame does not fit the file buffer
    // (reported once per run with the FileBufferBytes needed). A frame with a negative frame index or one at
    // or above the maximum frame count is not saved and returns true.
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
    // Hands the open file (if it holds frames) to its writer and opens file f in an idle buffer, waiting for
    // one while the permit allows. False (no file open) when none is idle.
    bool ChangeFile(std::int32_t f, std::int32_t cardIndex);

    std::int32_t m_FramesPerFile = 1;
    std::int32_t m_MaxFrameCount = 0;
    char m_RootFolder[kMaxRootFolder + 1] = {};
    char m_SequenceName[kMaxSequenceName + 1] = {};
    TevFITSFileBuffer m_Buffers[2];
    std::int32_t m_FileIndex = -1;    // the open file; -1 while none is open
    std::int32_t m_BufferIndex = -1;  // 0 or 1 while started
    std::int32_t m_SaveIndex = -1;
    bool m_ReportedTooLarge = false;    // the too-large message was printed in this run
    bool m_ReportedNoFileName = false;  // the name-too-long message was printed in this run
    bool m_Open = false;  // m_Buffers[m_BufferIndex] is being filled (never handed to its writer)
    DiskWaitPermit m_DiskWaitPermit = nullptr;
    void* m_DiskWaitContext = nullptr;
};

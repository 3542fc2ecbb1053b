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
// Under load: when a file change finds no idle buffer (both are still being written), the saver waits for a
// writer, asking the wait permit (SetDiskWaitPermit) every kDiskWaitSliceMs whether it may go on. The
// permit the program sets (FrameGrabber::MayWaitForDisk, AcquisitionCard::MayHoldBuffer) allows the wait
// as long as waiting cannot cost camera data:
//   - while the card's input is stopped (at the stop nothing more arrives: the saver always waits);
//   - while the card still has free ring buffers for at least two poll intervals of samples at the rate
//     it has been filling them, and never fewer than two, so a burst the disk absorbs on average waits;
//   - while the card's ring is full but the card has reported no overrun in this run: a source that fills
//     only the buffers the program hands back (a replay, the simulator at rate=0) cannot lose samples by
//     waiting; once the ring was seen full without an overrun at the next poll, or the card filled faster
//     than its PCI bus can carry, the card counts as such a source for the rest of the run. A real card
//     whose ring fills overruns, and the overrun ends this.
// Only when the permit says no (the only alternative would be an overrun) and still no buffer is idle is
// the frame refused (SaveFrame returns false, the frame counts in DroppedFiles), and every later frame of
// that file too, until a buffer is idle again.
//
// Counting: a frame holds a save index only while a file holds it. A frame that does not fit the file
// buffer gives its index back; frames of a file the writer could not write (or that was abandoned at the
// stop) are counted by GetFramesNotWritten. So for every data thread: frames in its files = grabbed frames
// - refused frames (grab index - save index) - GetFramesNotWritten.
//
// Files: RootFolder/SequenceName_Card_Thread_CCD_FileIndex.Extension, the name made by FormatFileName
// (base/file_names.h) from the first frame of the file (names of 100 characters or more are refused).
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
#include <string>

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

    // Every setting of a run's saver, applied in one step by Configure.
    struct Settings {
        std::int32_t FileBufferBytes = 0;
        std::int32_t FramesPerFile = 1;
        std::int32_t MaxFrameCount = 0;
        const char* RootFolder = nullptr;
        const char* SequenceName = nullptr;
        const char* FileExtension = nullptr;
        const platform::OpenFolder* OutputFolder = nullptr;
        bool StandardKeys = false;  // FitsStandardKeys: see TevFITSFileBuffer::SetStandardKeys
    };
    // Why a saver would refuse the settings, as one line that names the setting, e.g. "FramesPerFile=0
    // refused: at least 1"; "" when it would take them. Allocates nothing.
    static std::string CheckSettings(const Settings& settings);
    // The whole configuration in one step: checks the settings, allocates both buffers, starts both writers
    // and sets every value. False with the reason in problem (a failed allocation or writer start leaves the
    // saver without buffers or writers), or while started.
    bool Configure(const Settings& settings, std::string& problem);

    // Frees both buffers, then allocates each with `bytes` capacity; false (both freed) unless both get
    // storage, or while started.
    bool AllocateBuffers(std::int32_t bytes);
    // The memory AllocateBuffers(bytes) takes for both buffers.
    static std::int64_t BufferMemoryBytes(std::int32_t bytes);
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
    // DATE-OBS, TIMESYS, CHECKSUM and DATASUM in every HDU (TevFITSFileBuffer::SetStandardKeys). False while
    // started.
    bool SetStandardKeys(bool on);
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
    // Writes the current buffer's file (if it holds frames) and waits until both buffers are idle and their
    // files stand under their final names (the file syncer's batch). After TevFITSFileBuffer::AbandonWrites
    // the current file is dropped instead; a buffer without frames is never written. The waits end early
    // once a stop has given up on the disk (TevFITSFileBuffer::GiveUpDisk). False when stopped, when a wait
    // fails or when it was given up.
    bool Flush();

    // --- Progress and accounts (any thread) ---
    // Frames and files accepted and not yet under their final names: the open file and those being
    // written or synced.
    std::int32_t GetFramesToWrite() const;
    std::int32_t GetFilesToWrite() const;
    // Frames that took a save index in this run but are in no file: their file could not be written or was
    // abandoned (see TevFITSFileBuffer::GetFramesNotWritten).
    std::int64_t GetFramesNotWritten() const;
    // Files handed to the writers whose outcome is settled, ever: the drain rate of a stop.
    std::int64_t GetFilesSettled() const;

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
    // The frame is not saved: it carries the save index of the last frame saved (none: -1).
    void MarkNotSaved(FrameImage& frame) const;
    // True when RootFolder/name.extension of the buffer's file fits the path limit.
    bool FitsPath(const TevFITSFileBuffer& buffer) const;
    // Refuses a frame whose file name or path is too long: it takes back the frame's save index (so it
    // counts as dropped) and says so on the console once per run. Returns false.
    bool RefuseWithoutFile(FrameImage& frame);
    // Hands the open file (if it holds frames) to its writer and opens file f in an idle buffer, waiting for
    // one while the permit allows. False (no file open) when none is idle.
    bool ChangeFile(std::int32_t f, std::int32_t cardIndex);
    // Hands a buffer with frames to its writer; one that cannot be handed over (abandoned, or no path) is
    // dropped, its frames counted as not written.
    void HandOver(TevFITSFileBuffer& buffer);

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

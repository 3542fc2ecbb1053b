#pragma once
// TevFITSFileBuffer: the complete content of one FITS output file in memory, the FITS formatting that
// appends headers and pixel data to it, and a background writer thread that puts it on disk.
//
// Ownership: the buffer owns its storage (capacity + 8192 bytes, data area aligned to 4096 bytes), its five
// events and its writer thread. Destruction stops the writer, closes the events and frees the storage.
//
// Threads: one filler thread (the frame saver) fills the content and hands it to the writer with
// RequestSave/SaveTo; it must not touch content, length or path again, nor call Reset, while
// IsSavePending() is true. Allocate, StartWriter, StopWriter, Free and destruction run while no frames
// flow. There is no lock: the events order the hand-over in both directions.
//
// Writer thread states, as seen from the events (running, save, writing, idle):
//   waiting   set, clear, clear, set       after start and after each write
//   requested set, set,   clear, clear     RequestSave
//   writing   set, set,   set,   clear     the writer picked the request up
//   finishing set, set,   clear, set       the write is over; the save event is cleared next
// Idle is set before save is cleared, so WaitIdle after RequestSave returns only when that file is written.
//
// A file is written with one unbuffered (O_DIRECT) write of the content rounded up to the file's write unit
// (the volume's sector size, 512 to 4096 bytes: platform::File::write_unit) from the aligned data area, then
// cut back to the exact content length; file systems that refuse O_DIRECT get an ordinary write. The writer
// writes under a temporary name in the same folder, "." + name + ".part" (see MakePartPath), flushes the data
// to the disk and only then renames the file to its final name, so that a crash, a kill or a power cut never
// leaves a partial file under a final name (a leftover ".part" file may be partial).
//
// Every file is made inside an open folder (platform::OpenFolder): the output folder when one is set
// (SetOutputFolder; the program sets the run's locked root folder, so files land in the folder the run
// opened even if its path is later given to another folder), else the folder of the save path, opened for
// that one file. The temporary file is created exclusively and never through a link (File::create_in): a
// stale or planted entry under its name is removed as an entry, so a link there never leads the writer to
// overwrite another file and a FIFO there never blocks it. A file the writer cannot write (a full disk, a
// file size limit, a missing folder) is reported once on the console with its final path and the system's
// reason, its temporary file is removed, and the writer keeps serving later requests. A file whose data was
// written and flushed completely but whose rename failed (on Windows after 2 s of retries: another program
// held it) is not removed: it stays under its temporary name, and the report says so.
//
// Durability in batches: when an output folder is set (the program's run), the writer does not flush each
// file itself. It writes the file under its temporary name and hands it, still open, to the process's
// FileSyncer (storage/file_syncer.h), which flushes a batch of files about once a second with one flush of
// the file system and only then renames each to its final name: a final name still always stands for
// complete data, and the device is flushed once per batch instead of once per file. The buffer is idle
// again as soon as its bytes are written; its file counts as pending until its batch is done.
// FileSyncer::Flush (or FrameSaver::Flush) waits for the batch. Without an output folder the writer flushes
// and renames each file itself.
//
// Frames: every buffer keeps count of the frames of its files (GetFramesHeld, GetFramesPending,
// GetFilesPending, GetFramesNotWritten), so that a frame the saver accepted but no file holds (the write
// failed, or it was abandoned) is never counted as saved.
//
// Abandoning (AbandonWrites): after the user's second stop request, writers write no file they have not
// begun; its frames count as not written and no temporary file is left. A write in progress ends normally.
//
// Process-wide counters (GetBytesWritten, GetFilesNotWritten) sum what every writer thread did; any thread
// may read them at any time, they cost the writers one relaxed atomic add per file.
//
// StopWriter waits at most 5000 ms. A writer thread that does not end by then (a hung file system) is
// abandoned: it keeps its events, its save path and the storage it may still read, which are then never
// freed; the buffer is left without storage and without events.
//
// Nothing throws; failures are reported by a false result.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/frame_image.h"
#include "platform/event.h"
#include "platform/folder.h"
#include "platform/status.h"
#include "platform/thread.h"

// Copies text into a zeroed area of max + 1 bytes; false (area empty) for null, empty or longer text. The
// name and text settings of the file buffer and the frame saver share it.
struct DiskTicket;

bool CopyLimited(char* area, std::size_t max, const char* text);

class TevFITSFileBuffer {
  public:
    // FITS units.
    static constexpr std::int32_t kBlockBytes = 2880;
    static constexpr std::int32_t kCardBytes = 80;
    static constexpr std::int32_t kCardsPerBlock = 36;
    static constexpr std::int32_t kHeaderAreaBytes = 2 * kBlockBytes;
    // Limits of the texts the buffer keeps (characters, without the terminating zero).
    static constexpr int kMaxFileName = 99;
    static constexpr int kMaxFileExtension = 9;
    static constexpr int kMaxPath = 399;
    static constexpr std::int32_t kStopWaitMs = 5000;

    // Card values. GetText returns the value text as it stands in the card. The objects hold no heap
    // memory and are meant as locals; none is deleted through an Argument pointer.
    class Argument {
      public:
        virtual const char* GetText() const = 0;

      protected:
        Argument() = default;
        ~Argument() = default;
        Argument(const Argument&) = default;
        Argument& operator=(const Argument&) = default;
    };
    // A fixed text, returned unchanged; the text must outlive the object.
    class Constant : public Argument {
      public:
        explicit Constant(const char* text) : m_Text(text) {}
        const char* GetText() const override { return m_Text; }

      private:
        const char* m_Text;
    };
    // "T" or "F".
    class Logical : public Constant {
      public:
        explicit Logical(bool flag) : Constant(flag ? "T" : "F") {}
    };
    // A signed integer in decimal: "-" for negative values, no "+", no padding.
    class Number : public Argument {
      public:
        explicit Number(std::int32_t value);
        explicit Number(std::int64_t value);
        const char* GetText() const override { return m_Text; }

      private:
        char m_Text[80];
    };
    // A quoted string: ' text ' with every apostrophe of the text doubled, the quoted part cut to 68
    // characters (never between the two apostrophes of a doubled pair); null gives ''. Not padded.
    class String : public Argument {
      public:
        explicit String(const char* text);
        const char* GetText() const override { return m_Text; }

      private:
        char m_Text[80];
    };

    TevFITSFileBuffer();
    ~TevFITSFileBuffer();
    TevFITSFileBuffer(const TevFITSFileBuffer&) = delete;
    TevFITSFileBuffer& operator=(const TevFITSFileBuffer&) = delete;

    // --- Storage and content (filler thread; not while a save is pending) ---

    // Frees the storage, then allocates StorageBytes(capacity). False (no storage) when capacity <= 0, memory
    // is short, or a save is pending (then nothing changes).
    bool Allocate(std::int32_t capacity);
    // The memory Allocate(capacity) takes: the capacity and the spare bytes around the aligned data area.
    static std::int64_t StorageBytes(std::int32_t capacity);
    // Releases the storage; capacity, offset and length 0. Call only while no save is pending.
    void Free();
    bool IsAllocated() const { return m_Storage != nullptr; }
    // Start of the 4096-aligned data area (null without storage).
    std::uint8_t* GetData() const { return m_Storage == nullptr ? nullptr : m_Storage + m_AlignOffset; }
    std::int32_t GetCapacity() const { return m_Capacity; }
    std::int32_t GetLength() const { return m_Length; }
    // False unless 0 <= n <= capacity.
    bool SetLength(std::int32_t n);
    std::int32_t GetFreeSpace() const { return m_Capacity - m_Length; }
    // False unless 0 <= n <= free space; else length += n.
    bool Advance(std::int32_t n);
    bool IsEmpty() const { return m_Length == 0; }
    // Length 0 and no file name.
    void Reset();
    // Empties the name, then copies text; false for null, empty or more than 99 characters.
    bool SetFileName(const char* text);
    // Empties the extension, then copies text; false for null, empty or more than 9 characters.
    bool SetFileExtension(const char* text);
    const char* GetFileName() const { return m_FileName; }
    const char* GetFileExtension() const { return m_FileExtension; }

    // --- Synchronous file operations (the caller's thread; not while a save is pending) ---

    // Reads a whole existing file into the data area; false when it is larger than the capacity or not all
    // of it could be read. On success length = file size.
    bool LoadFile(const char* path);
    // Creates or replaces the file with the content; true when all bytes were written.
    bool SaveFile(const char* path);
    // Reads count bytes from offset into the start of the data area (count 0: the whole file, so only at
    // offset 0). False for a negative offset or count, a file shorter than offset + count, or a count above
    // the capacity. On success length = count.
    bool LoadFileRange(const char* path, std::int64_t offset, std::int32_t count);
    // Creates or replaces the file with count bytes of the content from offset; false for a negative offset
    // or count or a range beyond the length.
    bool SaveFileRange(const char* path, std::int32_t offset, std::int32_t count);

    // --- Writer ---

    // (Re)creates the five events in their initial states; false (and no events) when one cannot be made or
    // a writer thread exists.
    bool CreateEvents();
    // Closes the events; does nothing while a writer thread exists.
    void CloseEvents();
    // Stops a writer that exists, creates the events and a writer thread at Highest priority, and waits
    // until it runs. False when events or thread cannot be created or the thread ends first.
    bool StartWriter();
    // Ends the writer thread (at most 5000 ms, see above). Nothing without a writer thread. A save requested
    // but not yet picked up is not written: flush (WaitIdle) first.
    void StopWriter();
    bool IsWriterRunning() const;
    // Hands the content to the writer for the file at path. False (nothing changed) while a save is
    // pending, without events, or for a null path or one longer than 399 characters.
    bool RequestSave(const char* path);
    bool IsSavePending() const;
    // Waits until the writer is idle: after RequestSave, until that file is written (or its failure
    // reported) and the request is cleared, so IsSavePending is false on return (while the writer runs).
    // No time-out while the disk answers; false once a stop has given up on the disk (GiveUpDisk) or at
    // once without events.
    bool WaitIdle();
    // As WaitIdle, but gives up after timeoutMs: true when the writer is idle (IsSavePending false), false on
    // the time-out or without events.
    bool WaitIdleFor(int timeoutMs);
    // RequestSave of folder + "/" + file name + "." + extension. False for a null or empty folder, an empty
    // file name or extension, a path over 399 characters, or a pending save.
    bool SaveTo(const char* folder);
    // The path of the last accepted save request.
    const char* GetSavePath() const;
    // The folder every later file is written into, by the file name of its save path (null: the folder of
    // the save path, opened per file). The folder must stay open while this buffer's writer may write. Not
    // while a save is pending; false without events.
    bool SetOutputFolder(const platform::OpenFolder* folder);
    // The temporary path the writer uses for the file at path: the same folder, "." + name + ".part".
    // False (out empty when size > 0) when path is null or empty or out has no room (size bytes).
    static bool MakePartPath(const char* path, char* out, std::size_t size);
    // Bytes of every file that all writer threads of this process have written completely (renamed to
    // its final name), and the count of requested files that could not be written. Never decrease.
    static std::int64_t GetBytesWritten();
    static std::int64_t GetFilesNotWritten();
    // "path: reason" of the first kMaxFailureReports files that could not be written, in the order they
    // failed (later failures are only counted). Any thread; a copy.
    static constexpr int kMaxFailureReports = 100;
    static std::vector<std::string> GetFileFailures();
    // After AbandonWrites(true) no writer begins another file (see above); false lets them write again.
    // Any thread.
    static void AbandonWrites(bool on);
    static bool WritesAbandoned();

    // A stop that cannot wait any longer for the disk: every file a writer or the file syncer still holds
    // (a disk call that has not returned, or a file not yet synced and named) is given up. Its frames count
    // as not written (DroppedFiles) and its report says "abandoned at the stop: a disk call was still stuck
    // (<call>)"; the thread, when its call returns, leaves the file unnamed and its temporary file removed.
    // The files given up are returned. From then on WaitIdle and the syncer's unlimited flush end at once,
    // and StopWriter waits kGivenUpStopWaitMs for a writer still in a write before it leaves the thread (and
    // its storage) behind. Any thread.
    struct StuckFile {
        std::string Path;
        std::string Stage;  // "creating", "writing", "cutting", "syncing", "renaming"
        std::int32_t Frames = 0;
    };
    static std::vector<StuckFile> GiveUpDisk();
    static constexpr std::int32_t kGivenUpStopWaitMs = 10;
    // Files not written, by reason ("No space left on device": 312), in the order the reasons first came.
    static std::vector<std::pair<std::string, std::int64_t>> GetFailureCounts();
    // The console reports of failed files: the first kFailuresShownInFull in full, then at most one line a
    // second with the count so far and the latest reason. Any thread.
    static constexpr int kFailuresShownInFull = 5;

    // --- Frame accounts (any thread) ---
    // Frames appended since the last hand-over or Reset: the open file's frames.
    std::int32_t GetFramesHeld() const { return m_FramesHeld.load(std::memory_order_relaxed); }
    // Frames and files handed to the writer whose files do not yet stand under their final name.
    std::int32_t GetFramesPending() const;
    std::int32_t GetFilesPending() const;
    // Frames of handed-over files that were not written (the write failed, or it was abandoned), plus frames
    // dropped with DropContent, since the last ResetAccounts.
    std::int64_t GetFramesNotWritten() const;
    // Handed-over files whose outcome is settled (written, failed or abandoned), since construction.
    std::int64_t GetFilesSettled() const;
    // Filler thread, not while a save is pending: counts the frames held as not written, then Reset.
    void DropContent();
    // Filler thread, while idle: the frames not written back to 0 (a new run).
    void ResetAccounts();

    // --- FITS cards (slot: 80 bytes already filled with spaces) ---

    // Keyword in columns 1-8 (cut to 8); with a value "= " in columns 9-10 and the value right-justified to
    // column 30 (up to 20 characters) or from column 11 (21 to 70, longer ones cut to 70); a comment, when
    // given and there is room, fills the last columns of the card after " /", cut to the room.
    static void WriteCard(char* slot, const char* keyword, const char* value, const char* comment);
    static void WriteCard(char* slot, const char* keyword, const Argument& value, const char* comment);
    // COMMENT / HISTORY card: the text from column 9, cut to 72 characters.
    static void WriteComment(char* slot, const char* text);
    static void WriteHistory(char* slot, const char* text);

    // --- FITS appends (filler thread); false with nothing changed when the bytes do not fit ---

    // The primary header block of the frame (first HDU of a file).
    bool AppendPrimaryHeader(const FrameImage& frame);
    // The IMAGE extension header block of the frame (every further HDU).
    bool AppendExtensionHeader(const FrameImage& frame);
    // The frame's pixels as BITPIX 16 big-endian values (minus 32768 when DATAMAX >= 32768), zero-padded to
    // whole blocks. Also false for a frame whose pixels are not 2 bytes each or exceed its pixel buffer.
    bool AppendPixelData(const FrameImage& frame);
    // Bytes AppendPixelData adds for the frame (size rounded up to whole blocks); -1 for a frame it refuses.
    static std::int64_t GetPaddedPixelBytes(const FrameImage& frame);
    // True when the frame's header carries BZERO/BSCALE and its pixels are stored minus 32768.
    static bool UsesZeroOffset(const FrameImage& frame) { return frame.GetDataMax() >= 32768; }

    // Appends one frame as a whole HDU, all or nothing: the primary HDU when the buffer is empty (the frame
    // then also names the file), an IMAGE extension otherwise. See frame_saver.h. With the standard keys
    // (SetStandardKeys) the HDU also carries the cards below, and its DATASUM is summed while the pixels are
    // encoded and its CHECKSUM filled once the header is final.
    bool AppendFrame(const FrameImage& frame);
    // Bytes AppendFrame needs for the frame now (its header, at most, and its padded pixels); -1 for a frame
    // it refuses.
    std::int64_t GetFrameBytes(const FrameImage& frame) const;
    // Bytes a file of framesPerFile such frames needs; -1 for a frame AppendFrame refuses.
    std::int64_t GetFileBytes(const FrameImage& frame, std::int32_t framesPerFile) const;

    // The standard keys, off by default (then every byte is as the templates above give it). On, every HDU
    // AppendFrame writes carries, before END: DATE-OBS (the UTC start of the frame, ISO-8601 with
    // milliseconds) and MJD-OBS from the frame's start time, or, when the frame has none
    // (FrameImage::GetStartTime 0), a COMMENT that says why they are left out; TIMESYS 'UTC'; CHECKSUM and
    // DATASUM by the FITS checksum convention (storage/fits_checksum.h). The primary header then takes two
    // blocks. Filler thread, not while a save is pending.
    void SetStandardKeys(bool on) { m_StandardKeys = on; }
    bool GetStandardKeys() const { return m_StandardKeys; }

    // The frame counts of one buffer's files, shared with the writer and the file syncer.
    struct FrameAccount {
        std::atomic<std::int32_t> m_FramesPending{0};
        std::atomic<std::int32_t> m_FilesPending{0};
        std::atomic<std::int64_t> m_FramesNotWritten{0};
        std::atomic<std::int64_t> m_FilesSettled{0};  // handed-over files whose outcome is known, ever
    };

  private:
    // Everything the writer thread touches. Heap-allocated, so that an abandoned writer thread keeps it.
    struct WriterState {
        WriterState();
        platform::Event m_RunningEvent;  // manual, clear: the thread runs
        platform::Event m_StopEvent;     // auto, clear: end the thread
        platform::Event m_SaveEvent;     // manual, clear: a save is pending
        platform::Event m_WritingEvent;  // manual, clear: the writer writes
        platform::Event m_IdleEvent;     // manual, set: the writer does not write
        char m_SavePath[kMaxPath + 1];
        char m_PartPath[kMaxPath + 8];                   // "." and ".part" added to the save path
        const platform::OpenFolder* m_Folder = nullptr;  // the output folder, or null
        const std::uint8_t* m_SaveData = nullptr;
        std::int32_t m_SaveLength = 0;
        std::int32_t m_SaveFrames = 0;
        std::shared_ptr<FrameAccount> m_Account;
        std::shared_ptr<DiskTicket> m_Ticket;  // the file being written, between pickup and settling
    };

    static int WriterMain(WriterState* state);
    // False, with the failure of the call that refused the file in error, when the file could not be written;
    // kept is then true when its complete data stays under the temporary name (only the rename failed).
    // handedOver: the file went to the FileSyncer, which reports its outcome.
    // abandoned: the stop gave the file up while a disk call did not return; it is neither named nor settled.
    static bool WriteFile(WriterState& state, platform::Status& error, bool& kept, bool& handedOver,
                          bool& abandoned);
    // Appends the header of the frame; with keys the standard keys too, CHECKSUM and DATASUM as
    // placeholders in the cards numbered *checksumCard and *checksumCard + 1 of the header.
    bool AppendHeader(const FrameImage& frame, bool primary, bool keys, std::int32_t* checksumCard);
    // AppendPixelData; sum (when not null) receives the data unit's checksum.
    bool AppendPixels(const FrameImage& frame, std::uint32_t* sum);

    std::uint8_t* m_Storage = nullptr;  // owned, capacity + 8192 bytes
    std::int32_t m_Capacity = 0;
    std::int32_t m_AlignOffset = 0;  // 1..4096
    std::int32_t m_Length = 0;
    std::atomic<std::int32_t> m_FramesHeld{0};
    std::shared_ptr<FrameAccount> m_Account = std::make_shared<FrameAccount>();
    WriterState* m_Writer = nullptr;  // owned: events and save path; leaked to an abandoned thread
    const platform::OpenFolder* m_OutputFolder = nullptr;
    platform::Thread m_WriterThread;
    char m_FileName[kMaxFileName + 1] = {};
    char m_FileExtension[kMaxFileExtension + 1] = {};
    bool m_StandardKeys = false;
};

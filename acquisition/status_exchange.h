#pragma once
// ThreadStatus: a snapshot of a data thread's latest frame and error counters.
// StatusExchange: hands the slots of a record array from ONE writer to up to 30 readers without locks.
//
// The one rule: one writer thread (BeginWrite/HasWriteSlot/GetWriteSlot/Publish, normally through a
// StatusWriteLock), and each reader index used by one reader thread (Acquire). Neither side ever waits.
//
// The exchange manages ReaderCount + 2 slots. The writer never gets a slot that a reader holds or that was
// published last, so a reader may read the record of the slot Acquire gave it until its next Acquire.
// When every slot is taken the writer gets none and writes nothing that time (never with one reader).
//
// Memory ordering: the writer fills its record, then publishes the slot number with a release; a reader
// takes the slot number with an acquire before it reads the record, so a published record is complete
// when the reader sees it. A reader lets go of its slot with a release that the writer's slot search
// acquires, so the reader's last reads come before the writer reuses that record. The slot stores and
// loads are sequentially consistent (which includes release and acquire): a reader's "let go" store and
// its following load of the published slot must not be reordered, or a reader could take a stale slot
// that the writer believes free.
#include <atomic>
#include <cstdint>

#include "acquisition/error_counters.h"
#include "platform/thread_annotations.h"

// The frame values plus the seven error counters (the ErrorCounters base). A status published before the
// thread's first completed frame (because a counter changed) carries the image's "none" frame values: grab
// and frame index, CCD and frame number -1, size 0; HasFrame tells.
struct ThreadStatus : ErrorCounters {
    ThreadStatus();  // m_Time = now, everything else 0

    std::int32_t m_Width = 0;
    std::int32_t m_Height = 0;
    std::int32_t m_DataMin = 0;
    std::int32_t m_DataMax = 0;
    std::int32_t m_CcdNumber = 0;
    std::int64_t m_FrameNumber = 0;
    std::int32_t m_FrameIndex = 0;
    std::int32_t m_GrabIndex = 0;
    std::int32_t m_SaveIndex = 0;
    std::uint64_t m_Time = 0;  // UTC file time
    std::int32_t m_TimeBias = 0;
    std::int64_t m_PixelClockCount = 0;
    std::int64_t m_DataClockCount = 0;
    std::int32_t m_PixelClockHz = 0;
    // Frames refused as already received (AcquisitionThread::m_RepeatedFrames); not one of the seven.
    std::int64_t m_RepeatedFrames = 0;
    // Frames estimated lost in samples the card took at its stop but never handed on
    // (AcquisitionThread::m_FramesLostAtStop); not one of the seven, never part of CameraFrames.
    std::int64_t m_FramesLostAtStop = 0;

    // True when the frame values are those of a completed frame (a grab index was set).
    bool HasFrame() const { return m_GrabIndex >= 0; }
    // Frames the camera sent that the grabber did not complete: FrameIndex - GrabIndex.
    std::int32_t GetDroppedByGrabber() const { return m_FrameIndex - m_GrabIndex; }
    // Completed frames that were not saved: GrabIndex - SaveIndex.
    std::int32_t GetDroppedBySaver() const { return m_GrabIndex - m_SaveIndex; }
    std::int32_t GetLostFrames() const { return GetDroppedByGrabber() + GetDroppedBySaver(); }
};

// For clang's thread-safety check the exchange is the writer's capability: a write (BeginWrite to Publish,
// normally a StatusWriteLock) holds it, and the write slot is looked at only inside one.
class CAPABILITY("status write") StatusExchange {
  public:
    static constexpr std::int32_t kMaxReaders = 30;

    StatusExchange() { Initialise(1); }
    StatusExchange(const StatusExchange&) = delete;
    StatusExchange& operator=(const StatusExchange&) = delete;

    // Clamps readerCount to 1..30 and empties every slot. Call before any reader or writer runs.
    void Initialise(std::int32_t readerCount);

    // Writer: takes a free slot unless it holds one already; none when every slot is taken.
    void BeginWrite() ACQUIRE();
    bool HasWriteSlot() const REQUIRES(this) { return m_WriteSlot != 0; }
    // Writer: 0-based index of the slot it holds (-1 when none).
    std::int32_t GetWriteSlot() const REQUIRES(this) { return m_WriteSlot - 1; }
    // Writer: publishes the slot it holds (if any) and hands it to every reader that holds none.
    void Publish() RELEASE();

    // Reader `readerIndex`: lets go of its slot and takes the one last published. Returns its 0-based slot
    // index, or -1 when nothing was published yet or the index is not a reader's.
    std::int32_t Acquire(std::int32_t readerIndex);

    std::int32_t GetReaderCount() const { return m_ReaderCount; }

  private:
    // Slot numbers are 1-based; 0 means none.
    std::int32_t m_ReaderCount = 1;                        // set by Initialise only
    std::int32_t m_WriteSlot = 0;                          // the writer's own
    std::atomic<std::int32_t> m_PublishedSlot{0};          // written by the writer, read by readers
    std::atomic<std::int32_t> m_ReaderSlots[kMaxReaders];  // meeting point: compare-exchange from both sides
};

// Scoped write: BeginWrite on construction, Publish on destruction.
class SCOPED_CAPABILITY StatusWriteLock {
  public:
    explicit StatusWriteLock(StatusExchange& exchange) ACQUIRE(exchange) : m_Exchange(exchange) {
        m_Exchange.BeginWrite();
    }
    ~StatusWriteLock() RELEASE() { m_Exchange.Publish(); }
    StatusWriteLock(const StatusWriteLock&) = delete;
    StatusWriteLock& operator=(const StatusWriteLock&) = delete;

  private:
    StatusExchange& m_Exchange;
};

/*
 * Fills and hands out the per-data-thread status snapshots. The worker copies the frame image's
 * values and the error counters into a write slot of the StatusExchange, and each reader takes the
 * newest published slot by its reader index. The writer remembers what it last published, so
 * PublishIfCountersChanged can skip the copy when no counter or repeat count moved.
 */
#include "acquisition/acquisition_thread.h"

AcquisitionThread::AcquisitionThread() { m_StatusExchange.Initialise(kStatusReaders); }

void AcquisitionThread::PublishStatus() {
    StatusWriteLock lock(m_StatusExchange);
    // With no free slot this publish is skipped and the published counters stay as they were, so
    // the next PublishIfCountersChanged sees the change again and retries.
    if (!m_StatusExchange.HasWriteSlot()) return;
    ThreadStatus& status = m_Status[m_StatusExchange.GetWriteSlot()];
    const FrameImage& image = m_Image;
    status.m_Width = image.GetWidth();
    status.m_Height = image.GetHeight();
    status.m_DataMin = image.GetDataMin();
    status.m_DataMax = image.GetDataMax();
    status.m_CcdNumber = image.GetCcdNumber();
    status.m_FrameNumber = image.GetFrameNumber();
    status.m_FrameIndex = image.GetFrameIndex();
    status.m_GrabIndex = image.GetGrabIndex();
    status.m_SaveIndex = image.GetSaveIndex();
    status.m_Time = image.GetTime();
    status.m_TimeBias = image.GetTimeBias();
    status.m_PixelClockCount = image.GetPixelClockCount();
    status.m_DataClockCount = image.GetDataClockCount();
    status.m_PixelClockHz = image.GetPixelClockHz();
    // Copies this object's ErrorCounters base, the seven counters, into the status's ErrorCounters
    // part.
    static_cast<ErrorCounters&>(status) = *this;
    status.m_RepeatedFrames = m_RepeatedFrames;
    status.m_FramesLostAtStop = m_FramesLostAtStop;
    // Recorded only once a slot was written, as the reference for PublishIfCountersChanged's
    // compare.
    m_PublishedCounters = *this;
    m_PublishedRepeats = m_RepeatedFrames;
}

void AcquisitionThread::PublishIfCountersChanged() {
    if (m_PublishedCounters != static_cast<const ErrorCounters&>(*this) ||
        m_PublishedRepeats != m_RepeatedFrames)
        PublishStatus();
}

const ThreadStatus* AcquisitionThread::GetLatestStatus(std::int32_t reader) {
    const std::int32_t slot = m_StatusExchange.Acquire(reader);
    // Acquire's slot is used only when it lies in 0..kStatusSlots-1; any other value gives null.
    if (slot < 0 || slot >= kStatusSlots) return nullptr;
    return &m_Status[slot];
}

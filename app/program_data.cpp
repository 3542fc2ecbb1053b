#include "app/program_data.h"

#include <new>

#include "acquisition/status_exchange.h"
#include "acquisition/stream_decoder.h"
#include "cards/acquisition_card.h"
#include "platform/thread.h"

namespace {
// The savers' wait permit: a worker waits for a busy file writer only while that cannot cost camera data.
bool DiskWaitPermit(void* context, std::int32_t cardIndex) {
    return static_cast<const FrameGrabber*>(context)->MayWaitForDisk(cardIndex);
}

// Savers an abandoned card thread may still call, kept for the rest of the process.
void KeepForAbandonedThreads(FrameSaver* savers) { platform::keep_for_process(savers); }
}  // namespace

SavingFrameGrabber::SavingFrameGrabber() : SavingFrameGrabber(CountCards()) {}

SavingFrameGrabber::SavingFrameGrabber(std::int32_t cardCount) {
    m_SaverCardCount = cardCount > 0 ? cardCount : 0;
    if (m_SaverCardCount > 0) {
        m_Savers = new (std::nothrow) FrameSaver[kThreadsPerCard * m_SaverCardCount];
        if (m_Savers == nullptr) m_SaverCardCount = 0;
        for (std::int32_t i = 0; i < kThreadsPerCard * m_SaverCardCount; ++i)
            m_Savers[i].SetDiskWaitPermit(&DiskWaitPermit, static_cast<FrameGrabber*>(this));
    }
}

SavingFrameGrabber::~SavingFrameGrabber() {
    // The cards go first: a card that still runs ends its worker threads only when it is destroyed, and
    // those threads call the savers until then. Each saver then writes what it still holds.
    Close();
    if (HasAbandonedThreads() && m_FrameTaps)
        platform::keep_for_process(std::shared_ptr<const void>(m_FrameTaps));
    if (HasAbandonedThreads())
        KeepForAbandonedThreads(m_Savers);
    else
        delete[] m_Savers;
    m_Savers = nullptr;
}

FrameSaver* SavingFrameGrabber::GetSaver(std::int32_t c, std::int32_t t) {
    if (m_Savers == nullptr || c < 0 || c >= m_SaverCardCount || t < 0 || t >= kThreadsPerCard)
        return nullptr;
    return &m_Savers[c * kThreadsPerCard + t];
}

SavingFrameGrabber::Backlog SavingFrameGrabber::GetBacklog(std::int32_t c) {
    Backlog backlog;
    if (m_Savers == nullptr || c < 0 || c >= m_SaverCardCount) return backlog;
    for (std::int32_t t = 0; t < kThreadsPerCard; ++t) {
        const FrameSaver& saver = m_Savers[c * kThreadsPerCard + t];
        backlog.Frames += saver.GetFramesToWrite();
        backlog.Files += saver.GetFilesToWrite();
        backlog.FilesSettled += saver.GetFilesSettled();
    }
    const AcquisitionCard* card = GetCard(c);
    const std::int64_t buffers = card != nullptr ? card->GetBuffersToScan() : 0;
    if (buffers > 0) {
        const std::int64_t samples = buffers * card->GetNumberOfSamples(0);
        for (std::int32_t t = 0; t < GetThreadsPerCard(); ++t) {
            // Samples per frame from the latest frame: its data clock over the camera frames before it.
            const ThreadStatus* status = GetThreadStatus(c, t);
            if (status == nullptr || !status->HasFrame() || status->m_FrameIndex <= 0 ||
                status->m_DataClockCount <= 0)
                continue;
            backlog.FramesToDecode += samples * status->m_FrameIndex / status->m_DataClockCount;
        }
    }
    return backlog;
}

std::int64_t SavingFrameGrabber::GetFramesNotWritten(std::int32_t c, std::int32_t t) const {
    if (m_Savers == nullptr || c < 0 || c >= m_SaverCardCount || t < 0 || t >= kThreadsPerCard) return 0;
    return m_Savers[c * kThreadsPerCard + t].GetFramesNotWritten();
}

void SavingFrameGrabber::SetFrameTaps(std::shared_ptr<FrameTaps> taps) {
    m_FrameTaps = std::move(taps);
    m_FrameTapsInUse.store(m_FrameTaps.get(), std::memory_order_release);
}

std::int32_t FrameEventHandler(void* context, std::int32_t event, std::int32_t c, std::int32_t t,
                               FrameImage* frame) {
    if (context == nullptr) return 0;
    SavingFrameGrabber* grabber = static_cast<SavingFrameGrabber*>(context);
    FrameSaver* saver = grabber->GetSaver(c, t);
    if (saver == nullptr) return 0;
    switch (event) {
        case FrameEventStart:
            return saver->Start() ? 1 : 0;
        case FrameEventFrame: {
            if (frame == nullptr) return 0;
            // DATE-OBS: when the card took the frame's first sample, from the card's sample clock.
            frame->SetStartTime(grabber->GetSampleTime(c, frame->GetDataClockCount()));
            const bool saved = saver->SaveFrame(*frame);
            if (FrameTaps* taps = grabber->GetFrameTaps()) taps->Offer(c, t, *frame);
            return saved ? 1 : 0;
        }
        case FrameEventStop:
            saver->Stop();
            return 1;
        default:
            return 1;
    }
}

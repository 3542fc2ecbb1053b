#include "app/program_data.h"

#include <new>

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

SavingFrameGrabber::Backlog SavingFrameGrabber::GetBacklog(std::int32_t c) const {
    Backlog backlog;
    if (m_Savers == nullptr || c < 0 || c >= m_SaverCardCount) return backlog;
    for (std::int32_t t = 0; t < kThreadsPerCard; ++t) {
        const FrameSaver& saver = m_Savers[c * kThreadsPerCard + t];
        backlog.Frames += saver.GetFramesToWrite();
        backlog.Files += saver.GetFilesToWrite();
    }
    return backlog;
}

std::int64_t SavingFrameGrabber::GetFramesNotWritten(std::int32_t c, std::int32_t t) const {
    if (m_Savers == nullptr || c < 0 || c >= m_SaverCardCount || t < 0 || t >= kThreadsPerCard) return 0;
    return m_Savers[c * kThreadsPerCard + t].GetFramesNotWritten();
}

std::int32_t FrameEventHandler(void* context, std::int32_t event, std::int32_t c, std::int32_t t,
                               FrameImage* frame) {
    if (context == nullptr) return 0;
    FrameSaver* saver = static_cast<SavingFrameGrabber*>(context)->GetSaver(c, t);
    if (saver == nullptr) return 0;
    switch (event) {
        case FrameEventStart:
            return saver->Start() ? 1 : 0;
        case FrameEventFrame:
            return (frame != nullptr && saver->SaveFrame(*frame)) ? 1 : 0;
        case FrameEventStop:
            saver->Stop();
            return 1;
        default:
            return 1;
    }
}

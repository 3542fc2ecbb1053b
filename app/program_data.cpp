#include "app/program_data.h"

#include <new>

#include "cards/acquisition_card.h"

namespace {
constexpr std::int32_t kThreadsPerSaverCard = 2;
}

SavingFrameGrabber::SavingFrameGrabber() {
    m_SaverCardCount = CountCards();
    if (m_SaverCardCount > 0) {
        m_Savers = new (std::nothrow) FrameSaver[kThreadsPerSaverCard * m_SaverCardCount];
        if (m_Savers == nullptr) m_SaverCardCount = 0;
    }
}

SavingFrameGrabber::~SavingFrameGrabber() {
    // The cards go first: a card that still runs ends its worker threads only when it is destroyed, and
    // those threads call the savers until then. Each saver then writes what it still holds.
    Close();
    delete[] m_Savers;
    m_Savers = nullptr;
}

FrameSaver* SavingFrameGrabber::GetSaver(std::int32_t c, std::int32_t t) {
    if (m_Savers == nullptr || c < 0 || c >= m_SaverCardCount || t < 0 || t >= kThreadsPerSaverCard)
        return nullptr;
    return &m_Savers[c * kThreadsPerSaverCard + t];
}

std::int32_t FrameEventHandler(void* context, std::int32_t event, std::int32_t c, std::int32_t t,
                               FrameImage* frame) {
    if (context == nullptr) return 0;
    FrameSaver* saver = static_cast<SavingFrameGrabber*>(context)->GetSaver(c, t);
    if (saver == nullptr) return 0;
    switch (event) {
        case 0:
            return saver->Start() ? 1 : 0;
        case 1:
            return (frame != nullptr && saver->SaveFrame(*frame)) ? 1 : 0;
        case 3:
            saver->Stop();
            return 1;
        default:
            return 1;
    }
}

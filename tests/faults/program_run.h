#pragma once
// One run of the main program's sequence over simulated cards, with small frames (many per buffer), for
// the fault tests of a whole acquisition.
#include <string>

#include "tests/faults/fault_fixture.h"

namespace zfg_faults {

// Frame geometry of these runs: small frames, many per buffer.
constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr std::int32_t kFrameBufferBytes = kWidth * kHeight * 2;
constexpr std::int32_t kFramesPerFile = 20;
constexpr std::int32_t kFileBufferBytes = kFramesPerFile * (2880 + 5760);

// The main program's sequence over simulated cards: configure the simulator, then construct (which counts
// the cards), open, register the handler and configure the savers; Close at the end.
struct ProgramRun {
    ProgramRun(const std::string& settings, const std::string& root,
               FrameCallback callback = FrameEventHandler)
        : m_Configured(sim::configure(settings.c_str())), m_Root(root) {
        EXPECT_TRUE(m_Configured);
        m_Cards = CountCards();
        m_Ok = m_Data.Open(m_Cards, kThreadsPerCard, kFrameBufferBytes) &&
               m_Data.SetFrameCallback(callback, &m_Data) &&
               ConfigureSavers(m_Data, m_Cards, kFileBufferBytes, kFramesPerFile, root);
    }
    ~ProgramRun() {
        m_Data.Close();
        for (int c = 0; c < m_Cards; ++c) EXPECT_FALSE(sim::is_registered(c));
    }
    bool m_Configured;  // before m_Data: its construction counts the configured cards
    std::string m_Root;
    int m_Cards = 0;
    bool m_Ok = false;
    SavingFrameGrabber m_Data;
};

}  // namespace zfg_faults

// Frames flowing from simulated cards through the grabber to the client callback: every value of every
// frame checked against the simulated camera, runs that count again from 0, a client that throws.
#include "tests/acquisition/grabber_fixture.h"

namespace {

using zfg_test::Client;
using zfg_test::FrameGrabberSim;
using zfg_test::kThreads;

struct FlowCase {
    const char* m_Name;
    int m_Cards;
    const char* m_Settings;
};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.m_Name; }

class FrameFlow : public FrameGrabberSim, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FrameFlow, EveryFrameArrivesCheckedAndRunsCountFromZero) {
    const FlowCase& p = GetParam();
    Configure(std::string("rate=0 pattern=ramp ") + p.m_Settings + " cards=" + std::to_string(p.m_Cards));
    OpenWithClient(p.m_Cards);
    EXPECT_EQ(m_Grabber.GetThreadStatus(0, 0), nullptr);  // nothing published yet

    RunFor(p.m_Cards, 300);
    EXPECT_EQ(sim::call_count("DO_WriteLine"), 2 * p.m_Cards);  // one pulse of line 3 per card
    ExpectCleanRun(p.m_Cards, 1);
    for (int c = 0; c < p.m_Cards; ++c)
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(m_Client.m_Logs[c][t].m_FirstIndex, 0);

    // The second run resumes the camera streams wherever they are; indices and clocks count from 0 again.
    m_Client.m_FirstRun = false;
    RunFor(p.m_Cards, 300);
    ExpectCleanRun(p.m_Cards, 2);
    m_Grabber.Close();
    for (int c = 0; c < p.m_Cards; ++c) EXPECT_FALSE(sim::is_registered(c));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, FrameFlow,
    ::testing::Values(FlowCase{"one_card", 1, "width=16 height=8 gap=5 headers=3 frame=16300 ccd=3"},
                      FlowCase{"two_cards", 2, "width=9 height=4 gap=2 headers=4 frame=100 ccd=7"}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.m_Name; });

TEST_F(FrameGrabberSim, ThrowingClientCountsEveryFrameAsProcessingError) {
    Configure("cards=1 rate=0 pattern=ramp width=8 height=4 gap=3");
    OpenWithClient(1);
    m_Client.m_Throw = true;
    RunFor(1, 50);
    for (int t = 0; t < kThreads; ++t) {
        const AcquisitionThread* a = m_Grabber.GetAcquisitionThread(0, t);
        EXPECT_GE(a->m_GrabCount, 50);
        EXPECT_EQ(a->m_FrameProcessingErrors, a->m_GrabCount);
        const ThreadStatus* s = m_Grabber.GetThreadStatus(0, t);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->m_FrameProcessingErrors, s->m_GrabIndex + 1);
        EXPECT_EQ(m_Client.m_Logs[0][t].m_Error, "");
    }
}

}  // namespace

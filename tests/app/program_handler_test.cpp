// The frame event handler: which saver each (card, thread) address reaches, what each event does to it,
// and every refusal, over savers made for two simulated cards and for none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/frame_image.h"
#include "acquisition/stream_decoder.h"
#include "app/program_data.h"
#include "sim/sim_control.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr int kCards = 2;
constexpr int kSavers = 2 * kCards;
constexpr std::int32_t kWidth = 16;
constexpr std::int32_t kHeight = 8;
constexpr std::int32_t kFramesPerFile = 4;
// One file of kFramesPerFile frames: a header block and one block of pixels each.
constexpr std::int32_t kFileBytes = kFramesPerFile * 2 * 2880;

// What a handler call can change on a saver.
struct SaverState {
    bool m_Started;
    std::int32_t m_SaveIndex, m_FileIndex, m_BufferIndex, m_Length0, m_Length1;
    bool m_Pending0, m_Pending1;
    bool operator==(const SaverState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SaverState& s) {
    return out << "{started " << s.m_Started << ", save " << s.m_SaveIndex << ", file " << s.m_FileIndex
               << ", buffer " << s.m_BufferIndex << ", lengths " << s.m_Length0 << "/" << s.m_Length1
               << ", pending " << s.m_Pending0 << "/" << s.m_Pending1 << "}";
}

class ProgramHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim::configure("cards=2"));
        m_Data = std::make_unique<SavingFrameGrabber>();
        ASSERT_EQ(m_Data->GetSaverCardCount(), kCards);
        for (int c = 0; c < kCards; ++c)
            for (int t = 0; t < 2; ++t) {
                FrameSaver* saver = m_Data->GetSaver(c, t);
                ASSERT_NE(saver, nullptr);
                ASSERT_EQ(saver, &m_Data->GetSavers()[c * 2 + t]);
                ASSERT_TRUE(saver->AllocateBuffers(kFileBytes));
                ASSERT_TRUE(saver->StartWriters());
                ASSERT_TRUE(saver->SetFramesPerFile(kFramesPerFile));
                ASSERT_TRUE(saver->SetRootFolder(m_Folder.c_str()));
                ASSERT_TRUE(saver->SetSequenceName("Run"));
                ASSERT_TRUE(saver->SetFileExtension("fits"));
            }
        ASSERT_TRUE(m_Frame.AllocatePixels(kWidth * kHeight * 2));
        ASSERT_TRUE(m_Frame.SetSize(kWidth, kHeight, 2));
        for (std::int32_t i = 0; i < kWidth * kHeight; ++i)
            m_Frame.GetPixels()[i] = static_cast<std::uint16_t>(i);
        m_Frame.SetDataMin(0);
        m_Frame.SetDataMax(kWidth * kHeight - 1);
        m_Frame.SetCcdNumber(3);
        SetFrame(0);
    }

    void TearDown() override {
        m_Data.reset();
        sim::configure("cards=0");
    }

    // The frame as the decoder would hand over frame index k (no frame lost).
    void SetFrame(std::int32_t k) {
        m_Frame.SetFrameNumber(100 + k);
        m_Frame.SetFrameIndex(k);
        m_Frame.SetGrabIndex(k);
    }

    SaverState State(int i) const {
        const FrameSaver& s = m_Data->GetSavers()[i];
        return {s.IsStarted(),
                s.GetSaveIndex(),
                s.GetFileIndex(),
                s.GetBufferIndex(),
                s.GetBuffer(0).GetLength(),
                s.GetBuffer(1).GetLength(),
                s.GetBuffer(0).IsSavePending(),
                s.GetBuffer(1).IsSavePending()};
    }

    std::int32_t Handle(std::int32_t event, std::int32_t c, std::int32_t t, bool withFrame = true) {
        return FrameEventHandler(m_Data.get(), event, c, t, withFrame ? &m_Frame : nullptr);
    }

    // Names of the files in the root folder, sorted.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_Folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string FileName(std::int32_t c, std::int32_t t) {
        return "Run_" + std::to_string(c) + "_" + std::to_string(t) + "_03_000000000.fits";
    }

    zfg_test::TempFolder m_TempFolder;  // first, so that it goes after everything that writes into it
    std::string m_Folder = m_TempFolder.Path();
    std::unique_ptr<SavingFrameGrabber> m_Data;
    FrameImage m_Frame;
};

// An address either reaches exactly the saver c * 2 + t or none at all (the result is then 0).
struct Address {
    const char* m_Name;
    bool m_Context;
    std::int32_t m_Card, m_Thread;
    int m_Saver;  // -1: refused
};

const Address kAddresses[] = {
    {"null context", false, 0, 0, -1},
    {"card 0 thread 0", true, 0, 0, 0},
    {"card 0 thread 1", true, 0, 1, 1},
    {"card 1 thread 0", true, 1, 0, 2},
    {"card 1 thread 1", true, 1, 1, 3},
    {"card beyond the savers", true, 2, 0, -1},
    {"thread 2 (would be saver 2 by position)", true, 0, 2, -1},
    {"thread 2 of the last card", true, 1, 2, -1},
    {"negative card", true, -1, 0, -1},
    {"negative thread (would be saver 1 by position)", true, 1, -1, -1},
    {"huge card", true, INT32_MAX, 0, -1},
};

// Each event through each address: Start starts only the addressed saver, Frame saves only into it, Idle
// changes nothing, Stop stops only it; a refused address touches no saver at all.
TEST_F(ProgramHandler, EveryAddressReachesOnlyItsSaver) {
    for (const Address& a : kAddresses) {
        SCOPED_TRACE(a.m_Name);
        void* context = a.m_Context ? m_Data.get() : nullptr;
        const std::int32_t ok = a.m_Saver >= 0 ? 1 : 0;
        auto call = [&](std::int32_t event) {
            return FrameEventHandler(context, event, a.m_Card, a.m_Thread, &m_Frame);
        };
        m_Frame.SetCardIndex(a.m_Card);
        m_Frame.SetThreadIndex(a.m_Thread);
        SaverState before[kSavers];
        auto expectOnlyAddressed = [&](const char* step, auto&& addressedCheck) {
            SCOPED_TRACE(step);
            for (int i = 0; i < kSavers; ++i) {
                if (i == a.m_Saver)
                    addressedCheck(State(i));
                else
                    EXPECT_EQ(State(i), before[i]) << "saver " << i;
            }
        };

        // The Start event with every saver stopped.
        for (int i = 0; i < kSavers; ++i) before[i] = State(i);
        EXPECT_EQ(call(FrameEventStart), ok);
        expectOnlyAddressed("start", [](const SaverState& s) {
            EXPECT_TRUE(s.m_Started);
            EXPECT_EQ(s.m_SaveIndex, 0);
        });

        // The Frame and Idle events with every saver started.
        for (int i = 0; i < kSavers; ++i) ASSERT_TRUE(m_Data->GetSavers()[i].Start());
        SetFrame(0);
        m_Frame.SetSaveIndex(0);
        for (int i = 0; i < kSavers; ++i) before[i] = State(i);
        EXPECT_EQ(call(FrameEventFrame), ok);
        expectOnlyAddressed("frame", [](const SaverState& s) {
            EXPECT_EQ(s.m_SaveIndex, 1);
            EXPECT_EQ(s.m_FileIndex, 0);
        });
        for (int i = 0; i < kSavers; ++i) before[i] = State(i);
        EXPECT_EQ(call(FrameEventIdle), ok);
        expectOnlyAddressed("idle", [&](const SaverState& s) { EXPECT_EQ(s, before[a.m_Saver]); });

        // The Stop event stops only the addressed saver, writing the file of its frame.
        EXPECT_EQ(call(FrameEventStop), ok);
        expectOnlyAddressed("stop", [](const SaverState& s) { EXPECT_FALSE(s.m_Started); });
        for (int i = 0; i < kSavers; ++i) m_Data->GetSavers()[i].Stop();
        const std::vector<std::string> expected =
            a.m_Saver < 0 ? std::vector<std::string>{}
                          : std::vector<std::string>{FileName(a.m_Card, a.m_Thread)};
        EXPECT_EQ(Files(), expected);
        ASSERT_EQ(std::system(("rm -rf '" + m_Folder + "' && mkdir -p '" + m_Folder + "'").c_str()), 0);
    }
}

// Events other than Start, Frame and Stop return 1 and leave the saver and the frame as they are, whether the
// saver is started (in the middle of a file, with a frame that would change the file) or stopped.
TEST_F(ProgramHandler, OtherEventsTouchNothing) {
    const std::int32_t events[] = {FrameEventIdle, 4, -1, 1000, INT32_MIN};
    ASSERT_EQ(Handle(FrameEventStart, 0, 0), 1);
    for (std::int32_t k = 0; k < 3; ++k) {
        SetFrame(k);
        ASSERT_EQ(Handle(FrameEventFrame, 0, 0), 1);
    }
    // The next frame would start file 1 and hand file 0 to the writer.
    SetFrame(kFramesPerFile);
    m_Frame.SetSaveIndex(77);
    m_Frame.SetSequenceName(nullptr);
    m_Frame.SetFramesPerFile(0);
    for (std::int32_t event : events) {
        SCOPED_TRACE(testing::Message() << "event " << event);
        const SaverState started = State(0), stopped = State(1);
        ASSERT_TRUE(started.m_Started);
        ASSERT_FALSE(stopped.m_Started);
        EXPECT_EQ(Handle(event, 0, 0), 1);
        EXPECT_EQ(Handle(event, 0, 1), 1);
        EXPECT_EQ(Handle(event, 0, 0, false), 1);
        EXPECT_EQ(State(0), started);
        EXPECT_EQ(State(1), stopped);
        EXPECT_EQ(m_Frame.GetSaveIndex(), 77);
        EXPECT_EQ(m_Frame.GetSequenceName(), nullptr);
        EXPECT_EQ(m_Frame.GetFramesPerFile(), 0);
    }
    EXPECT_TRUE(Files().empty());
    // Event 3 then writes the three frames as file 0.
    EXPECT_EQ(Handle(FrameEventStop, 0, 0), 1);
    EXPECT_EQ(Files(), std::vector<std::string>{FileName(0, 0)});
    EXPECT_EQ(State(0).m_SaveIndex, 3);
}

// Frame events the saver refuses come back as 0 and change nothing.
TEST_F(ProgramHandler, RefusedFramesReturnZero) {
    struct Case {
        const char* m_Name;
        bool m_Start;
        bool m_WithFrame;
    };
    const Case cases[] = {
        {"saver stopped", false, true},
        {"no frame image", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.m_Name);
        if (k.m_Start) {
            ASSERT_EQ(Handle(FrameEventStart, 1, 1), 1);
        }
        const SaverState before = State(3);
        SetFrame(0);
        EXPECT_EQ(Handle(FrameEventFrame, 1, 1, k.m_WithFrame), 0);
        EXPECT_EQ(State(3), before);
        EXPECT_EQ(Handle(FrameEventStop, 1, 1), 1);
    }
}

// A saver whose Start fails makes the Start event return 0 and stays stopped, so its frames are refused too.
TEST_F(ProgramHandler, FailedStartReturnsZero) {
    struct Case {
        const char* m_Name;
        const char* m_Command;  // run on the root folder after configuration
    };
    const Case cases[] = {
        {"root folder removed", "rm -rf '%s'"},
        {"root folder replaced by a file", "rm -rf '%s' && touch '%s'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.m_Name);
        std::string command = k.m_Command;
        for (std::size_t at; (at = command.find("%s")) != std::string::npos;)
            command.replace(at, 2, m_Folder);
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(Handle(FrameEventStart, 1, 0), 0);
        EXPECT_FALSE(State(2).m_Started);
        SetFrame(0);
        EXPECT_EQ(Handle(FrameEventFrame, 1, 0), 0);
        EXPECT_EQ(Handle(FrameEventStop, 1, 0), 1);
        // The folder back: the same saver starts again.
        ASSERT_EQ(std::system(("rm -rf '" + m_Folder + "' && mkdir -p '" + m_Folder + "'").c_str()), 0);
        EXPECT_EQ(Handle(FrameEventStart, 1, 0), 1);
        EXPECT_EQ(Handle(FrameEventStop, 1, 0), 1);
    }
}

// The savers follow the cards counted at construction, not the cards the grabber opens, and exist before
// Open and after Close.
TEST_F(ProgramHandler, SaversFollowTheCardCountNotOpen) {
    ASSERT_TRUE(m_Data->Open(1, 1, kWidth * kHeight * 2));
    m_Data->Close();
    EXPECT_EQ(m_Data->GetSaverCardCount(), kCards);
    EXPECT_EQ(m_Data->GetSaver(1, 1), &m_Data->GetSavers()[3]);
    EXPECT_EQ(Handle(FrameEventStart, 1, 1), 1);
    EXPECT_EQ(Handle(FrameEventStop, 1, 1), 1);
}

// Without a card there are no savers: every call is refused, whatever the event and address.
TEST(ProgramHandlerNoCard, RefusesEverything) {
    ASSERT_TRUE(sim::configure("cards=0"));
    {
        SavingFrameGrabber data;
        EXPECT_EQ(data.GetSaverCardCount(), 0);
        EXPECT_EQ(data.GetSavers(), nullptr);
        FrameImage frame;
        for (std::int32_t event : {0, 1, 2, 3})
            for (std::int32_t c : {0, -1, 1})
                for (std::int32_t t : {0, 1}) {
                    EXPECT_EQ(data.GetSaver(c, t), nullptr);
                    EXPECT_EQ(FrameEventHandler(&data, event, c, t, &frame), 0)
                        << "event " << event << " card " << c << " thread " << t;
                }
    }
    sim::configure("cards=0");
}

}  // namespace

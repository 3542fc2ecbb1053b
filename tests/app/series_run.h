#pragma once
// A whole acquisition in-process: simulated cards -> SavingFrameGrabber -> savers -> FITS files, then the
// files checked by real readers (tests/support/fits_check.py: fitsverify and astropy).
//
// The simulator runs at rate=0, so the camera waits for the program. The callback wraps FrameEventHandler
// and, before a frame that starts a new file, waits until neither of that saver's buffers has a save
// pending: the writers then never lag a whole file behind, no frame is refused, and the expected files are
// exact. The callback also checks that frame indices arrive without gaps and that the saver takes every
// frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "acquisition/stream_decoder.h"
#include "app/program_data.h"
#include "platform/clock.h"
#include "sim/sim_control.h"
#include "storage/fits_file_buffer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace zfg_series {

constexpr int kCards = 2;
constexpr int kThreads = 2;
constexpr std::int32_t kWidth = 64;
constexpr std::int32_t kHeight = 32;
constexpr int kFirstFrame = 16300;  // the 14-bit frame counter wraps during the run
constexpr int kCcdBase = 5;         // card c, thread t: CCD number 5 + 2c + t
constexpr std::int32_t kPixelClockHz = 25000000;
constexpr const char* kSequence = "Series";
constexpr const char* kExtension = "fits";
constexpr std::chrono::seconds kRunLimit{60};  // a hung run fails the test instead of hanging

struct SeriesCase {
    const char* m_Name;
    int m_MinFrames;  // frames each data thread must pass before the run stops
    std::int32_t m_FramesPerFile;
    std::int32_t m_MaxFrameCount;
    // Sync words between frames. The card's 64 sample buffers fill long before the frames are saved, and
    // the run goes on until every full buffer is decoded: a longer gap holds fewer frames per buffer and so
    // bounds the frames (and files) of a run.
    int m_Gap;
    // End by destroying the program data while acquisition still runs, instead of Stop and Close.
    bool m_DestroyWhileRunning = false;
};

// What the callback saw of one data thread.
struct ThreadRecord {
    std::atomic<int> m_Frames{0};  // frames handed to the saver and accepted
    int m_Starts = 0, m_StartFailures = 0, m_Stops = 0, m_Refused = 0;
    std::int32_t m_NextIndex = 0;
    std::string m_Error;  // first fault seen
};

struct PacedHandler {
    SavingFrameGrabber* m_Data = nullptr;
    ThreadRecord m_Records[kCards][kThreads];
    std::atomic<bool> m_BadCall{false};

    static std::int32_t OnEvent(void* context, std::int32_t event, std::int32_t c, std::int32_t t,
                                FrameImage* frame) {
        auto* self = static_cast<PacedHandler*>(context);
        if (c < 0 || c >= kCards || t < 0 || t >= kThreads || frame == nullptr) {
            self->m_BadCall = true;
            return FrameEventHandler(self->m_Data, event, c, t, frame);
        }
        ThreadRecord& r = self->m_Records[c][t];
        if (event != FrameEventFrame) {
            const std::int32_t result = FrameEventHandler(self->m_Data, event, c, t, frame);
            if (event == FrameEventStart) (result == 1 ? r.m_Starts : r.m_StartFailures)++;
            if (event == FrameEventStop) ++r.m_Stops;
            return result;
        }
        const std::int32_t k = frame->GetFrameIndex();
        if (k != r.m_NextIndex && r.m_Error.empty())
            r.m_Error =
                "frame index " + std::to_string(k) + " where " + std::to_string(r.m_NextIndex) + " was due";
        r.m_NextIndex = k + 1;
        const FrameSaver* saver = self->m_Data->GetSaver(c, t);
        if (k >= 0 && k / saver->GetFramesPerFile() != saver->GetFileIndex()) {
            const bool idle = zfg_test::WaitUntil(
                [&] { return !saver->GetBuffer(0).IsSavePending() && !saver->GetBuffer(1).IsSavePending(); },
                kRunLimit);
            if (!idle && r.m_Error.empty()) r.m_Error = "writers still busy at frame " + std::to_string(k);
        }
        const std::int32_t result = FrameEventHandler(self->m_Data, event, c, t, frame);
        if (result == 1)
            r.m_Frames.fetch_add(1, std::memory_order_release);
        else
            ++r.m_Refused;
        return result;
    }
};

class SeriesRun : public ::testing::TestWithParam<SeriesCase> {
  protected:
    void TearDown() override {
        m_Data.reset();
        sim::configure("cards=0");
    }

    // Configures the savers as the main program does, runs until every data thread has passed
    // MinFrames frames, stops, closes, and has fits_check.py check every file.
    void RunAndCheck(const SeriesCase& k) {
        const std::string settings = "cards=2 rate=0 width=" + std::to_string(kWidth) +
                                     " height=" + std::to_string(kHeight) +
                                     " pattern=ramp frame=" + std::to_string(kFirstFrame) +
                                     " ccd=" + std::to_string(kCcdBase) + " gap=" + std::to_string(k.m_Gap);
        ASSERT_TRUE(sim::configure(settings.c_str()));
        const zfg_test::TempFolder temp(k.m_Name);
        const std::string& folder = temp.Path();

        m_Data = std::make_unique<SavingFrameGrabber>();
        ASSERT_EQ(m_Data->GetSaverCardCount(), kCards);
        ASSERT_TRUE(m_Data->Open(kCards, kThreads, kWidth * kHeight * 2));
        m_Handler.m_Data = m_Data.get();
        ASSERT_TRUE(m_Data->SetFrameCallback(&PacedHandler::OnEvent, &m_Handler));
        m_Data->SetPixelClockHz(kPixelClockHz);
        // Exactly FramesPerFile frames per file: one header block and the padded pixels each.
        const std::int32_t fileBytes =
            k.m_FramesPerFile * (TevFITSFileBuffer::kBlockBytes +
                                 (kWidth * kHeight * 2 + TevFITSFileBuffer::kBlockBytes - 1) /
                                     TevFITSFileBuffer::kBlockBytes * TevFITSFileBuffer::kBlockBytes);
        for (int c = 0; c < kCards; ++c)
            for (int t = 0; t < kThreads; ++t) {
                FrameSaver* saver = m_Data->GetSaver(c, t);
                ASSERT_NE(saver, nullptr);
                ASSERT_TRUE(saver->AllocateBuffers(fileBytes));
                ASSERT_TRUE(saver->StartWriters());
                ASSERT_TRUE(saver->SetFramesPerFile(k.m_FramesPerFile));
                ASSERT_TRUE(saver->SetMaxFrameCount(k.m_MaxFrameCount));
                ASSERT_TRUE(saver->SetRootFolder(folder.c_str()));
                ASSERT_TRUE(saver->SetSequenceName(kSequence));
                ASSERT_TRUE(saver->SetFileExtension(kExtension));
            }

        ASSERT_TRUE(m_Data->Start());
        auto enough = [&] {
            for (auto& card : m_Handler.m_Records)
                for (auto& r : card)
                    if (r.m_Frames.load(std::memory_order_acquire) < k.m_MinFrames) return false;
            return true;
        };
        zfg_test::WaitUntil(enough, kRunLimit, std::chrono::milliseconds(2));
        if (k.m_DestroyWhileRunning) {
            m_Data.reset();
        } else {
            EXPECT_TRUE(m_Data->Stop());
            m_Data->Close();
        }
        ASSERT_TRUE(enough()) << "frames did not arrive in time";

        EXPECT_FALSE(m_Handler.m_BadCall);
        std::string threads;
        for (int c = 0; c < kCards; ++c) {
            EXPECT_EQ(sim::overrun_count(c), 0);
            EXPECT_EQ(sim::protocol_violations(c), 0);
            for (int t = 0; t < kThreads; ++t) {
                SCOPED_TRACE(testing::Message() << "card " << c << " thread " << t);
                const ThreadRecord& r = m_Handler.m_Records[c][t];
                EXPECT_EQ(r.m_Starts, 1);
                EXPECT_EQ(r.m_StartFailures, 0);
                // Destruction may end the card threads without a Stop phase: the savers then write their
                // last files as they are destroyed.
                if (k.m_DestroyWhileRunning)
                    EXPECT_LE(r.m_Stops, 1);
                else
                    EXPECT_EQ(r.m_Stops, 1);
                EXPECT_EQ(r.m_Refused, 0);
                EXPECT_EQ(r.m_Error, "");
                if (m_Data) {
                    EXPECT_FALSE(m_Data->GetSaver(c, t)->IsStarted());
                }
                threads += std::string(threads.empty() ? "" : ", ") + "{\"card\": " + std::to_string(c) +
                           ", \"thread\": " + std::to_string(t) +
                           ", \"frames\": " + std::to_string(r.m_Frames.load()) + "}";
            }
        }
        if (HasFailure()) return;

        const std::string json = folder + ".json";
        std::ofstream(json) << "{\"folder\": \"" << folder << "\", \"sequence\": \"" << kSequence
                            << "\", \"extension\": \"" << kExtension
                            << "\", \"frames_per_file\": " << k.m_FramesPerFile
                            << ", \"max_frame_count\": " << k.m_MaxFrameCount << ", \"width\": " << kWidth
                            << ", \"height\": " << kHeight << ", \"first_frame\": " << kFirstFrame
                            << ", \"ccd\": " << kCcdBase << ", \"pixel_clock_hz\": " << kPixelClockHz
                            << ", \"threads\": [" << threads << "]}\n";
        const std::string command = "/usr/bin/python3 '" + std::string(ZFG_SOURCE_DIR) +
                                    "/tests/support/fits_check.py' series '" + json + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::unique_ptr<SavingFrameGrabber> m_Data;
    PacedHandler m_Handler;
};

inline void PrintTo(const SeriesCase& k, std::ostream* out) { *out << k.m_Name; }

inline std::string CaseName(const ::testing::TestParamInfo<SeriesCase>& info) { return info.param.m_Name; }

}  // namespace zfg_series

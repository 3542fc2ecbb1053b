#pragma once
// Helpers of the fault tests: the whole acquisition (SavingFrameGrabber with its savers) over simulated
// cards in this process, a watchdog that turns a hang into a failure, thread counting and FITS checks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/program_data.h"
#include "cards/acquisition_card.h"
#include "platform/clock.h"
#include "sim/sim_control.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace zfg_faults {

constexpr int kThreadsPerCard = 2;

// Threads of this process now.
inline int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Runs body on another thread; a body that does not end within seconds (times the scale) fails the test
// and ends the process (a hung acquisition cannot be cleaned up), so no case ever hangs the suite.
inline void WithinSeconds(int seconds, const std::string& what, const std::function<void()>& body) {
    seconds *= zfg_test::TimeoutScale();
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << what << ": no end within " << seconds << " s";
        std::fprintf(stderr, "%s: hung\n", what.c_str());
        std::_Exit(1);
    }
    done.get();
}

// A fresh folder under the build tree, private to this process (ctest runs several at once) and removed
// when the process ends.
inline std::string FreshFolder(const std::string& name) {
    static std::vector<std::unique_ptr<zfg_test::TempFolder>> folders;
    folders.push_back(std::make_unique<zfg_test::TempFolder>(name));
    return folders.back()->Path();
}

// Configures every saver as the main program does. False at the first refusal.
inline bool ConfigureSavers(SavingFrameGrabber& data, int cards, std::int32_t fileBufferBytes,
                            std::int32_t framesPerFile, const std::string& root) {
    for (int c = 0; c < cards; ++c) {
        for (int t = 0; t < kThreadsPerCard; ++t) {
            FrameSaver* s = data.GetSaver(c, t);
            if (s == nullptr || !s->AllocateBuffers(fileBufferBytes) || !s->StartWriters() ||
                !s->SetFramesPerFile(framesPerFile) || !s->SetMaxFrameCount(0) ||
                !s->SetRootFolder(root.c_str()) || !s->SetSequenceName("Image") ||
                !s->SetFileExtension("fits"))
                return false;
        }
    }
    return true;
}

// Latest status of every data thread (zeros for a thread that has none).
inline std::vector<ThreadStatus> Statuses(SavingFrameGrabber& data, int cards) {
    std::vector<ThreadStatus> all;
    for (int c = 0; c < cards; ++c)
        for (int t = 0; t < kThreadsPerCard; ++t) {
            const ThreadStatus* s = data.GetThreadStatus(c, t);
            all.push_back(s != nullptr ? *s : ThreadStatus());
        }
    return all;
}

// Waits (bounded) until every data thread has published at least frames frames; false at the limit.
inline bool WaitForFrames(SavingFrameGrabber& data, int cards, int frames, int limitMs) {
    auto all = [&] {
        for (int c = 0; c < cards; ++c)
            for (int t = 0; t < kThreadsPerCard; ++t) {
                const ThreadStatus* s = data.GetThreadStatus(c, t);
                if (s == nullptr || s->m_GrabIndex + 1 < frames) return false;
            }
        return true;
    };
    return zfg_test::WaitUntil(all, std::chrono::milliseconds(limitMs), std::chrono::milliseconds(5));
}

// One HDU of a written file, as the real FITS readers see it.
struct Hdu {
    std::string file;
    std::int64_t frameIndex = -1, grabIndex = -1, saveIndex = -1;
};

// Checks every file in folder with fitsverify and astropy (tests/support/fits_check.py) and returns their
// HDUs, or records a failure. Files under temporary names are listed in partFiles.
inline std::vector<Hdu> CheckSeries(const std::string& folder, int* partFiles = nullptr) {
    const std::string command = "/usr/bin/python3 '" + std::string(ZFG_SOURCE_DIR) +
                                "/tests/support/fits_check.py' folder '" + folder + "' 2>&1";
    std::vector<Hdu> hdus;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run fits_check.py";
        return hdus;
    }
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << out;
    std::istringstream lines(out);
    std::string word;
    int parts = 0;
    while (lines >> word) {
        if (word == "HDU") {
            Hdu h;
            lines >> h.file >> h.frameIndex >> h.grabIndex >> h.saveIndex;
            hdus.push_back(h);
        } else if (word == "PART") {
            lines >> word;
            ++parts;
        }
    }
    if (partFiles != nullptr) *partFiles = parts;
    return hdus;
}

}  // namespace zfg_faults

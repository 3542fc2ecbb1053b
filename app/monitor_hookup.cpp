/*
 * Connects the monitor to the recording: it checks and prints the monitor settings, then starts
 * the monitor with a status source that runs on the monitor's thread. The source reads each card's
 * thread status through the monitor's reader slot, the backlogs, the savers' counters, the stop
 * phase and the free disk space, sampled at most once a second. After a successful start the
 * grabber gets the monitor's frame taps; StopMonitor only forwards to the monitor.
 */
#include "app/monitor_hookup.h"

#include <memory>

#include "acquisition/acquisition_thread.h"
#include "app/parameters.h"
#include "app/program_data.h"
#include "app/status_screen.h"
#include "app/stopping.h"
#include "base/messages.h"
#include "monitor/http_server.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "storage/fits_file_buffer.h"

namespace {

// The monitor's value count must equal the status line count; the build fails otherwise.
static_assert(kStatusLineCount == kMonitorValueCount);

// The status source of the monitor's thread. The disk is sampled once a second, as the screen does.
struct StatusSource {
    SavingFrameGrabber* m_Grabber = nullptr;
    std::string m_RootFolder;
    DiskSpaceMonitor m_Disk;
    // Zero makes the first Fill sample the disk at once.
    std::uint64_t m_NextDiskSampleNs = 0;

    void Fill(MonitorSnapshot& snapshot) {
        for (std::int32_t c = 0; c < snapshot.m_CardCount; ++c) {
            for (std::int32_t t = 0; t < snapshot.m_ThreadsPerCard; ++t) {
                const ThreadStatus* status =
                    m_Grabber->GetThreadStatus(c, t, AcquisitionThread::kStatusReaderMonitor);
                GetStatusValues(status, snapshot.At(c, t).m_Values, m_Grabber->GetFramesNotWritten(c, t));
            }
            const SavingFrameGrabber::Backlog backlog = m_Grabber->GetBacklog(c);
            snapshot.m_Backlogs[static_cast<std::size_t>(c)] = {backlog.Frames, backlog.Files};
        }
        snapshot.m_State = GetStopPhase();
        // With the 1 s step, a Fill at 2.3 s sets the next sample to 3.3 s; Fills before then skip
        // Sample and read m_Disk without a new sample.
        if (const std::uint64_t now = platform::monotonic_ns(); now >= m_NextDiskSampleNs) {
            m_NextDiskSampleNs = now + 1'000'000'000ULL;
            m_Disk.Sample(now, TevFITSFileBuffer::GetBytesWritten(),
                          platform::free_disk_bytes(m_RootFolder.c_str()));
        }
        snapshot.m_FreeDiskBytes = m_Disk.GetFreeBytes();
        snapshot.m_WriteRate = m_Disk.GetWriteRate();
        snapshot.m_SecondsLeft = m_Disk.GetSecondsLeft();
        snapshot.m_FilesNotWritten = TevFITSFileBuffer::GetFilesNotWritten();
    }
};

}  // namespace

bool CheckMonitorSettings(const ParameterList& list, MonitorSettings& settings, std::string& problem) {
    if (!ReadMonitorSettings(list, settings.m_Port, settings.m_Address, problem)) return false;
    if (!settings.IsEnabled()) return true;
    bool loopback = false;
    // A failing ReadMonitorAddress is reported as a missing monitor in a build without the HTTP
    // server, otherwise as a bad address.
    if (!ReadMonitorAddress(settings.m_Address, loopback)) {
        if (!HttpServer::IsBuiltIn()) {
            problem = std::string("Setting ") + kMonitorPortName +
                      " refused: this build of the program has no monitor (Boost.Beast, libboost-dev, was "
                      "missing when it was built)";
        } else {
            problem = std::string("Setting ") + kMonitorAddressName + "=" + settings.m_Address +
                      " refused: not a numeric IPv4 or IPv6 address (127.0.0.1, 0.0.0.0, ::1)";
        }
        return false;
    }
    return true;
}

void PrintMonitorSettings(const MonitorSettings& settings) {
    if (!settings.IsEnabled()) return;
    ConsoleOutput()("MonitorPort      = %d\n", settings.m_Port);
    ConsoleOutput()("MonitorAddress   = %s\n", settings.m_Address.c_str());
    bool loopback = false;
    // The warning needs a readable address that is not loopback; an unreadable one prints no
    // warning.
    if (ReadMonitorAddress(settings.m_Address, loopback) && !loopback)
        ConsoleOutput()(
            "Warning: the monitor listens on %s, not on the loopback address: anyone who can reach %s port "
            "%d "
            "sees the page\n",
            settings.m_Address.c_str(), settings.m_Address.c_str(), settings.m_Port);
}

void StartMonitor(const MonitorSettings& settings, SavingFrameGrabber& grabber, const std::string& rootFolder,
                  Monitor& monitor) {
    if (!settings.IsEnabled()) return;
    // Shared, because the callback copy held by the monitor keeps the source alive after this
    // function returns.
    auto source = std::make_shared<StatusSource>();
    source->m_Grabber = &grabber;
    source->m_RootFolder = rootFolder;
    std::string problem;
    if (!monitor.Start(
            settings, grabber.GetCardCount(), grabber.GetThreadsPerCard(), kStatusNames,
            [source](MonitorSnapshot& snapshot) { source->Fill(snapshot); }, problem)) {
        ConsoleOutput()("The monitor could not start: %s; the recording goes on without it\n",
                        problem.c_str());
        return;
    }
    // Taps are handed over only after a successful start, so a failed start gives the grabber
    // none.
    grabber.SetFrameTaps(monitor.GetFrameTaps());
    const bool v6 = settings.m_Address.find(':') != std::string::npos;
    ConsoleOutput()("Monitor page     = http://%s%s%s:%u/\n", v6 ? "[" : "", settings.m_Address.c_str(),
                    v6 ? "]" : "", static_cast<unsigned>(monitor.GetPort()));
}

void StopMonitor(Monitor& monitor) { monitor.Stop(); }

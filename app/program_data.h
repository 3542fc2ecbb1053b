#pragma once
// The program's acquisition in one object: the frame grabber plus one frame saver per card and data thread,
// and the frame event handler that routes every decoder event to the saver of its card and thread.
//
// Threads: construction and configuration of the savers run on the main thread while no acquisition runs;
// destruction runs on the main thread and also ends an acquisition that still runs. FrameEventHandler runs on
// the worker thread of the data thread concerned and touches only that data thread's saver.
#include <atomic>
#include <cstdint>
#include <memory>

#include "acquisition/frame_grabber.h"
#include "monitor/frame_tap.h"
#include "storage/frame_saver.h"

class FrameImage;

class SavingFrameGrabber : public FrameGrabber {
  public:
    // Data threads per card: the program opens the grabber with this many, and a saver is made for each.
    static constexpr std::int32_t kThreadsPerCard = 2;

    // Makes kThreadsPerCard savers for each of cardCount cards (none for 0), the count the grabber is opened
    // with; the default counts the cards itself.
    explicit SavingFrameGrabber(std::int32_t cardCount);
    SavingFrameGrabber();
    // Closes the grabber first (ending every card's worker threads, also while acquisition still runs),
    // then destroys the savers (each writes the file it still holds, stops its writers, frees its buffers).
    ~SavingFrameGrabber();
    SavingFrameGrabber(const SavingFrameGrabber&) = delete;
    SavingFrameGrabber& operator=(const SavingFrameGrabber&) = delete;

    // The saver of card c and data thread t, or null outside the savers.
    FrameSaver* GetSaver(std::int32_t c, std::int32_t t);
    std::int32_t GetSaverCardCount() const { return m_SaverCardCount; }
    // The saver array: saver c * kThreadsPerCard + t belongs to card c, data thread t; null without savers.
    FrameSaver* GetSavers() { return m_Savers; }

    // What card c's savers still have to write (frames and files accepted and not yet under their final
    // names), for the progress of a stop. Any thread; zeros outside the savers.
    // FilesSettled: files whose outcome is known, ever (its growth is the drain rate). FramesToDecode: the
    // frames of both data threads in the buffers the card has filled and not yet handed back, estimated
    // from the samples per frame seen so far.
    struct Backlog {
        std::int64_t Frames = 0;
        std::int64_t Files = 0;
        std::int64_t FilesSettled = 0;
        std::int64_t FramesToDecode = 0;
    };
    Backlog GetBacklog(std::int32_t c);
    // Frames of card c, data thread t that took a save index but are in no file (FrameSaver::
    // GetFramesNotWritten); 0 outside the savers. Any thread.
    std::int64_t GetFramesNotWritten(std::int32_t c, std::int32_t t) const;

    // The monitor's frame taps: every completed frame is offered to the tap of its card and data thread
    // (FrameTaps::Offer: one atomic load unless the monitor asked for a copy). Main thread, before Start;
    // null: none. The taps are kept as long as a worker may run (for the process after an abandoned thread).
    void SetFrameTaps(std::shared_ptr<FrameTaps> taps);
    FrameTaps* GetFrameTaps() const { return m_FrameTapsInUse.load(std::memory_order_acquire); }

  private:
    std::shared_ptr<FrameTaps> m_FrameTaps;
    std::atomic<FrameTaps*> m_FrameTapsInUse{nullptr};
    FrameSaver* m_Savers = nullptr;
    std::int32_t m_SaverCardCount = 0;
};

// The program's frame callback: context is the SavingFrameGrabber. FrameEventStart starts the saver,
// FrameEventFrame saves the frame, FrameEventStop stops the saver, any other event does nothing. Returns 0
// for a null context, a card or thread index outside the savers, or a saver that refused; else 1.
std::int32_t FrameEventHandler(void* context, std::int32_t event, std::int32_t c, std::int32_t t,
                               FrameImage* frame);

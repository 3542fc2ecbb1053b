#pragma once
// FileSyncer: makes finished files durable in batches, and only then gives them their final names.
//
// A file writer hands over a file it has written completely under its temporary name and still holds open
// (Submit). About once a second (kSyncIntervalMs), sooner when kMaxBatchFiles files wait or when someone
// flushes, the syncer's thread takes every waiting file and:
//   1. makes their data and sizes durable with one flush of their file system (platform::sync_file_system);
//      where the system refuses that (Windows), each file is synced on its own (File::sync);
//   2. renames each synced file to its final name (a file whose sync failed is removed instead);
//   3. syncs each folder once, so that the new names are durable too.
// A final name therefore always stands for complete data, and one device flush serves a whole batch instead
// of one per file. The promise: a power cut loses at most the files finished in the last
// kSyncIntervalMs plus the time a batch takes; they are left as ".part" files or vanish, never a partial
// file under a final name.
//
// Each file's outcome goes to its Finish function on the syncer's thread: ok, or the system's error code and
// whether its complete data stays under the temporary name (only the rename failed).
//
// Threads: Submit, Flush and Pending from any thread. The syncer's thread starts at the first Submit and
// lives for the rest of the process, like the instance itself. The folder of a submitted file must stay
// open until Flush has returned for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {
class File;
class OpenFolder;
}  // namespace platform

// One file in the hands of a disk thread (a file writer, then the syncer), from the moment its write begins
// until its outcome is settled. A stop that gives up waiting for the disk (DiskTickets::GiveUpAll) takes
// every open ticket: exactly one side settles the file's frames. The disk thread claims the ticket before
// the call that gives the file its final name (Claim) and finishes it once settled (Finish); when either
// fails, the stop has taken the file, and the disk thread neither names it nor settles it.
struct DiskTicket {
    static constexpr int kPending = 0;    // the disk thread works on it
    static constexpr int kClaimed = 1;    // the disk thread is naming and settling it
    static constexpr int kDone = 2;       // settled by the disk thread
    static constexpr int kAbandoned = 3;  // taken and settled by the stop

    std::string Path;                           // the file's final path
    std::int32_t Frames = 0;                    // frames the file holds
    std::atomic<const char*> Stage{"writing"};  // the disk call under way, a static text
    std::atomic<int> State{kPending};
    std::shared_ptr<void> Owner;  // what the stop's settle function needs (the file's frame account)

    bool Claim() {
        int expected = kPending;
        return State.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
    }
    bool Finish() {
        int expected = kClaimed;
        return State.compare_exchange_strong(expected, kDone, std::memory_order_acq_rel);
    }
    bool IsAbandoned() const { return State.load(std::memory_order_acquire) == kAbandoned; }
};

// The open tickets of the process. Threads: any; the registry's lock is never held across a disk call.
class DiskTickets {
  public:
    // Registers a ticket for path (null when out of memory: the file is then not given up at a stop).
    static std::shared_ptr<DiskTicket> Open(const char* path, std::int32_t frames, const char* stage,
                                            std::shared_ptr<void> owner);
    // Removes the ticket from the registry (after it is settled, by either side).
    static void Close(const std::shared_ptr<DiskTicket>& ticket);
    // What a stop gave up: the file, the call it was in, its frames.
    struct GivenUp {
        std::string Path;
        std::string Stage;
        std::int32_t Frames = 0;
    };
    // Takes every open ticket that is not done; settle is called once for each, under the registry's lock
    // (it must not block), and the list of them is returned. Sets GivenUp for the process.
    static std::vector<GivenUp> GiveUpAll(const std::function<void(DiskTicket&)>& settle);
    // True once a stop has given up on the disk; cleared by ClearGivenUp (the next stop's abandon).
    static bool IsGivenUp();
    static void ClearGivenUp();
    // Tickets open now.
    static std::size_t OpenCount();
};

class FileSyncer {
  public:
    static constexpr int kSyncIntervalMs = 1000;
    static constexpr int kMaxBatchFiles = 64;

    struct Item;
    // Called once per submitted file, on the syncer's thread, after its batch. result: ok when the file is
    // flushed and stands under its name, else the failure of the call that refused it (its sync, close or
    // rename); kept: the complete file stays under its temporary name (only the rename failed).
    using Finish = void (*)(Item& item, const platform::Status& result, bool kept);

    struct Item {
        std::unique_ptr<platform::File> File;  // open, written completely
        const platform::OpenFolder* Folder = nullptr;
        std::string PartName;  // the temporary entry in Folder
        std::string Name;      // the final entry in Folder
        Finish Done = nullptr;
        std::shared_ptr<void> Context;  // kept alive until Done has run
        // The file's ticket (may be null): Done runs only when the syncer could claim and finish it.
        std::shared_ptr<DiskTicket> Ticket;
    };

    // The process's syncer (never destroyed).
    static FileSyncer& Instance();

    // Queues the file for the next batch and takes the item. False (the item stays with the caller, who then
    // syncs and renames the file itself) when the syncer's thread cannot be started.
    bool Submit(std::unique_ptr<Item>& item);
    // Runs a batch now for everything submitted before the call and waits until it is done, at most
    // timeoutMs (platform::kInfinite: no limit; also then the wait ends once a stop has given up on the
    // disk, DiskTickets::IsGivenUp). True when everything submitted before the call is done.
    bool Flush(int timeoutMs);
    // Files submitted and not yet done.
    std::int64_t Pending() const;

    struct State;  // the queue and the thread, private to file_syncer.cpp

  private:
    FileSyncer();
    State* m_State;  // kept for the process, with the thread that uses it
};

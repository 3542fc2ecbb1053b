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
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class File;
class OpenFolder;
}  // namespace platform

class FileSyncer {
  public:
    static constexpr int kSyncIntervalMs = 1000;
    static constexpr int kMaxBatchFiles = 64;

    struct Item;
    // Called once per submitted file, on the syncer's thread, after its batch. error: 0 when ok.
    using Finish = void (*)(Item& item, bool ok, int error, bool kept);

    struct Item {
        std::unique_ptr<platform::File> File;  // open, written completely
        const platform::OpenFolder* Folder = nullptr;
        std::string PartName;  // the temporary entry in Folder
        std::string Name;      // the final entry in Folder
        Finish Done = nullptr;
        std::shared_ptr<void> Context;  // kept alive until Done has run
    };

    // The process's syncer (never destroyed).
    static FileSyncer& Instance();

    // Queues the file for the next batch and takes the item. False (the item stays with the caller, who then
    // syncs and renames the file itself) when the syncer's thread cannot be started.
    bool Submit(std::unique_ptr<Item>& item);
    // Runs a batch now for everything submitted before the call and waits until it is done, at most
    // timeoutMs (platform::kInfinite: no limit). True when everything submitted before the call is done.
    bool Flush(int timeoutMs);
    // Files submitted and not yet done.
    std::int64_t Pending() const;

    struct State;  // the queue and the thread, private to file_syncer.cpp

  private:
    FileSyncer();
    State* m_State;  // kept for the process, with the thread that uses it
};

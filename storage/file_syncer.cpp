// FileSyncer: the batch of finished files, its thread, and the sync-then-rename of each batch.
#include "storage/file_syncer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "output/messages.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/thread.h"

struct FileSyncer::State {
    std::mutex Mutex;
    std::condition_variable Done;  // a batch ended
    std::vector<std::unique_ptr<Item>> Queue;
    std::int64_t Submitted = 0;  // files ever submitted
    std::int64_t Finished = 0;   // files ever done
    std::int64_t FlushTarget = 0;
    bool Started = false;
    bool StartFailed = false;
    platform::Event Wake{platform::ResetMode::Auto, false};
    platform::Thread Thread;
};

namespace {

void RunBatch(std::vector<std::unique_ptr<FileSyncer::Item>>& batch) {
    struct Outcome {
        bool Ok = false;
        int Error = 0;
        bool Kept = false;
    };
    std::vector<Outcome> outcomes(batch.size());
    std::vector<const platform::OpenFolder*> folders;
    for (const auto& item : batch)
        if (std::find(folders.begin(), folders.end(), item->Folder) == folders.end())
            folders.push_back(item->Folder);

    // 1. Data and sizes: one flush per file system, else each file on its own.
    for (const platform::OpenFolder* folder : folders) {
        const bool all = platform::sync_file_system(*folder);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (batch[i]->Folder != folder) continue;
            outcomes[i].Ok = all || batch[i]->File->sync();
            if (!outcomes[i].Ok) outcomes[i].Error = platform::last_file_error();
        }
    }
    // 2. Names: only complete files get their final name; nothing partial stays behind.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        FileSyncer::Item& item = *batch[i];
        Outcome& outcome = outcomes[i];
        const bool closed = item.File->close();
        if (outcome.Ok && !closed) {
            outcome.Ok = false;
            outcome.Error = platform::last_file_error();
        }
        if (!outcome.Ok) {
            platform::remove_in(*item.Folder, item.PartName.c_str());
            continue;
        }
        bool renamed = false;
        if (!platform::rename_in(*item.Folder, item.PartName.c_str(), item.Name.c_str(), &renamed,
                                 platform::FolderSync::Later)) {
            outcome.Ok = false;
            outcome.Error = platform::last_file_error();
            outcome.Kept = !renamed;
        }
    }
    // 3. The folders' entries, once per batch.
    for (const platform::OpenFolder* folder : folders) {
        if (!platform::sync_folder(*folder)) {
            char reason[256];
            platform::describe_file_error(platform::last_file_error(), reason, sizeof reason);
            ConsoleOutput()(
                "The folder %s could not be synced: %s; its newest file names may not survive a "
                "power cut\n",
                folder->path().c_str(), reason);
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (batch[i]->Done != nullptr)
            batch[i]->Done(*batch[i], outcomes[i].Ok, outcomes[i].Error, outcomes[i].Kept);
}

int SyncerMain(FileSyncer::State* state) {
    for (;;) {
        state->Wake.wait(FileSyncer::kSyncIntervalMs);
        std::vector<std::unique_ptr<FileSyncer::Item>> batch;
        {
            std::lock_guard<std::mutex> lock(state->Mutex);
            batch.swap(state->Queue);
        }
        if (!batch.empty()) RunBatch(batch);
        {
            std::lock_guard<std::mutex> lock(state->Mutex);
            state->Finished += static_cast<std::int64_t>(batch.size());
        }
        batch.clear();
        state->Done.notify_all();
    }
}

}  // namespace

FileSyncer::FileSyncer() : m_State(new State) {}

FileSyncer& FileSyncer::Instance() {
    // Never destroyed: writer threads and the syncer's thread may use it until the process ends.
    static FileSyncer* const instance = new FileSyncer;
    return *instance;
}

bool FileSyncer::Submit(std::unique_ptr<Item>& item) {
    State& state = *m_State;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(state.Mutex);
        if (!state.Started && !state.StartFailed) {
            State* s = m_State;
            if (state.Thread.create([s] { return SyncerMain(s); }, platform::Priority::Highest,
                                    "zfg-syncer")) {
                state.Thread.resume();
                state.Started = true;
            } else {
                state.StartFailed = true;
            }
        }
        if (!state.Started) return false;
        state.Queue.push_back(std::move(item));
        ++state.Submitted;
        wake = static_cast<int>(state.Queue.size()) >= kMaxBatchFiles || state.FlushTarget > state.Finished;
    }
    if (wake) state.Wake.set();
    return true;
}

bool FileSyncer::Flush(int timeoutMs) {
    State& state = *m_State;
    std::unique_lock<std::mutex> lock(state.Mutex);
    const std::int64_t target = state.Submitted;
    if (state.Finished >= target) return true;
    state.FlushTarget = std::max(state.FlushTarget, target);
    state.Wake.set();
    const auto done = [&] { return state.Finished >= target; };
    if (timeoutMs == platform::kInfinite) {
        state.Done.wait(lock, done);
        return true;
    }
    return state.Done.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

std::int64_t FileSyncer::Pending() const {
    std::lock_guard<std::mutex> lock(m_State->Mutex);
    return m_State->Submitted - m_State->Finished;
}

// FileSyncer: the batch of finished files, its thread, and the sync-then-rename of each batch.
#include "storage/file_syncer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "base/messages.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/mutex.h"
#include "platform/thread.h"

struct FileSyncer::State {
    platform::Mutex m_Mutex;
    platform::CondVar m_Done;  // a batch ended
    std::vector<std::unique_ptr<Item>> m_Queue GUARDED_BY(m_Mutex);
    std::int64_t m_Submitted GUARDED_BY(m_Mutex) = 0;  // files ever submitted
    std::int64_t m_Finished GUARDED_BY(m_Mutex) = 0;   // files ever done
    std::int64_t m_FlushTarget GUARDED_BY(m_Mutex) = 0;
    bool m_Started GUARDED_BY(m_Mutex) = false;
    bool m_StartFailed GUARDED_BY(m_Mutex) = false;
    platform::Event m_Wake{platform::ResetMode::Auto, false};
    platform::Thread m_Thread GUARDED_BY(m_Mutex);
};

namespace {

struct TicketRegistry {
    platform::Mutex m_Mutex;
    std::vector<std::shared_ptr<DiskTicket>> m_Open GUARDED_BY(m_Mutex);
    std::atomic<bool> m_GivenUp{false};
};

TicketRegistry& Registry() {
    // Never destroyed: abandoned disk threads may close their tickets until the process ends.
    static auto* const registry = new TicketRegistry;
    return *registry;
}

// Settles an item the syncer could claim. One the stop took while its rename was under way counts as
// abandoned: it does not keep its name (nor its temporary one), so that the files match the counts.
void Settle(FileSyncer::Item& item, const platform::Status& result, bool kept) {
    if (item.Ticket != nullptr && !item.Ticket->Finish()) {
        if (result.ok() || kept)
            platform::remove_in(*item.Folder, result.ok() ? item.Name.c_str() : item.PartName.c_str());
        return;
    }
    if (item.Done != nullptr) item.Done(item, result, kept);
}

void SetStage(FileSyncer::Item& item, const char* stage) {
    if (item.Ticket != nullptr) item.Ticket->Stage.store(stage, std::memory_order_relaxed);
}

// Files the stop gave up while they waited for their batch: counted there; their temporary files go.
void DropAbandoned(std::vector<std::unique_ptr<FileSyncer::Item>>& batch) {
    std::erase_if(batch, [](const std::unique_ptr<FileSyncer::Item>& item) {
        if (item->Ticket == nullptr || !item->Ticket->IsAbandoned()) return false;
        item->File->close();
        platform::remove_in(*item->Folder, item->PartName.c_str());
        DiskTickets::Close(item->Ticket);
        return true;
    });
}

void RunBatch(std::vector<std::unique_ptr<FileSyncer::Item>>& batch) {
    struct Outcome {
        platform::Status Result;  // ok until a call refuses the file
        bool Kept = false;
    };
    std::vector<Outcome> outcomes(batch.size());
    std::vector<const platform::OpenFolder*> folders;
    for (const auto& item : batch)
        if (std::find(folders.begin(), folders.end(), item->Folder) == folders.end())
            folders.push_back(item->Folder);

    // 1. Data and sizes: one flush per file system, else each file on its own.
    for (const auto& item : batch) SetStage(*item, "syncing");
    for (const platform::OpenFolder* folder : folders) {
        const bool all = platform::sync_file_system(*folder).ok();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (batch[i]->Folder != folder || all) continue;
            outcomes[i].Result = batch[i]->File->sync();
        }
    }
    // 2. Names: only complete files get their final name; nothing partial stays behind.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        FileSyncer::Item& item = *batch[i];
        Outcome& outcome = outcomes[i];
        if (item.Ticket != nullptr && !item.Ticket->Claim()) {
            // Given up by the stop while the disk did not answer: counted there; no name, nothing left.
            item.File->close();
            platform::remove_in(*item.Folder, item.PartName.c_str());
            DiskTickets::Close(item.Ticket);
            continue;
        }
        SetStage(item, "renaming");
        platform::Status closed = item.File->close();
        if (outcome.Result.ok()) outcome.Result = std::move(closed);
        if (!outcome.Result.ok()) {
            platform::remove_in(*item.Folder, item.PartName.c_str());
        } else {
            bool renamed = false;
            outcome.Result = platform::rename_in(*item.Folder, item.PartName.c_str(), item.Name.c_str(),
                                                 &renamed, platform::FolderSync::Later);
            outcome.Kept = !outcome.Result.ok() && !renamed;
        }
        Settle(item, outcome.Result, outcome.Kept);
        DiskTickets::Close(item.Ticket);
    }
    // 3. The folders' entries, once per batch.
    for (const platform::OpenFolder* folder : folders) {
        if (const platform::Status synced = platform::sync_folder(*folder); !synced) {
            ConsoleOutput()(
                "The folder %s could not be synced: %s; its newest file names may not survive a "
                "power cut\n",
                folder->path().c_str(), synced.reason().c_str());
        }
    }
}

int SyncerMain(FileSyncer::State* state) {
    for (;;) {
        state->m_Wake.wait(FileSyncer::kSyncIntervalMs);
        std::vector<std::unique_ptr<FileSyncer::Item>> batch;
        {
            platform::MutexLock lock(state->m_Mutex);
            batch.swap(state->m_Queue);
        }
        const auto taken = static_cast<std::int64_t>(batch.size());
        DropAbandoned(batch);
        if (!batch.empty()) RunBatch(batch);
        {
            platform::MutexLock lock(state->m_Mutex);
            state->m_Finished += taken;
        }
        batch.clear();
        state->m_Done.notify_all();
    }
}

}  // namespace

std::shared_ptr<DiskTicket> DiskTickets::Open(const char* path, std::int32_t frames, const char* stage,
                                              std::shared_ptr<void> owner) {
    try {
        auto ticket = std::make_shared<DiskTicket>();
        ticket->Owner = std::move(owner);
        ticket->Path = path != nullptr ? path : "";
        ticket->Frames = frames;
        ticket->Stage.store(stage, std::memory_order_relaxed);
        TicketRegistry& registry = Registry();
        platform::MutexLock lock(registry.m_Mutex);
        registry.m_Open.push_back(ticket);
        return ticket;
    } catch (...) {
        return nullptr;
    }
}

void DiskTickets::Close(const std::shared_ptr<DiskTicket>& ticket) {
    if (ticket == nullptr) return;
    TicketRegistry& registry = Registry();
    platform::MutexLock lock(registry.m_Mutex);
    const auto found = std::find(registry.m_Open.begin(), registry.m_Open.end(), ticket);
    if (found != registry.m_Open.end()) registry.m_Open.erase(found);
}

std::vector<DiskTickets::GivenUp> DiskTickets::GiveUpAll(const std::function<void(DiskTicket&)>& settle) {
    TicketRegistry& registry = Registry();
    std::vector<GivenUp> given;
    platform::MutexLock lock(registry.m_Mutex);
    registry.m_GivenUp.store(true, std::memory_order_release);
    for (const auto& ticket : registry.m_Open) {
        int state = ticket->State.load(std::memory_order_acquire);
        bool taken = false;
        while (!taken && (state == DiskTicket::kPending || state == DiskTicket::kClaimed))
            taken =
                ticket->State.compare_exchange_weak(state, DiskTicket::kAbandoned, std::memory_order_acq_rel);
        if (!taken) continue;
        settle(*ticket);
        try {
            given.push_back({ticket->Path, ticket->Stage.load(std::memory_order_relaxed), ticket->Frames});
        } catch (...) {
            // Out of memory: the file is settled and counted all the same.
        }
    }
    return given;
}

bool DiskTickets::IsGivenUp() { return Registry().m_GivenUp.load(std::memory_order_acquire); }

void DiskTickets::ClearGivenUp() { Registry().m_GivenUp.store(false, std::memory_order_release); }

std::size_t DiskTickets::OpenCount() {
    TicketRegistry& registry = Registry();
    platform::MutexLock lock(registry.m_Mutex);
    return registry.m_Open.size();
}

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
        platform::MutexLock lock(state.m_Mutex);
        if (!state.m_Started && !state.m_StartFailed) {
            State* s = m_State;
            if (state.m_Thread.create([s] { return SyncerMain(s); }, platform::Priority::Highest,
                                      "zfg-syncer")) {
                state.m_Thread.resume();
                state.m_Started = true;
            } else {
                state.m_StartFailed = true;
            }
        }
        if (!state.m_Started) return false;
        state.m_Queue.push_back(std::move(item));
        ++state.m_Submitted;
        wake = static_cast<int>(state.m_Queue.size()) >= kMaxBatchFiles ||
               state.m_FlushTarget > state.m_Finished;
    }
    if (wake) state.m_Wake.set();
    return true;
}

bool FileSyncer::Flush(int timeoutMs) {
    State& state = *m_State;
    platform::MutexLock lock(state.m_Mutex);
    const std::int64_t target = state.m_Submitted;
    if (state.m_Finished >= target) return true;
    state.m_FlushTarget = std::max(state.m_FlushTarget, target);
    state.m_Wake.set();
    const auto done = [&]() REQUIRES(state.m_Mutex) { return state.m_Finished >= target; };
    if (timeoutMs == platform::kInfinite) {
        // Without a limit while the disk answers; a stop that gave up on it ends the wait.
        while (!state.m_Done.wait_for(lock, std::chrono::milliseconds(10), done))
            if (DiskTickets::IsGivenUp()) return false;
        return true;
    }
    return state.m_Done.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

std::int64_t FileSyncer::Pending() const {
    platform::MutexLock lock(m_State->m_Mutex);
    return m_State->m_Submitted - m_State->m_Finished;
}

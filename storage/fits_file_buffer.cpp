// TevFITSFileBuffer: storage, synchronous file operations and the writer thread.
#include "storage/fits_file_buffer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "base/file_names.h"
#include "base/messages.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "storage/file_syncer.h"

namespace {

constexpr std::int32_t kAlignment = 4096;
constexpr std::int32_t kSpareBytes = 8192;

// What every writer thread of the process has done (see GetBytesWritten).
std::atomic<std::int64_t> g_BytesWritten{0};
std::atomic<std::int64_t> g_FilesNotWritten{0};
std::atomic<bool> g_WritesAbandoned{false};

// The first failures' reports and the count per reason (see GetFileFailures), kept for the process:
// writer threads may add to them until they end.
struct FailureLog {
    platform::Mutex Mutex;
    std::vector<std::string> Reports GUARDED_BY(Mutex);
    std::vector<std::pair<std::string, std::int64_t>> ByReason GUARDED_BY(Mutex);
    std::int64_t Shown GUARDED_BY(Mutex) = 0;              // failures reported on the console in full
    std::int64_t Grouped GUARDED_BY(Mutex) = 0;            // failures since then, reported in grouped lines
    std::uint64_t LastGroupLineNs GUARDED_BY(Mutex) = 0;   // when the last grouped line was printed
    std::int64_t GroupedAtLastLine GUARDED_BY(Mutex) = 0;  // Grouped when it was printed
};

FailureLog& Failures() {
    static auto* const log = new FailureLog;
    return *log;
}

// Counts a file that was not written and keeps its report: "path: reason" (and where its data stays).
void RecordFailure(const char* path, const char* reason, const char* keptPath) {
    g_FilesNotWritten.fetch_add(1, std::memory_order_relaxed);
    try {
        FailureLog& log = Failures();
        platform::MutexLock lock(log.Mutex);
        bool counted = false;
        for (auto& entry : log.ByReason) {
            if (entry.first == reason) {
                ++entry.second;
                counted = true;
                break;
            }
        }
        if (!counted) log.ByReason.emplace_back(reason, 1);
        if (log.Reports.size() < static_cast<std::size_t>(TevFITSFileBuffer::kMaxFailureReports)) {
            std::string report = std::string(path) + ": " + reason;
            if (keptPath[0] != '\0') report += std::string("; the complete data is kept as ") + keptPath;
            log.Reports.push_back(std::move(report));
        }
    } catch (...) {
        // Out of memory: the failure stays counted.
    }
}

// Says on the console why a file could not be written, then records it. After the first few in full, a
// disk that refuses every file gets one line a second, so that the status screen stays in view.
void ReportFailure(const char* path, const platform::Status& error, const char* keptPath) {
    const std::string text = error.reason();
    const char* reason = text.c_str();
    RecordFailure(path, reason, keptPath);
    FailureLog& log = Failures();
    bool full = false;
    bool group = false;
    std::int64_t grouped = 0;
    std::int64_t total = 0;
    {
        platform::MutexLock lock(log.Mutex);
        const std::uint64_t now = platform::monotonic_ns();
        if (log.Shown < TevFITSFileBuffer::kFailuresShownInFull) {
            ++log.Shown;
            full = true;
        } else {
            ++log.Grouped;
            if (log.GroupedAtLastLine == 0 || now - log.LastGroupLineNs >= 1'000'000'000ULL) {
                group = true;
                grouped = log.Grouped - log.GroupedAtLastLine;
                log.GroupedAtLastLine = log.Grouped;
                log.LastGroupLineNs = now;
            }
        }
        total = log.Shown + log.Grouped;
    }
    if (full)
        ConsoleOutput()("Error writing file %s: %s%s%s\n", path, reason,
                        keptPath[0] != '\0' ? "; the complete data is kept as " : "", keptPath);
    else if (group)
        ConsoleOutput()("Error writing files: %lld more not written (%lld so far), the latest %s: %s\n",
                        static_cast<long long>(grouped), static_cast<long long>(total), path, reason);
}

// A handed-over file's end: its frames leave the pending count, as written or as not written.
void SettleFrames(TevFITSFileBuffer::FrameAccount& account, std::int32_t frames, bool written) {
    if (!written) account.m_FramesNotWritten.fetch_add(frames, std::memory_order_relaxed);
    account.m_FramesPending.fetch_sub(frames, std::memory_order_relaxed);
    account.m_FilesPending.fetch_sub(1, std::memory_order_relaxed);
    account.m_FilesSettled.fetch_add(1, std::memory_order_relaxed);
}

// What the file syncer needs to settle one file.
struct SyncedFile {
    std::shared_ptr<TevFITSFileBuffer::FrameAccount> Account;
    std::string SavePath;
    std::string PartPath;
    std::int64_t Bytes = 0;
    std::int32_t Frames = 0;
};

void FinishSyncedFile(FileSyncer::Item& item, const platform::Status& error, bool kept) {
    auto* file = static_cast<SyncedFile*>(item.Context.get());
    const bool ok = error.ok();
    if (ok)
        g_BytesWritten.fetch_add(file->Bytes, std::memory_order_relaxed);
    else
        ReportFailure(file->SavePath.c_str(), error, kept ? file->PartPath.c_str() : "");
    SettleFrames(*file->Account, file->Frames, ok);
}

}  // namespace

bool CopyLimited(char* area, std::size_t max, const char* text) {
    area[0] = '\0';
    if (text == nullptr || text[0] == '\0') return false;
    const std::size_t length = std::strlen(text);
    if (length > max) return false;
    std::memcpy(area, text, length + 1);
    return true;
}

TevFITSFileBuffer::WriterState::WriterState()
    : m_RunningEvent(platform::ResetMode::Manual, false),
      m_StopEvent(platform::ResetMode::Auto, false),
      m_SaveEvent(platform::ResetMode::Manual, false),
      m_WritingEvent(platform::ResetMode::Manual, false),
      m_IdleEvent(platform::ResetMode::Manual, true) {
    m_SavePath[0] = '\0';
    m_PartPath[0] = '\0';
}

TevFITSFileBuffer::TevFITSFileBuffer() = default;

TevFITSFileBuffer::~TevFITSFileBuffer() {
    StopWriter();
    CloseEvents();
    Free();
}

// --- Storage and content ---

bool TevFITSFileBuffer::Allocate(std::int32_t capacity) {
    if (IsSavePending()) return false;
    Free();
    if (capacity <= 0) return false;
    const std::size_t bytes = static_cast<std::size_t>(capacity) + kSpareBytes;
    // Every page touched now, at configuration: a first touch while frames flow would fault on the card's
    // worker thread and stall acquisition.
    m_Storage = static_cast<std::uint8_t*>(platform::allocate_large(bytes));
    if (m_Storage == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(m_Storage);
    m_AlignOffset = kAlignment - static_cast<std::int32_t>(address % kAlignment);
    m_Capacity = capacity;
    m_Length = 0;
    return true;
}

std::int64_t TevFITSFileBuffer::StorageBytes(std::int32_t capacity) {
    return std::int64_t{capacity} + kSpareBytes;
}

void TevFITSFileBuffer::Free() {
    if (m_Storage != nullptr)
        platform::free_large(m_Storage, static_cast<std::size_t>(m_Capacity) + kSpareBytes);
    m_Storage = nullptr;
    m_Capacity = 0;
    m_AlignOffset = 0;
    m_Length = 0;
}

bool TevFITSFileBuffer::SetLength(std::int32_t n) {
    if (n < 0 || n > m_Capacity) return false;
    m_Length = n;
    return true;
}

bool TevFITSFileBuffer::Advance(std::int32_t n) {
    if (n < 0 || n > GetFreeSpace()) return false;
    m_Length += n;
    return true;
}

void TevFITSFileBuffer::Reset() {
    m_Length = 0;
    m_FileName[0] = '\0';
    m_FramesHeld.store(0, std::memory_order_relaxed);
}

void TevFITSFileBuffer::DropContent() {
    m_Account->m_FramesNotWritten.fetch_add(m_FramesHeld.load(std::memory_order_relaxed),
                                            std::memory_order_relaxed);
    Reset();
}

void TevFITSFileBuffer::ResetAccounts() { m_Account->m_FramesNotWritten.store(0, std::memory_order_relaxed); }

std::int32_t TevFITSFileBuffer::GetFramesPending() const {
    return m_Account->m_FramesPending.load(std::memory_order_relaxed);
}

std::int32_t TevFITSFileBuffer::GetFilesPending() const {
    return m_Account->m_FilesPending.load(std::memory_order_relaxed);
}

std::int64_t TevFITSFileBuffer::GetFilesSettled() const {
    return m_Account->m_FilesSettled.load(std::memory_order_relaxed);
}

std::int64_t TevFITSFileBuffer::GetFramesNotWritten() const {
    return m_Account->m_FramesNotWritten.load(std::memory_order_relaxed);
}

void TevFITSFileBuffer::AbandonWrites(bool on) { g_WritesAbandoned.store(on, std::memory_order_release); }

bool TevFITSFileBuffer::WritesAbandoned() { return g_WritesAbandoned.load(std::memory_order_acquire); }

bool TevFITSFileBuffer::SetFileName(const char* text) { return CopyLimited(m_FileName, kMaxFileName, text); }

bool TevFITSFileBuffer::SetFileExtension(const char* text) {
    return CopyLimited(m_FileExtension, kMaxFileExtension, text);
}

// --- Synchronous file operations ---

bool TevFITSFileBuffer::LoadFile(const char* path) { return LoadFileRange(path, 0, 0); }

bool TevFITSFileBuffer::SaveFile(const char* path) { return SaveFileRange(path, 0, m_Length); }

bool TevFITSFileBuffer::LoadFileRange(const char* path, std::int64_t offset, std::int32_t count) {
    if (offset < 0 || count < 0 || m_Storage == nullptr || path == nullptr) return false;
    platform::File file;
    if (!file.open(path, platform::FileMode::ReadExisting)) return false;
    const std::int64_t size = file.size();
    if (size < 0 || size < offset + count) return false;
    const std::int64_t wanted = (count == 0) ? size : count;
    if (count == 0 && offset != 0) return false;
    if (wanted > m_Capacity) return false;
    if (offset != 0 && !file.seek(offset)) return false;
    const std::int64_t got = file.read(GetData(), static_cast<std::size_t>(wanted));
    if (got != wanted) return false;
    m_Length = static_cast<std::int32_t>(wanted);
    return true;
}

bool TevFITSFileBuffer::SaveFileRange(const char* path, std::int32_t offset, std::int32_t count) {
    if (offset < 0 || count < 0 || std::int64_t{offset} + count > m_Length || path == nullptr) return false;
    platform::File file;
    if (!file.open(path, platform::FileMode::Create)) return false;
    const bool written = count == 0 || file.write(GetData() + offset, static_cast<std::size_t>(count)).ok();
    const bool closed = file.close().ok();
    return written && closed;
}

// --- Writer ---

bool TevFITSFileBuffer::CreateEvents() {
    if (m_WriterThread.exists()) return false;
    CloseEvents();
    try {
        m_Writer = new WriterState();
    } catch (...) {
        m_Writer = nullptr;
        return false;
    }
    m_Writer->m_Folder = m_OutputFolder;
    m_Writer->m_Account = m_Account;
    return true;
}

void TevFITSFileBuffer::CloseEvents() {
    if (m_WriterThread.exists()) return;
    delete m_Writer;
    m_Writer = nullptr;
}

bool TevFITSFileBuffer::StartWriter() {
    StopWriter();
    if (m_WriterThread.exists()) return false;  // a thread that could not be released
    if (!CreateEvents()) return false;
    WriterState* state = m_Writer;
    bool created = false;
    try {
        created = m_WriterThread.create([state] { return WriterMain(state); }, platform::Priority::Highest,
                                        "zfg-writer");
    } catch (...) {
        created = false;
    }
    if (!created) return false;
    m_WriterThread.resume();
    const int first =
        platform::wait_any({&m_WriterThread.ended_event(), &state->m_RunningEvent}, platform::kInfinite);
    return first == 1;
}

void TevFITSFileBuffer::StopWriter() {
    if (!m_WriterThread.exists()) return;
    m_Writer->m_StopEvent.set();
    // After a stop gave up on the disk, a writer still in a disk call is not waited for any longer.
    const bool stuck = DiskTickets::IsGivenUp() && m_Writer->m_WritingEvent.is_set();
    if (!m_WriterThread.join(stuck ? kGivenUpStopWaitMs : kStopWaitMs)) {
        // The thread may still use its state and the storage it writes from: leave both to it.
        m_WriterThread.abandon("file writer");
        m_Writer = nullptr;
        m_Storage = nullptr;
        m_Capacity = 0;
        m_AlignOffset = 0;
        m_Length = 0;
        return;
    }
    m_Writer->m_StopEvent.reset();
    m_WriterThread.release();
}

bool TevFITSFileBuffer::IsWriterRunning() const {
    return m_Writer != nullptr && m_Writer->m_RunningEvent.is_set();
}

bool TevFITSFileBuffer::IsSavePending() const {
    return m_Writer != nullptr && m_Writer->m_SaveEvent.is_set();
}

bool TevFITSFileBuffer::RequestSave(const char* path) {
    if (m_Writer == nullptr || IsSavePending()) return false;
    if (path == nullptr || std::strlen(path) > static_cast<std::size_t>(kMaxPath)) return false;
    std::strcpy(m_Writer->m_SavePath, path);
    m_Writer->m_SaveData = GetData();
    m_Writer->m_SaveLength = m_Length;
    // The frames move from held to pending before the writer can see the request.
    const std::int32_t frames = m_FramesHeld.exchange(0, std::memory_order_relaxed);
    m_Writer->m_SaveFrames = frames;
    m_Account->m_FramesPending.fetch_add(frames, std::memory_order_relaxed);
    m_Account->m_FilesPending.fetch_add(1, std::memory_order_relaxed);
    m_Writer->m_IdleEvent.reset();
    m_Writer->m_SaveEvent.set();
    return true;
}

bool TevFITSFileBuffer::WaitIdle() {
    // Without a limit while the disk answers; a stop that gave up on it ends the wait.
    constexpr int kSliceMs = 10;
    while (!WaitIdleFor(kSliceMs)) {
        if (m_Writer == nullptr || DiskTickets::IsGivenUp()) return false;
    }
    return true;
}

bool TevFITSFileBuffer::WaitIdleFor(int timeoutMs) {
    if (m_Writer == nullptr) return false;
    if (!m_Writer->m_IdleEvent.wait(timeoutMs)) return false;
    // The writer sets the idle event just before it clears the save request. Wait out that moment, so
    // that once WaitIdle returns the buffer is free for the filler (IsSavePending is false).
    while (m_Writer->m_SaveEvent.is_set() && m_Writer->m_IdleEvent.is_set() && !m_WriterThread.has_ended())
        std::this_thread::yield();
    return true;
}

bool TevFITSFileBuffer::SaveTo(const char* folder) {
    if (folder == nullptr || folder[0] == '\0' || m_FileName[0] == '\0' || m_FileExtension[0] == '\0')
        return false;
    char path[kMaxPath + 2];
    const int length = FormatFilePath(path, sizeof path, folder, m_FileName, m_FileExtension);
    if (length < 0 || length > kMaxPath) return false;
    return RequestSave(path);
}

const char* TevFITSFileBuffer::GetSavePath() const { return m_Writer == nullptr ? "" : m_Writer->m_SavePath; }

bool TevFITSFileBuffer::SetOutputFolder(const platform::OpenFolder* folder) {
    if (IsSavePending()) return false;
    m_OutputFolder = folder;
    if (m_Writer != nullptr) m_Writer->m_Folder = folder;
    return true;
}

int TevFITSFileBuffer::WriterMain(WriterState* state) {
    state->m_RunningEvent.set();
    for (;;) {
        const int which = platform::wait_any({&state->m_StopEvent, &state->m_SaveEvent}, platform::kInfinite);
        if (which == 0) {
            state->m_RunningEvent.reset();
            return 1;
        }
        if (which != 1) return 0;
        state->m_IdleEvent.reset();
        state->m_WritingEvent.set();
        FrameAccount& account = *state->m_Account;
        state->m_Ticket =
            DiskTickets::Open(state->m_SavePath, state->m_SaveFrames, "creating", state->m_Account);
        const std::shared_ptr<DiskTicket> ticket = state->m_Ticket;
        // Settled here only when the stop has not taken the file (it then counted it itself).
        const auto own = [&ticket] {
            if (ticket == nullptr) return true;
            const int now = ticket->State.load(std::memory_order_acquire);
            if (now == DiskTicket::kDone) return true;  // named and finished in WriteFile
            if (now == DiskTicket::kClaimed) return ticket->Finish();
            return ticket->Claim() && ticket->Finish();
        };
        bool handedOver = false;
        if (WritesAbandoned()) {
            // The user gave up waiting: the file is not begun, so nothing of it is left on the disk.
            if (own()) {
                RecordFailure(state->m_SavePath, "abandoned at the stop", "");
                SettleFrames(account, state->m_SaveFrames, false);
            }
        } else {
            platform::Status error;
            bool kept = false;
            bool abandoned = false;
            const bool written = WriteFile(*state, error, kept, handedOver, abandoned);
            if (!handedOver && !abandoned && own()) {
                if (!written) ReportFailure(state->m_SavePath, error, kept ? state->m_PartPath : "");
                SettleFrames(account, state->m_SaveFrames, written);
            }
        }
        if (!handedOver) DiskTickets::Close(ticket);
        state->m_Ticket.reset();
        state->m_WritingEvent.reset();
        state->m_IdleEvent.set();
        state->m_SaveEvent.reset();
    }
}

bool TevFITSFileBuffer::WriteFile(WriterState& state, platform::Status& error, bool& kept, bool& handedOver,
                                  bool& abandoned) {
    error = platform::Status();
    kept = false;
    handedOver = false;
    abandoned = false;
    DiskTicket* ticket = state.m_Ticket.get();
    const auto stage = [ticket](const char* text) {
        if (ticket != nullptr) ticket->Stage.store(text, std::memory_order_relaxed);
    };
    // The file's own name, and the temporary name beside it (the part path without its folder).
    const char* slash = std::strrchr(state.m_SavePath, platform::kPathSeparator[0]);
    const char* name = slash == nullptr ? state.m_SavePath : slash + 1;
    if (!MakePartPath(state.m_SavePath, state.m_PartPath, sizeof state.m_PartPath)) {
        error = platform::Status::system_error(std::string("name the temporary file of ") + state.m_SavePath,
                                               platform::file_error_code(ENAMETOOLONG));
        return false;
    }
    const char* partName = state.m_PartPath + (name - state.m_SavePath);
    platform::OpenFolder ownFolder;
    const platform::OpenFolder* folder = state.m_Folder;
    if (folder == nullptr) {
        const std::string folderPath =
            slash == nullptr ? std::string(".")
            : slash == state.m_SavePath
                ? std::string(platform::kPathSeparator)
                : std::string(state.m_SavePath, static_cast<std::size_t>(slash - state.m_SavePath));
        error = ownFolder.open(folderPath.c_str());
        if (!error) return false;
        folder = &ownFolder;
    }
    auto owned = std::make_unique<platform::File>();
    platform::File& file = *owned;
    const std::int64_t length = state.m_SaveLength;
    error = file.create_in(*folder, partName, true);
    bool ok = error.ok();
    if (ok) {
        // Whole write units (the volume's sectors while unbuffered) from the aligned area; the bytes past the
        // content come from the spare storage.
        stage("writing");
        const auto unit = static_cast<std::int64_t>(file.write_unit());
        const std::int64_t rounded = (length + unit - 1) / unit * unit;
        if (rounded > 0) error = file.write(state.m_SaveData, static_cast<std::size_t>(rounded));
        if (error && rounded > length) {
            stage("cutting");
            error = file.set_end(length);
        }
        ok = error.ok();
        if (ticket != nullptr && ticket->IsAbandoned()) {
            // Given up by the stop while a call did not return: counted there; nothing of it stays.
            file.close();
            platform::remove_in(*folder, partName);
            abandoned = true;
            return false;
        }
        if (ok && folder == state.m_Folder) {
            // The run's folder stays open: the file syncer flushes the file with its batch, then renames it.
            auto settle = std::make_shared<SyncedFile>();
            settle->Account = state.m_Account;
            settle->SavePath = state.m_SavePath;
            settle->PartPath = state.m_PartPath;
            settle->Bytes = length;
            settle->Frames = state.m_SaveFrames;
            auto item = std::make_unique<FileSyncer::Item>();
            item->File = std::move(owned);
            item->Folder = folder;
            item->PartName = partName;
            item->Name = name;
            item->Done = &FinishSyncedFile;
            item->Context = std::move(settle);
            item->Ticket = state.m_Ticket;
            stage("syncing");
            if (FileSyncer::Instance().Submit(item)) {
                handedOver = true;
                return true;
            }
            owned = std::move(item->File);  // no syncer thread: flushed and renamed here
        }
        // Data and size reach the disk before the name does.
        stage("syncing");
        if (ok) error = file.sync();
        ok = error.ok();
        platform::Status closed = file.close();
        const bool complete = ok && closed.ok();
        if (ok && !complete) error = std::move(closed);
        if (complete && ticket != nullptr && !ticket->Claim()) {
            // Given up by the stop while a disk call did not return: counted there; no name, nothing left.
            platform::remove_in(*folder, partName);
            abandoned = true;
            return false;
        }
        stage("renaming");
        bool renamed = false;
        if (complete) error = platform::rename_in(*folder, partName, name, &renamed);
        ok = complete && error.ok();
        if (complete && ticket != nullptr && !ticket->Finish()) {
            // Taken by the stop while the rename was under way: counted as abandoned, so it keeps no name.
            platform::remove_in(*folder, renamed ? name : partName);
            abandoned = true;
            return false;
        }
        // Nothing partial stays behind, not even under the temporary name. A complete file whose rename alone
        // failed stays under its temporary name: that is the only place its data is.
        if (!complete) platform::remove_in(*folder, partName);
        kept = complete && !renamed;
    }
    if (!ok) return false;
    g_BytesWritten.fetch_add(length, std::memory_order_relaxed);
    return true;
}

bool TevFITSFileBuffer::MakePartPath(const char* path, char* out, std::size_t size) {
    if (size > 0) out[0] = '\0';
    if (path == nullptr || path[0] == '\0' || out == nullptr) return false;
    const char* slash = std::strrchr(path, platform::kPathSeparator[0]);
    const int folderLength = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
    const char* name = path + folderLength;
    if (name[0] == '\0') return false;
    const int n = std::snprintf(out, size, "%.*s.%s.part", folderLength, path, name);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0) out[0] = '\0';
        return false;
    }
    return true;
}

std::int64_t TevFITSFileBuffer::GetBytesWritten() { return g_BytesWritten.load(std::memory_order_relaxed); }

std::vector<std::string> TevFITSFileBuffer::GetFileFailures() {
    FailureLog& log = Failures();
    platform::MutexLock lock(log.Mutex);
    return log.Reports;
}

std::vector<std::pair<std::string, std::int64_t>> TevFITSFileBuffer::GetFailureCounts() {
    FailureLog& log = Failures();
    platform::MutexLock lock(log.Mutex);
    return log.ByReason;
}

std::vector<TevFITSFileBuffer::StuckFile> TevFITSFileBuffer::GiveUpDisk() {
    const std::vector<DiskTickets::GivenUp> given = DiskTickets::GiveUpAll([](DiskTicket& ticket) {
        auto account = std::static_pointer_cast<FrameAccount>(ticket.Owner);
        if (account != nullptr) SettleFrames(*account, ticket.Frames, false);
        char reason[96];
        std::snprintf(reason, sizeof reason, "abandoned at the stop: a disk call was still stuck (%s)",
                      ticket.Stage.load(std::memory_order_relaxed));
        RecordFailure(ticket.Path.c_str(), reason, "");
    });
    std::vector<StuckFile> stuck;
    for (const DiskTickets::GivenUp& file : given) stuck.push_back({file.Path, file.Stage, file.Frames});
    return stuck;
}

std::int64_t TevFITSFileBuffer::GetFilesNotWritten() {
    return g_FilesNotWritten.load(std::memory_order_relaxed);
}

// The frame saver: files of FramesPerFile frames in two buffers that take turns.
#include "storage/frame_saver.h"

#include <cstring>

#include "base/file_names.h"
#include "base/folders.h"
#include "base/messages.h"
#include "storage/file_syncer.h"

namespace {

// True for a text that may become part of a file name and a FITS string: printable ASCII without a
// path separator.
bool IsNameText(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') return false;
    }
    return true;
}

}  // namespace

std::string FrameSaver::CheckSettings(const Settings& settings) {
    // An unused saver refuses exactly what a run's saver would refuse.
    FrameSaver probe;
    const auto text = [](const char* t) { return std::string(t != nullptr ? t : "(none)"); };
    if (!probe.SetRootFolder(settings.RootFolder))
        return "RootFolder " + text(settings.RootFolder) + " refused: its path has more than " +
               std::to_string(kMaxRootFolder) + " characters";
    if (!probe.SetSequenceName(settings.SequenceName))
        return "SequenceName " + text(settings.SequenceName) + " refused: 1 to " +
               std::to_string(kMaxSequenceName) + " printable characters without a path separator";
    if (!probe.SetFileExtension(settings.FileExtension))
        return "FileExtension " + text(settings.FileExtension) + " refused: 1 to " +
               std::to_string(TevFITSFileBuffer::kMaxFileExtension) +
               " printable characters without a path separator";
    if (!probe.SetFramesPerFile(settings.FramesPerFile))
        return "FramesPerFile=" + std::to_string(settings.FramesPerFile) + " refused: at least 1";
    if (!probe.SetMaxFrameCount(settings.MaxFrameCount))
        return "MaxFrameCount=" + std::to_string(settings.MaxFrameCount) + " refused: 0 (no limit) or more";
    if (settings.FileBufferBytes < 1)
        return "FileBufferBytes=" + std::to_string(settings.FileBufferBytes) + " refused: at least 1";
    return "";
}

bool FrameSaver::Configure(const Settings& settings, std::string& problem) {
    problem = IsStarted() ? "the saver is recording" : CheckSettings(settings);
    if (!problem.empty()) return false;
    if (!AllocateBuffers(settings.FileBufferBytes)) {
        problem = "two file buffers of FileBufferBytes=" + std::to_string(settings.FileBufferBytes) +
                  " cannot be allocated";
        return false;
    }
    if (!StartWriters()) {
        problem = "the file writer threads cannot be started";
        return false;
    }
    // Checked above: these cannot fail now.
    SetFramesPerFile(settings.FramesPerFile);
    SetMaxFrameCount(settings.MaxFrameCount);
    SetRootFolder(settings.RootFolder);
    SetSequenceName(settings.SequenceName);
    SetFileExtension(settings.FileExtension);
    SetOutputFolder(settings.OutputFolder);
    SetStandardKeys(settings.StandardKeys);
    return true;
}

bool FrameSaver::SetStandardKeys(bool on) {
    if (IsStarted()) return false;
    for (TevFITSFileBuffer& buffer : m_Buffers) buffer.SetStandardKeys(on);
    return true;
}

FrameSaver::~FrameSaver() {
    Stop();
    StopWriters();
    FreeBuffers();
}

std::int64_t FrameSaver::BufferMemoryBytes(std::int32_t bytes) {
    return std::int64_t{sizeof m_Buffers / sizeof m_Buffers[0]} * TevFITSFileBuffer::StorageBytes(bytes);
}

bool FrameSaver::AllocateBuffers(std::int32_t bytes) {
    if (IsStarted()) return false;
    for (TevFITSFileBuffer& buffer : m_Buffers) buffer.Free();
    for (TevFITSFileBuffer& buffer : m_Buffers)
        if (!buffer.Allocate(bytes)) break;
    if (m_Buffers[0].IsAllocated() && m_Buffers[1].IsAllocated()) return true;
    for (TevFITSFileBuffer& buffer : m_Buffers) buffer.Free();
    return false;
}

bool FrameSaver::StartWriters() {
    if (IsStarted()) return false;
    StopWriters();
    for (TevFITSFileBuffer& buffer : m_Buffers)
        if (!buffer.StartWriter()) break;
    if (m_Buffers[0].IsWriterRunning() && m_Buffers[1].IsWriterRunning()) return true;
    StopWriters();
    return false;
}

bool FrameSaver::SetFramesPerFile(std::int32_t n) {
    if (IsStarted() || n <= 0) return false;
    m_FramesPerFile = n;
    return true;
}

bool FrameSaver::SetMaxFrameCount(std::int32_t n) {
    if (IsStarted() || n < 0) return false;
    m_MaxFrameCount = n;
    return true;
}

bool FrameSaver::SetRootFolder(const char* text) { return CopyLimited(m_RootFolder, kMaxRootFolder, text); }

bool FrameSaver::SetOutputFolder(const platform::OpenFolder* folder) {
    if (IsStarted()) return false;
    bool ok = true;
    for (TevFITSFileBuffer& buffer : m_Buffers) ok = buffer.SetOutputFolder(folder) && ok;
    return ok;
}

bool FrameSaver::SetSequenceName(const char* text) {
    m_SequenceName[0] = '\0';
    if (text == nullptr || !IsNameText(text)) return false;
    return CopyLimited(m_SequenceName, kMaxSequenceName, text);
}

bool FrameSaver::SetFileExtension(const char* text) {
    m_Buffers[0].SetFileExtension(nullptr);
    m_Buffers[1].SetFileExtension(nullptr);
    if (text == nullptr || !IsNameText(text)) return false;
    const bool first = m_Buffers[0].SetFileExtension(text);
    const bool second = m_Buffers[1].SetFileExtension(text);
    return first && second;
}

bool FrameSaver::SetDiskWaitPermit(DiskWaitPermit permit, void* context) {
    if (IsStarted()) return false;
    m_DiskWaitPermit = permit;
    m_DiskWaitContext = context;
    return true;
}

void FrameSaver::StopWriters() {
    for (TevFITSFileBuffer& buffer : m_Buffers) buffer.StopWriter();
}

void FrameSaver::FreeBuffers() {
    if (IsStarted()) return;
    for (TevFITSFileBuffer& buffer : m_Buffers) buffer.Free();
}

bool FrameSaver::Start() {
    Stop();
    for (const TevFITSFileBuffer& buffer : m_Buffers) {
        if (!buffer.IsAllocated() || !buffer.IsWriterRunning() || buffer.GetFileExtension()[0] == '\0')
            return false;
    }
    if (m_RootFolder[0] == '\0' || m_SequenceName[0] == '\0' || !FolderExists(m_RootFolder)) return false;
    for (TevFITSFileBuffer& buffer : m_Buffers) {
        buffer.Reset();
        buffer.ResetAccounts();
    }
    // A new run waits for the disk again as long as it takes.
    DiskTickets::ClearGivenUp();
    m_SaveIndex = 0;
    m_BufferIndex = 0;
    m_FileIndex = -1;
    m_Open = true;  // buffer 0, empty
    m_ReportedTooLarge = false;
    m_ReportedNoFileName = false;
    return true;
}

bool FrameSaver::SaveFrame(FrameImage& frame) {
    if (!IsStarted()) return false;
    const std::int32_t k = frame.GetFrameIndex();
    frame.SetSequenceName(m_SequenceName);
    frame.SetFramesPerFile(m_FramesPerFile);
    // After the user abandoned the stop nothing more is saved: the frame counts as refused.
    if (TevFITSFileBuffer::WritesAbandoned()) {
        MarkNotSaved(frame);
        return false;
    }
    if (k < 0) {
        // Not saved, and no file change either: -1 / n is 0 in integer division, which would end the
        // current file early and start file 0 again, replacing an earlier file of that name.
        frame.SetSaveIndex(m_SaveIndex - 1);
        return true;
    }
    const std::int32_t f = frame.GetFileIndex();
    if ((f != m_FileIndex || !m_Open) && !ChangeFile(f, frame.GetCardIndex())) {
        MarkNotSaved(frame);  // refused: no file, no save index
        return false;
    }
    if (m_MaxFrameCount != 0 && k >= m_MaxFrameCount) {
        MarkNotSaved(frame);
        return true;
    }
    frame.SetSaveIndex(m_SaveIndex);
    ++m_SaveIndex;
    TevFITSFileBuffer& buffer = m_Buffers[m_BufferIndex];
    const bool firstOfFile = buffer.IsEmpty();
    if (buffer.AppendFrame(frame)) {
        if (!firstOfFile || FitsPath(buffer)) return true;
        buffer.Reset();  // a file that could never be written keeps no frame
        return RefuseWithoutFile(frame);
    }
    if (firstOfFile && buffer.GetFileName()[0] == '\0') return RefuseWithoutFile(frame);
    // A buffer that holds no frame keeps no name: it is never written.
    if (firstOfFile) buffer.Reset();
    const std::int64_t frameBytes = buffer.GetFrameBytes(frame);
    if (frameBytes >= 0 && frameBytes > buffer.GetFreeSpace()) ReportTooLarge(frame);
    // No file holds the frame: it gives its save index back, so that it counts as dropped.
    --m_SaveIndex;
    MarkNotSaved(frame);
    return false;
}

bool FrameSaver::ChangeFile(std::int32_t f, std::int32_t cardIndex) {
    if (m_Open) {
        // The open file goes to its writer once; the buffer is not filled again until it is idle. A path
        // that cannot be formed leaves nothing to write: the content is dropped.
        TevFITSFileBuffer& current = m_Buffers[m_BufferIndex];
        HandOver(current);
        m_Open = false;
        m_FileIndex = -1;
    }
    // The other buffer first: the one just handed over is the busier one.
    const std::int32_t other = (m_BufferIndex + 1) % 2;
    std::int32_t pick = !m_Buffers[other].IsSavePending()           ? other
                        : !m_Buffers[m_BufferIndex].IsSavePending() ? m_BufferIndex
                                                                    : -1;
    while (pick < 0 && m_DiskWaitPermit != nullptr && !TevFITSFileBuffer::WritesAbandoned() &&
           m_DiskWaitPermit(m_DiskWaitContext, cardIndex)) {
        if (m_Buffers[other].WaitIdleFor(kDiskWaitSliceMs))
            pick = other;
        else if (!m_Buffers[m_BufferIndex].IsSavePending())
            pick = m_BufferIndex;
    }
    if (pick < 0) return false;
    m_BufferIndex = pick;
    m_Buffers[pick].Reset();
    m_FileIndex = f;
    m_Open = true;
    return true;
}

void FrameSaver::MarkNotSaved(FrameImage& frame) const {
    if (m_SaveIndex > 0)
        frame.SetSaveIndex(m_SaveIndex - 1);
    else
        frame.ClearSaveIndex();
}

void FrameSaver::ReportTooLarge(const FrameImage& frame) {
    if (m_ReportedTooLarge) return;
    m_ReportedTooLarge = true;
    const std::int64_t fileBytes = m_Buffers[0].GetFileBytes(frame, m_FramesPerFile);
    ConsoleOutput()(
        "Card %d thread %d: a frame of %d x %d pixels does not fit the file buffer; %d frames per file "
        "of that size need FileBufferBytes=%lld\n",
        frame.GetCardIndex(), frame.GetThreadIndex(), frame.GetWidth(), frame.GetHeight(), m_FramesPerFile,
        static_cast<long long>(fileBytes));
}

bool FrameSaver::FitsPath(const TevFITSFileBuffer& buffer) const {
    const int length =
        FormatFilePath(nullptr, 0, m_RootFolder, buffer.GetFileName(), buffer.GetFileExtension());
    return length >= 0 && length <= TevFITSFileBuffer::kMaxPath;
}

bool FrameSaver::RefuseWithoutFile(FrameImage& frame) {
    --m_SaveIndex;
    MarkNotSaved(frame);
    if (!m_ReportedNoFileName) {
        m_ReportedNoFileName = true;
        ConsoleOutput()(
            "Card %d thread %d: frames of CCD number %d are not saved: their file name would exceed %d "
            "characters or their path %d\n",
            frame.GetCardIndex(), frame.GetThreadIndex(), frame.GetCcdNumber(),
            TevFITSFileBuffer::kMaxFileName, TevFITSFileBuffer::kMaxPath);
    }
    return false;
}

void FrameSaver::Stop() {
    Flush();
    m_BufferIndex = -1;
    m_Open = false;
}

bool FrameSaver::Flush() {
    if (!IsStarted()) return false;
    TevFITSFileBuffer& current = m_Buffers[m_BufferIndex];
    if (m_Open) {
        HandOver(current);
        m_Open = false;
        m_FileIndex = -1;
    }
    // Both waits last as long as the disk takes, and end once a stop has given up on it (the files still in
    // a disk call are then counted as abandoned, TevFITSFileBuffer::GiveUpDisk).
    const bool first = m_Buffers[0].WaitIdle();
    const bool second = m_Buffers[1].WaitIdle();
    // Files of a run folder get their final names in the file syncer's batches: wait for them too.
    bool synced = true;
    if (m_Buffers[0].GetFilesPending() + m_Buffers[1].GetFilesPending() > 0)
        synced = FileSyncer::Instance().Flush(platform::kInfinite);
    return first && second && synced;
}

void FrameSaver::HandOver(TevFITSFileBuffer& buffer) {
    // A buffer without frames has no file to write.
    if (buffer.GetFramesHeld() == 0) {
        buffer.Reset();
        return;
    }
    // Abandoned, or a path that cannot be formed: nothing is written, and the frames count as not written.
    if (TevFITSFileBuffer::WritesAbandoned() || !buffer.SaveTo(m_RootFolder)) buffer.DropContent();
}

std::int64_t FrameSaver::GetFramesNotWritten() const {
    return m_Buffers[0].GetFramesNotWritten() + m_Buffers[1].GetFramesNotWritten();
}

std::int64_t FrameSaver::GetFilesSettled() const {
    return m_Buffers[0].GetFilesSettled() + m_Buffers[1].GetFilesSettled();
}

std::int32_t FrameSaver::GetFramesToWrite() const {
    std::int32_t frames = 0;
    for (const TevFITSFileBuffer& buffer : m_Buffers)
        frames += buffer.GetFramesHeld() + buffer.GetFramesPending();
    return frames;
}

std::int32_t FrameSaver::GetFilesToWrite() const {
    std::int32_t files = 0;
    for (const TevFITSFileBuffer& buffer : m_Buffers)
        files += buffer.GetFilesPending() + (buffer.GetFramesHeld() > 0 ? 1 : 0);
    return files;
}

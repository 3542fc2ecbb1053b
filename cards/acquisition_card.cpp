// AcquisitionCard: the controller half and the forwarding of every operation to the card's state block.
#include "cards/acquisition_card.h"

#include <climits>
#include <cstring>
#include <iterator>
#include <new>

#include "base/messages.h"
#include "cards/call_watch.h"
#include "cards/card_core.h"
#include "cards/error_names.h"
#include "cards/pcidask.h"
#include "platform/memory.h"

namespace {

// Any card number above kHighestCardNumber counts as unregistered in IsRegistered; Release stores
// this value.
constexpr std::uint16_t kNotRegistered = 0xFFFF;
constexpr std::uint16_t kHighestCardNumber = 31;
constexpr int kMaxCards = 32;
// The port number that both WriteOutputPort and WriteOutputLine pass to the card library.
constexpr std::uint16_t kOutputPort = 1;

}  // namespace

// Registers card indexes from 0 upward, releases each card at once, and returns how many answer in
// an unbroken run. Example: cards 0 and 1 register and index 2 returns ErrorInvalidCardNumber, so
// the result is 2 and nothing is printed. If index 2 fails with another status, that status is
// printed, indexes 3 to 31 are probed, and the first one that answers is reported; the result is
// still 2.
int CountCards() {
    const auto failed = [](int index, const char* function, I16 status) {
        char text[64];
        FormatErrorStatus(status, text, sizeof text);
        ConsoleOutput()("Card %d: %s failed: %s\n", index, function, text);
    };
    int count = 0;
    I16 end = 0;
    // Card numbers run from 0 to 31, so no more than 32 cards can be registered and counted.
    while (count < kMaxCards) {
        const I16 result = card_watch::Watched(
            -1, "Register_Card", [&] { return Register_Card(PCI_7300A_RevB, static_cast<U16>(count)); });
        // A negative status ends the run, and end keeps it for the check after the loop.
        if (result < 0) {
            end = result;
            break;
        }
        // The release passes the card number that Register_Card returned, not the loop index.
        const I16 released = card_watch::Watched(count, "Release_Card",
                                                 [&] { return Release_Card(static_cast<U16>(result)); });
        // A failed release is printed, but the card still counts.
        if (released < 0) failed(count, "Release_Card", released);
        ++count;
    }
    // The index past the last card answers "no such card": the ordinary end, said by nobody. Any other
    // failure is named, and a card after it that does answer is said to be left out, since the cards are
    // opened by index from 0.
    if (count == kMaxCards || end == ErrorInvalidCardNumber) return count;
    failed(count, "Register_Card", end);
    for (int index = count + 1; index < kMaxCards; ++index) {
        const I16 result = card_watch::Watched(
            -1, "Register_Card", [&] { return Register_Card(PCI_7300A_RevB, static_cast<U16>(index)); });
        // Indexes that don't answer are skipped without a message; only the first one that answers
        // is reported.
        if (result < 0) continue;
        card_watch::Watched(index, "Release_Card", [&] { return Release_Card(static_cast<U16>(result)); });
        ConsoleOutput()("Card %d answers, but the count stops at card %d: cards %d and up are not used\n",
                        index, count, count);
        break;
    }
    return count;
}

// --- State block ---

CardCore::CardCore(AcquisitionCard* card) : m_Card(card) {
    // -1 marks a thread slot with no exit code; GetThreadExitCode also returns -1 when there is no
    // state block.
    for (int& code : m_ExitCodes) code = -1;
}

CardCore::~CardCore() = default;

// Ends the card's threads first. If any thread was abandoned, the method returns false and frees
// nothing, not even events, buffers or the registration, because that thread may still use them;
// the destructor then retires the block instead of deleting it. Otherwise the order is: events,
// then buffers, then the registration.
bool CardCore::Destroy() {
    EndThreads();
    if (m_ThreadsAbandoned) {
        ConsoleOutput()("A card thread did not end; the card keeps its buffers and registration\n");
        return false;
    }
    CloseEvents();
    // After a failed clear the card may still be writing into the buffers: release it before they go.
    if ((m_LastInputResult.load(std::memory_order_acquire) & AcquisitionCard::ClearFailed) != 0) Release();
    FreeBuffers();
    Release();
    return true;
}

// The block goes to platform::keep_for_process and is never deleted, so abandoned threads can
// still reach it.
void CardCore::Retire(CardCore* core) { platform::keep_for_process(core); }

// Every call writes its name to the debug sink and stores its status as the last status. A failure
// also prints the error name and packs the function's table position plus 1 into the high 16 bits,
// with the status in the low 16. Example: a name at table position 4 with status -3 gives (5 <<
// 16) | 0xFFFD. A name that is null or not in the table leaves the high half 0. Returns status >=
// 0.
bool CardCore::CheckStatus(std::int16_t status, const char* functionName) {
    if (functionName != nullptr) DebugOutput()("%s( )\n", functionName);
    if (status < 0) {
        PrintErrorName(status);
        // Name and status in one word, so that a reader never pairs one call's name with another's status.
        std::uint32_t function = 0;
        for (std::size_t i = 0; functionName != nullptr && i < std::size(kPciDaskFunctionNames); ++i)
            if (std::strcmp(functionName, kPciDaskFunctionNames[i]) == 0)
                function = static_cast<std::uint32_t>(i + 1);
        m_LastFailedCall.store(function << 16 | static_cast<std::uint16_t>(status),
                               std::memory_order_relaxed);
    }
    m_LastStatus.store(status, std::memory_order_relaxed);
    return status >= 0;
}

// Unpacks the word that CheckStatus stored. High half 0 leaves Function at its default. The low
// half is cast back to signed: 0xFFFD gives -3.
FailedCall CardCore::GetLastFailedCall() const {
    const std::uint32_t word = m_LastFailedCall.load(std::memory_order_relaxed);
    FailedCall call;
    const std::uint32_t function = word >> 16;
    if (function != 0) call.Function = kPciDaskFunctionNames[function - 1];
    call.Status = static_cast<std::int16_t>(word & 0xFFFF);
    return call;
}

bool CardCore::IsRegistered() const { return m_CardNumber <= kHighestCardNumber; }

// Both addresses are read and discarded; only the status is used, as a check that the registered
// card answers.
bool CardCore::GetBaseAddress() {
    std::uint32_t baseAddress1 = 0;
    std::uint32_t baseAddress2 = 0;
    return CheckStatus(
        Watched("GetBaseAddr", [&] { return GetBaseAddr(m_CardNumber, &baseAddress1, &baseAddress2); }),
        "GetBaseAddr");
}

// The index must fit the U16 that Register_Card takes. m_CardIndex is set even when registration
// fails. If GetBaseAddr fails after a successful Register_Card, the method returns false but the
// card stays registered.
bool CardCore::Register(int cardIndex) {
    if (cardIndex < 0 || cardIndex > 0xFFFF) return false;
    // A second registration would leave the first one without an owner.
    Release();
    m_CardIndex = cardIndex;
    const I16 result =
        Watched("Register_Card", [&] { return Register_Card(PCI_7300A_RevB, static_cast<U16>(cardIndex)); });
    if (!CheckStatus(result, "Register_Card")) return false;
    m_CardNumber = static_cast<std::uint16_t>(result);
    return GetBaseAddress();
}

void CardCore::Release() {
    // With abandoned threads the registration is kept for them. A failed Release_Card still marks
    // the card unregistered.
    if (!IsRegistered() || m_ThreadsAbandoned) return;
    CheckStatus(Watched("Release_Card", [&] { return Release_Card(m_CardNumber); }), "Release_Card");
    m_CardNumber = kNotRegistered;
}

// m_SampleBits changes only on success. AllocateBuffers refuses while it is 0, so Configure must
// succeed before buffers exist.
bool CardCore::Configure(int sampleBits) {
    if ((sampleBits != 8 && sampleBits != 16 && sampleBits != 32) || !IsRegistered()) return false;
    if (!GetBaseAddress()) return false;
    const I16 status = Watched("DI_7300B_Config", [&] {
        return DI_7300B_Config(m_CardNumber, static_cast<U16>(sampleBits), 2, 0, 1, 0, 1, 1);
    });
    if (!CheckStatus(status, "DI_7300B_Config")) return false;
    m_SampleBits = sampleBits;
    return true;
}

// Old buffers are freed before the request is checked, so an invalid request still leaves no
// buffers. The sample count must be even and at least 1. All buffers together must fit the card's
// initial memory. Example: 16-bit samples and 524288 samples give 1 MiB per buffer, so 4 buffers
// need 4 MiB.
bool CardCore::AllocateBuffers(int count, int numberOfSamples) {
    if (m_ThreadsAbandoned) return false;
    FreeBuffers();
    if (count < 1 || count > AcquisitionCard::kMaxBuffers || numberOfSamples < 1 ||
        numberOfSamples % 2 != 0 || !IsRegistered() || m_SampleBits == 0)
        return false;
    const std::int64_t bufferBytes = static_cast<std::int64_t>(numberOfSamples) * (m_SampleBits / 8);
    // bufferBytes is 64-bit, so the product can't overflow for up to kMaxBuffers buffers.
    if (count * bufferBytes > InitialMemoryBytes()) return false;
    m_BufferBytes = static_cast<std::size_t>(bufferBytes);
    for (int i = 0; i < count; ++i) {
        auto* buffer = static_cast<std::uint8_t*>(platform::allocate_large(m_BufferBytes));
        if (buffer == nullptr) {
            // Only the i buffers allocated so far are counted, so FreeBuffers releases exactly
            // those.
            m_BufferCount = i;
            FreeBuffers();
            return false;
        }
        m_BufferAddress[i] = buffer;
        m_NumberOfSamples[i] = numberOfSamples;
    }
    m_BufferCount = count;
    return true;
}

void CardCore::FreeBuffers() {
    // Abandoned threads may still write into the buffers, so they are never freed.
    if (m_ThreadsAbandoned) return;
    for (int i = 0; i < m_BufferCount; ++i) {
        platform::free_large(m_BufferAddress[i], m_BufferBytes);
        m_BufferAddress[i] = nullptr;
        m_NumberOfSamples[i] = 0;
    }
    m_BufferCount = 0;
}

bool CardCore::BuffersValid() const {
    for (int i = 0; i < m_BufferCount; ++i)
        if (m_BufferAddress[i] == nullptr || m_NumberOfSamples[i] <= 0) return false;
    return true;
}

void CardCore::ClearBuffers() {
    const std::size_t sampleBytes = static_cast<std::size_t>(m_SampleBits / 8);
    // sampleBytes times the sample count equals m_BufferBytes as set by AllocateBuffers, so each
    // whole buffer is cleared.
    for (int i = 0; i < m_BufferCount; ++i)
        if (m_BufferAddress[i] != nullptr && m_NumberOfSamples[i] > 0)
            platform::clear_owned_memory(m_BufferAddress[i],
                                         sampleBytes * static_cast<std::size_t>(m_NumberOfSamples[i]));
}

// An index outside 0..m_BufferCount-1 gives null here and 0 in GetNumberOfSamples.
void* CardCore::GetBufferAddress(int index) const {
    return index >= 0 && index < m_BufferCount ? m_BufferAddress[index] : nullptr;
}

int CardCore::GetNumberOfSamples(int index) const {
    return index >= 0 && index < m_BufferCount ? m_NumberOfSamples[index] : 0;
}

// The card library reports kilobytes. Returns 0 when unregistered or when the query fails, which
// makes AllocateBuffers refuse any request.
std::int64_t CardCore::InitialMemoryBytes() {
    if (!IsRegistered()) return 0;
    std::uint32_t memSizeKb = 0;
    if (!CheckStatus(Watched("DI_InitialMemoryAllocated",
                             [&] { return DI_InitialMemoryAllocated(m_CardNumber, &memSizeKb); }),
                     "DI_InitialMemoryAllocated"))
        return 0;
    return static_cast<std::int64_t>(memSizeKb) * 1024;
}

bool CardCore::WriteOutputPort(int value) {
    if (!IsRegistered()) return false;
    const I16 status = Watched("DO_WritePort", [&] {
        // Only the low four bits are written: a value of 0x1F writes 0xF.
        return DO_WritePort(m_CardNumber, kOutputPort, static_cast<std::uint32_t>(value) & 0xF);
    });
    if (CheckStatus(status, "DO_WritePort")) return true;
    // Besides the debug trace and error name from CheckStatus, the failure is also reported by
    // ReportFailedCall.
    ReportFailedCall("DO_WritePort", status);
    return false;
}

bool CardCore::WriteOutputLine(int line, bool on) {
    if (line < 0 || line > 3 || !IsRegistered()) return false;
    // The start pulse of every run: a failure is named on the console like the input thread's.
    const I16 status = Watched("DO_WriteLine", [&] {
        return DO_WriteLine(m_CardNumber, kOutputPort, static_cast<U16>(line), on ? 1 : 0);
    });
    if (CheckStatus(status, "DO_WriteLine")) return true;
    ReportFailedCall("DO_WriteLine", status);
    return false;
}

// --- AcquisitionCard: every operation forwards to the state block ---
// The block is allocated without throwing; a card whose block could not be allocated fails everything.

AcquisitionCard::AcquisitionCard() : m_Core(new (std::nothrow) CardCore(this)) {}

AcquisitionCard::~AcquisitionCard() {
    if (m_Core == nullptr) return;
    // The block is deleted only when Destroy ended every thread; otherwise it is retired and stays
    // allocated.
    if (m_Core->Destroy())
        delete m_Core;
    else
        CardCore::Retire(m_Core);
}

bool AcquisitionCard::Register(int cardIndex) { return m_Core != nullptr && m_Core->Register(cardIndex); }
void AcquisitionCard::Release() {
    if (m_Core != nullptr) m_Core->Release();
}
bool AcquisitionCard::IsRegistered() const { return m_Core != nullptr && m_Core->IsRegistered(); }
bool AcquisitionCard::Configure(int sampleBits) { return m_Core != nullptr && m_Core->Configure(sampleBits); }
int AcquisitionCard::GetSampleBits() const { return m_Core != nullptr ? m_Core->m_SampleBits : 0; }
bool AcquisitionCard::AllocateBuffers(int count, int numberOfSamples) {
    return m_Core != nullptr && m_Core->AllocateBuffers(count, numberOfSamples);
}
void AcquisitionCard::FreeBuffers() {
    if (m_Core != nullptr) m_Core->FreeBuffers();
}
bool AcquisitionCard::BuffersValid() const { return m_Core != nullptr && m_Core->BuffersValid(); }
void AcquisitionCard::ClearBuffers() {
    if (m_Core != nullptr) m_Core->ClearBuffers();
}
void* AcquisitionCard::GetBufferAddress(int index) const {
    return m_Core != nullptr ? m_Core->GetBufferAddress(index) : nullptr;
}
int AcquisitionCard::GetNumberOfSamples(int index) const {
    return m_Core != nullptr ? m_Core->GetNumberOfSamples(index) : 0;
}
int AcquisitionCard::GetFilledSamples(int index) const {
    return m_Core != nullptr ? m_Core->GetFilledSamples(index) : 0;
}
// Unlike the other queries, a missing state block answers true here.
bool AcquisitionCard::MayHoldBuffer() const { return m_Core == nullptr || m_Core->MayHoldBuffer(); }

std::int64_t AcquisitionCard::GetBuffersToScan() const {
    return m_Core != nullptr ? m_Core->GetBuffersToScan() : 0;
}

std::uint64_t AcquisitionCard::GetSampleTime(std::int64_t sample, std::int32_t statedHz) const {
    return m_Core == nullptr ? 0 : m_Core->GetSampleTime(sample, statedHz);
}

int AcquisitionCard::GetFilledBuffersWaiting() const {
    return m_Core != nullptr ? m_Core->GetFilledBuffersWaiting() : 0;
}
// True when either the input trace or the dispatch trace has its Named flag set.
bool AcquisitionCard::HasHungCall() const {
    return m_Core != nullptr && (m_Core->m_InputTrace.Named.load() || m_Core->m_DispatchTrace.Named.load());
}
bool AcquisitionCard::HasAbandonedThreads() const { return m_Core != nullptr && m_Core->m_ThreadsAbandoned; }
int AcquisitionCard::GetBufferCount() const { return m_Core != nullptr ? m_Core->m_BufferCount : 0; }
int AcquisitionCard::InitialMemoryBytes() {
    if (m_Core == nullptr) return 0;
    const std::int64_t bytes = m_Core->InitialMemoryBytes();
    // The 64-bit byte count is clamped to INT_MAX to fit the int result.
    return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}
bool AcquisitionCard::WriteOutputPort(int value) {
    return m_Core != nullptr && m_Core->WriteOutputPort(value);
}
bool AcquisitionCard::WriteOutputLine(int line, bool on) {
    return m_Core != nullptr && m_Core->WriteOutputLine(line, on);
}
// Without a state block the trace and error name are still printed, but no status is stored.
bool AcquisitionCard::CheckStatus(std::int16_t status, const char* functionName) {
    if (m_Core != nullptr) return m_Core->CheckStatus(status, functionName);
    if (functionName != nullptr) DebugOutput()("%s( )\n", functionName);
    if (status < 0) PrintErrorName(status);
    return status >= 0;
}
std::int16_t AcquisitionCard::GetLastStatus() const {
    return m_Core != nullptr ? m_Core->m_LastStatus.load(std::memory_order_relaxed) : 0;
}
FailedCall AcquisitionCard::GetLastFailedCall() const {
    return m_Core != nullptr ? m_Core->GetLastFailedCall() : FailedCall{};
}
const char* AcquisitionCard::GetLastFailedFunction() const { return GetLastFailedCall().Function; }

bool AcquisitionCard::SetCallback(BufferCallback function, void* context, int workerCount) {
    return m_Core != nullptr && m_Core->SetCallback(function, context, workerCount);
}
void AcquisitionCard::SetStopOnOverrun(bool on) {
    if (m_Core != nullptr) m_Core->m_StopOnOverrun.store(on, std::memory_order_relaxed);
}
void AcquisitionCard::SetEndOnOverrun(bool on) {
    if (m_Core != nullptr) m_Core->m_EndOnOverrun.store(on, std::memory_order_relaxed);
}
bool AcquisitionCard::CreateThreads() { return m_Core != nullptr && m_Core->CreateThreads(); }
bool AcquisitionCard::RunThreads() { return m_Core != nullptr && m_Core->RunThreads(); }
void AcquisitionCard::EndThreads() {
    if (m_Core != nullptr) m_Core->EndThreads();
}
bool AcquisitionCard::StartAcquisition(int timeoutMs) {
    return m_Core != nullptr && m_Core->StartAcquisition(timeoutMs);
}
bool AcquisitionCard::StopAcquisition(int timeoutMs) {
    return m_Core != nullptr && m_Core->StopAcquisition(timeoutMs);
}
bool AcquisitionCard::StartDispatch(int timeoutMs) {
    return m_Core != nullptr && m_Core->StartDispatch(timeoutMs);
}
bool AcquisitionCard::StartInput(int timeoutMs) { return m_Core != nullptr && m_Core->StartInput(timeoutMs); }
bool AcquisitionCard::StopInput(int timeoutMs) { return m_Core != nullptr && m_Core->StopInput(timeoutMs); }
bool AcquisitionCard::RequestStopInput() { return m_Core != nullptr && m_Core->RequestStopInput(); }
bool AcquisitionCard::WaitInputStopped(int timeoutMs) {
    // With no state block there is no input to wait for, so this returns true.
    return m_Core == nullptr || m_Core->WaitInputStopped(timeoutMs);
}
bool AcquisitionCard::IsInputStopped() const { return m_Core != nullptr && m_Core->InputStopped(); }
bool AcquisitionCard::RequestStopDispatch() { return m_Core != nullptr && m_Core->RequestStopDispatch(); }

void AcquisitionCard::HurryStop() {
    // Only stores the shorter bound in m_StopBoundMs; the stop code reads it when it waits.
    if (m_Core != nullptr) m_Core->m_StopBoundMs.store(kHurriedStopMs, std::memory_order_relaxed);
}

bool AcquisitionCard::WaitDispatchStopped(int timeoutMs) {
    return m_Core != nullptr && m_Core->WaitDispatchStopped(timeoutMs);
}

bool AcquisitionCard::StopDispatch(int timeoutMs) {
    return m_Core != nullptr && m_Core->StopDispatch(timeoutMs);
}
std::int64_t AcquisitionCard::GetRepeatedBuffers() const {
    return m_Core != nullptr ? m_Core->m_RepeatedBuffers.load(std::memory_order_relaxed) : 0;
}
std::int64_t AcquisitionCard::GetSamplesLostAtStop() const {
    return m_Core != nullptr ? m_Core->m_UnplacedSamples.load(std::memory_order_relaxed) : 0;
}
std::int64_t AcquisitionCard::GetBufferSequence(int index) const {
    // Indexes are checked against kMaxBuffers, not the allocated count. Out of range gives 0 here
    // and -1 in GetBufferLossUntil.
    if (m_Core == nullptr || index < 0 || index >= kMaxBuffers) return 0;
    return m_Core->m_BufferSequence[index].load(std::memory_order_relaxed);
}
std::int64_t AcquisitionCard::GetBufferLossUntil(int index) const {
    if (m_Core == nullptr || index < 0 || index >= kMaxBuffers) return -1;
    return m_Core->m_BufferLossUntil[index].load(std::memory_order_relaxed);
}
int AcquisitionCard::GetLastInputResult() const {
    return m_Core != nullptr ? m_Core->m_LastInputResult.load(std::memory_order_acquire) : 0;
}
int AcquisitionCard::GetThreadExitCode(int slot) const {
    return m_Core != nullptr ? m_Core->GetThreadExitCode(slot) : -1;
}

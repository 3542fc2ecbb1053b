#pragma once
// The card library functions the card layer calls. Each call goes through the table of entry points in
// use, chosen once at start-up (cards/card_library.h) before any card is touched: the vendor's library
// loaded at run time, or the simulator. Until a table is chosen every function fails with
// ErrorOpenDriverFailed, so nothing ever runs on simulated data unasked.
#include <cstdint>

#include "cards/pcidask_library.h"

namespace pcidask_detail {
// Fails every call: the state before a card library is chosen.
inline constexpr PciDaskEntryPoints NoCardLibrary = {
#define PCIDASK_NO_ENTRY_POINT(name, parameters, arguments) \
    [](auto...) -> I16 { return ErrorOpenDriverFailed; },
    PCIDASK_ENTRY_POINTS(PCIDASK_NO_ENTRY_POINT)
#undef PCIDASK_NO_ENTRY_POINT
};
// Written only before the card threads exist (start-up), read by every call.
inline const PciDaskEntryPoints* ActiveCardLibrary = &NoCardLibrary;
}  // namespace pcidask_detail

// Makes `library` the table every call goes through; it must outlive all calls. Call before any card
// thread exists.
inline void UseCardLibrary(const PciDaskEntryPoints& library) {
    pcidask_detail::ActiveCardLibrary = &library;
}
inline const PciDaskEntryPoints& CardLibrary() { return *pcidask_detail::ActiveCardLibrary; }

namespace pcidask_detail {
// A 32-bit count from the library's U32 (8 bytes on Linux): modulo 2^32, as the counts are defined.
inline std::uint32_t Count32(U32 value) { return static_cast<std::uint32_t>(value); }
// A 32-bit size or address: a value beyond 32 bits saturates instead of wrapping to a small one.
inline std::uint32_t Size32(U32 value) {
    // Bits above 32 (written in two shifts, which are defined for a 32-bit U32 too).
    return (value >> 16 >> 16) != 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}
}  // namespace pcidask_detail

// The 14 functions as the card layer calls them, with the program's fixed-width types (std::uint32_t, bool)
// in place of the boundary types of cards/pcidask_library.h: every out-parameter is filled through a
// variable of the library's own type, then converted; a null out-pointer is passed on as null.
inline I16 Register_Card(U16 cardType, U16 cardIndex) {
    return CardLibrary().Register_Card(cardType, cardIndex);
}
inline I16 Release_Card(U16 cardNumber) { return CardLibrary().Release_Card(cardNumber); }
inline I16 GetBaseAddr(U16 cardNumber, std::uint32_t* baseAddress1, std::uint32_t* baseAddress2) {
    U32 address1 = 0;
    U32 address2 = 0;
    const I16 status = CardLibrary().GetBaseAddr(cardNumber, baseAddress1 != nullptr ? &address1 : nullptr,
                                                 baseAddress2 != nullptr ? &address2 : nullptr);
    if (baseAddress1 != nullptr) *baseAddress1 = pcidask_detail::Size32(address1);
    if (baseAddress2 != nullptr) *baseAddress2 = pcidask_detail::Size32(address2);
    return status;
}
inline I16 DI_7300B_Config(U16 cardNumber, U16 portWidth, U16 triggerSource, U16 waitStatus, U16 terminator,
                           U16 controlPolarity, bool clearFifo, bool disableDi) {
    return CardLibrary().DI_7300B_Config(cardNumber, portWidth, triggerSource, waitStatus, terminator,
                                         controlPolarity, clearFifo ? 1 : 0, disableDi ? 1 : 0);
}
inline I16 DI_InitialMemoryAllocated(U16 cardNumber, std::uint32_t* memSizeKb) {
    U32 kb = 0;
    const I16 status =
        CardLibrary().DI_InitialMemoryAllocated(cardNumber, memSizeKb != nullptr ? &kb : nullptr);
    if (memSizeKb != nullptr) *memSizeKb = pcidask_detail::Size32(kb);
    return status;
}
inline I16 DO_WritePort(U16 cardNumber, U16 port, std::uint32_t value) {
    return CardLibrary().DO_WritePort(cardNumber, port, static_cast<U32>(value));
}
inline I16 DO_WriteLine(U16 cardNumber, U16 port, U16 line, U16 state) {
    return CardLibrary().DO_WriteLine(cardNumber, port, line, state);
}
inline I16 DI_AsyncDblBufferOverrun(U16 cardNumber, U16 operation, U16* overrunStatus) {
    return CardLibrary().DI_AsyncDblBufferOverrun(cardNumber, operation, overrunStatus);
}
inline I16 DI_ContMultiBufferSetup(U16 cardNumber, void* buffer, std::uint32_t sampleCount, U16* bufferId) {
    return CardLibrary().DI_ContMultiBufferSetup(cardNumber, buffer, static_cast<U32>(sampleCount), bufferId);
}
inline I16 DI_ContMultiBufferStart(U16 cardNumber, U16 port, F64 sampleRate) {
    return CardLibrary().DI_ContMultiBufferStart(cardNumber, port, sampleRate);
}
inline I16 DI_ContStatus(U16 cardNumber, U16* contStatus) {
    return CardLibrary().DI_ContStatus(cardNumber, contStatus);
}
inline I16 DI_AsyncMultiBufferNextReady(U16 cardNumber, bool* nextReady, U16* bufferId) {
    BOOLEAN ready = 0;
    const I16 status = CardLibrary().DI_AsyncMultiBufferNextReady(
        cardNumber, nextReady != nullptr ? &ready : nullptr, bufferId);
    if (nextReady != nullptr) *nextReady = ready != 0;
    return status;
}
inline I16 DI_AsyncMultiBuffersHandled(U16 cardNumber, U16 count, U16* bufferIds) {
    return CardLibrary().DI_AsyncMultiBuffersHandled(cardNumber, count, bufferIds);
}
inline I16 DI_AsyncClear(U16 cardNumber, std::uint32_t* accessCount) {
    U32 count = 0;
    const I16 status = CardLibrary().DI_AsyncClear(cardNumber, accessCount != nullptr ? &count : nullptr);
    if (accessCount != nullptr) *accessCount = pcidask_detail::Count32(count);
    return status;
}

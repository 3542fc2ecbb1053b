// A card library compiled from the vendor's declarations (vendor_declarations.h): the 14 functions pass
// each call to the simulator, and write every out-parameter at the full width of the vendor's type (8-byte
// U32, int-sized BOOLEAN). The accessCount of DI_AsyncClear carries high bits, as a 64-bit count would:
// the program uses it modulo 2^32. Parameters passed by value are checked at the vendor's width: a U32 with
// bits above 32, or a BOOLEAN other than FALSE and TRUE, fails the call with ErrorUndefinedParameter (-64).
#include "tests/vendor_style/vendor_declarations.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#define EXPORT __attribute__((visibility("default")))

namespace {

constexpr I16 kUndefinedParameter = -64;

// The simulator's functions, declared here with the vendor's types: its table as this library sees it.
struct SimulatorTable {
    I16 (*Register_Card)(U16, U16);
    I16 (*Release_Card)(U16);
    I16 (*GetBaseAddr)(U16, U32*, U32*);
    I16 (*DI_7300B_Config)(U16, U16, U16, U16, U16, U16, BOOLEAN, BOOLEAN);
    I16 (*DI_InitialMemoryAllocated)(U16, U32*);
    I16 (*DO_WritePort)(U16, U16, U32);
    I16 (*DO_WriteLine)(U16, U16, U16, U16);
    I16 (*DI_AsyncDblBufferOverrun)(U16, U16, U16*);
    I16 (*DI_ContMultiBufferSetup)(U16, void*, U32, U16*);
    I16 (*DI_ContMultiBufferStart)(U16, U16, F64);
    I16 (*DI_ContStatus)(U16, U16*);
    I16 (*DI_AsyncMultiBufferNextReady)(U16, BOOLEAN*, U16*);
    I16 (*DI_AsyncMultiBuffersHandled)(U16, U16, U16*);
    I16 (*DI_AsyncClear)(U16, U32*);
};

}  // namespace

extern "C" const void* zfg_simulator_entry_points();

static const SimulatorTable& Sim() {
    return *static_cast<const SimulatorTable*>(zfg_simulator_entry_points());
}

static bool FitsIn32(U32 value) { return value <= 0xFFFFFFFFul; }

extern "C" {

EXPORT I16 Register_Card(U16 CardType, U16 card_num) { return Sim().Register_Card(CardType, card_num); }
EXPORT I16 Release_Card(U16 CardNumber) { return Sim().Release_Card(CardNumber); }

EXPORT I16 GetBaseAddr(U16 wCardNumber, U32* BaseAddr, U32* BaseAddr2) {
    U32 first = 0;
    U32 second = 0;
    const I16 status = Sim().GetBaseAddr(wCardNumber, &first, &second);
    if (BaseAddr) *BaseAddr = first;
    if (BaseAddr2) *BaseAddr2 = second;
    return status;
}

EXPORT I16 DI_7300B_Config(U16 wCardNumber, U16 PortWidth, U16 TrigSource, U16 WaitStatus, U16 Terminator,
                           U16 I_Cntrl_Pol, BOOLEAN clear_fifo, BOOLEAN disable_di) {
    if ((clear_fifo != FALSE && clear_fifo != TRUE) || (disable_di != FALSE && disable_di != TRUE))
        return kUndefinedParameter;
    return Sim().DI_7300B_Config(wCardNumber, PortWidth, TrigSource, WaitStatus, Terminator, I_Cntrl_Pol,
                                 clear_fifo, disable_di);
}

EXPORT I16 DI_InitialMemoryAllocated(U16 CardNumber, U32* DmaSize) {
    U32 size = 0;
    const I16 status = Sim().DI_InitialMemoryAllocated(CardNumber, &size);
    if (DmaSize) *DmaSize = size;
    return status;
}

EXPORT I16 DO_WritePort(U16 CardNumber, U16 Port, U32 Value) {
    if (!FitsIn32(Value)) return kUndefinedParameter;
    return Sim().DO_WritePort(CardNumber, Port, Value);
}

EXPORT I16 DO_WriteLine(U16 CardNumber, U16 Port, U16 Line, U16 State) {
    return Sim().DO_WriteLine(CardNumber, Port, Line, State);
}

EXPORT I16 DI_AsyncDblBufferOverrun(U16 CardNumber, U16 op, U16* overrunFlag) {
    return Sim().DI_AsyncDblBufferOverrun(CardNumber, op, overrunFlag);
}

EXPORT I16 DI_ContMultiBufferSetup(U16 CardNumber, void* pwBuffer, U32 dwReadCount, U16* BufferId) {
    if (!FitsIn32(dwReadCount)) return kUndefinedParameter;
    return Sim().DI_ContMultiBufferSetup(CardNumber, pwBuffer, dwReadCount, BufferId);
}

EXPORT I16 DI_ContMultiBufferStart(U16 CardNumber, U16 Port, F64 SampleRate) {
    return Sim().DI_ContMultiBufferStart(CardNumber, Port, SampleRate);
}

EXPORT I16 DI_ContStatus(U16 CardNumber, U16* Status) { return Sim().DI_ContStatus(CardNumber, Status); }

EXPORT I16 DI_AsyncMultiBufferNextReady(U16 CardNumber, BOOLEAN* bNextReady, U16* wBufferId) {
    BOOLEAN ready = FALSE;
    const I16 status = Sim().DI_AsyncMultiBufferNextReady(CardNumber, &ready, wBufferId);
    if (bNextReady) *bNextReady = ready != FALSE ? TRUE : FALSE;
    return status;
}

EXPORT I16 DI_AsyncMultiBuffersHandled(U16 CardNumber, U16 bufcnt, U16* buf_ids) {
    return Sim().DI_AsyncMultiBuffersHandled(CardNumber, bufcnt, buf_ids);
}

EXPORT I16 DI_AsyncClear(U16 CardNumber, U32* AccessCnt) {
    U32 count = 0;
    const I16 status = Sim().DI_AsyncClear(CardNumber, &count);
    if (AccessCnt) *AccessCnt = (count & 0xFFFFFFFFul) | (3ul << 32);
    return status;
}

}  // extern "C"

#pragma once
// The binary interface of the vendor's card library (PCI-DASK), written for this program: its integer
// types, status codes and the 14 functions the card layer calls, as a table of entry points. This header
// is shared by the card layer (cards/pcidask.h), by the loader that fills the table from the vendor's
// library (cards/card_library.cpp) and by the simulator, which exports the same functions.
//
// The types are the vendor's, per system, as its public headers declare them, so that a real library reads
// and writes exactly the bytes it expects through every parameter:
// - Linux x86-64: `typedef unsigned long U32; typedef long I32; typedef enum { FALSE, TRUE } BOOLEAN;`, no
//   calling-convention keyword: U32 and I32 are 8 bytes, BOOLEAN is the size of an int (4 bytes).
// - Windows x64: the same `unsigned long` U32 and `long` I32, 4 bytes there; BOOLEAN from the system
//   headers, one byte; the functions are declared __stdcall, which has no effect on x64.
// I16/U16 are 16-bit and F64 a double everywhere. These types belong to the boundary only: the program's own
// code uses fixed-width types and converts at the calls in cards/pcidask.h. Only 64-bit builds are supported:
// the 32-bit Windows library uses another calling convention.
#include <cstdint>

using I16 = std::int16_t;
using U16 = std::uint16_t;
using F64 = double;
typedef unsigned long U32;
typedef long I32;
#if defined(_WIN32)
typedef unsigned char BOOLEAN;
static_assert(sizeof(U32) == 4 && sizeof(I32) == 4 && sizeof(BOOLEAN) == 1,
              "the card library's Windows x64 types: 4-byte U32 and I32, 1-byte BOOLEAN");
#else
// An enumeration of FALSE and TRUE in the vendor's header: passed and stored like an unsigned int.
typedef unsigned int BOOLEAN;
static_assert(sizeof(U32) == 8 && sizeof(I32) == 8 && sizeof(BOOLEAN) == 4,
              "the card library's Linux x86-64 types: 8-byte U32 and I32, int-sized BOOLEAN");
#endif

// Card type code of the PCI-7300A Rev.B.
constexpr U16 PCI_7300A_RevB = 15;

// Error codes, in one list: X(name, code); every one of them has its name as its message
// (cards/error_names.h). Success is NoError (0), or any other code of 0 or more.
#define PCIDASK_STATUS_CODES(X)        \
    X(ErrorUnknownCardType, -1)        \
    X(ErrorInvalidCardNumber, -2)      \
    X(ErrorTooManyCardRegistered, -3)  \
    X(ErrorCardNotRegistered, -4)      \
    X(ErrorFuncNotSupport, -5)         \
    X(ErrorInvalidIoChannel, -6)       \
    X(ErrorInvalidAdRange, -7)         \
    X(ErrorContIoNotAllowed, -8)       \
    X(ErrorDiffRangeNotSupport, -9)    \
    X(ErrorLastChannelNotZero, -10)    \
    X(ErrorChannelNotDescending, -11)  \
    X(ErrorChannelNotAscending, -12)   \
    X(ErrorOpenDriverFailed, -13)      \
    X(ErrorOpenEventFailed, -14)       \
    X(ErrorTransferCountTooLarge, -15) \
    X(ErrorNotDoubleBufferMode, -16)   \
    X(ErrorInvalidSampleRate, -17)     \
    X(ErrorInvalidCounterMode, -18)    \
    X(ErrorInvalidCounter, -19)        \
    X(ErrorInvalidCounterState, -20)   \
    X(ErrorInvalidBinBcdParam, -21)    \
    X(ErrorBadCardType, -22)           \
    X(ErrorInvalidDaRefVoltage, -23)   \
    X(ErrorAdTimeOut, -24)             \
    X(ErrorNoAsyncAI, -25)             \
    X(ErrorNoAsyncAO, -26)             \
    X(ErrorNoAsyncDI, -27)             \
    X(ErrorNoAsyncDO, -28)             \
    X(ErrorNotInputPort, -29)          \
    X(ErrorNotOutputPort, -30)         \
    X(ErrorInvalidDioPort, -31)        \
    X(ErrorInvalidDioLine, -32)        \
    X(ErrorContIoActive, -33)          \
    X(ErrorDblBufModeNotAllowed, -34)  \
    X(ErrorConfigFailed, -35)          \
    X(ErrorInvalidPortDirection, -36)  \
    X(ErrorBeginThreadError, -37)      \
    X(ErrorInvalidPortWidth, -38)      \
    X(ErrorInvalidCtrSource, -39)      \
    X(ErrorOpenFile, -40)              \
    X(ErrorAllocateMemory, -41)        \
    X(ErrorDaVoltageOutOfRange, -42)   \
    X(ErrorDaExtRefNotAllowed, -43)    \
    X(ErrorDIODataWidthError, -44)     \
    X(ErrorTaskCodeError, -45)         \
    X(ErrorTriggerCountError, -46)     \
    X(ErrorInvalidTriggerMode, -47)    \
    X(ErrorInvalidTriggerType, -48)    \
    X(ErrorInvalidCounterValue, -50)   \
    X(ErrorInvalidEventHandle, -60)    \
    X(ErrorNoMessageAvailable, -61)    \
    X(ErrorEventMessgaeNotAdded, -62)  \
    X(ErrorCalibrationTimeOut, -63)    \
    X(ErrorUndefinedParameter, -64)    \
    X(ErrorInvalidBufferID, -65)       \
    X(ErrorConfigIoctl, -201)          \
    X(ErrorAsyncSetIoctl, -202)        \
    X(ErrorDBSetIoctl, -203)           \
    X(ErrorDBHalfReadyIoctl, -204)     \
    X(ErrorContOPIoctl, -205)          \
    X(ErrorContStatusIoctl, -206)      \
    X(ErrorPIOIoctl, -207)             \
    X(ErrorDIntSetIoctl, -208)         \
    X(ErrorWaitEvtIoctl, -209)         \
    X(ErrorOpenEvtIoctl, -210)         \
    X(ErrorCOSIntSetIoctl, -211)       \
    X(ErrorMemMapIoctl, -212)          \
    X(ErrorMemUMapSetIoctl, -213)      \
    X(ErrorCTRIoctl, -214)             \
    X(ErrorGetResIoctl, -215)          \
    X(ErrorCalIoctl, -216)

enum : I16 {
    NoError = 0,
#define PCIDASK_STATUS_CODE(name, code) name = code,
    PCIDASK_STATUS_CODES(PCIDASK_STATUS_CODE)
#undef PCIDASK_STATUS_CODE
};

static_assert(sizeof(I16) == 2 && sizeof(U16) == 2 && sizeof(F64) == 8, "the card library's fixed sizes");
static_assert(sizeof(void*) == 8, "the card library is used by 64-bit builds only");

// The 14 functions, in one list: X(name, parameters, arguments). Every function returns a signed 16-bit
// status: 0 or more is success (Register_Card returns the card number), a negative value is one of the
// error codes above. "out" parameters are filled by the call.
//
// Register_Card(cardType, cardIndex): registers card cardIndex of type cardType (15 = PCI-7300A Rev.B);
//     the result is the card number, 0 to 31.
// Release_Card(cardNumber): frees a registered card for another registration.
// GetBaseAddr(cardNumber, out baseAddress1, out baseAddress2): base addresses of the card's I/O regions.
// DI_7300B_Config(cardNumber, portWidth 8/16/32, triggerSource, waitStatus, terminator, controlPolarity,
//     clearFifo, disableDi): configures the digital-input port.
// DI_InitialMemoryAllocated(cardNumber, out memSizeKb): DMA memory the driver reserved for the card, KiB.
// DO_WritePort(cardNumber, port, value): writes the value's low bits to the digital-output port.
// DO_WriteLine(cardNumber, port, line, state): sets one digital-output line to state 0 or 1.
// DI_AsyncDblBufferOverrun(cardNumber, operation, out overrunStatus): operation 1 clears the overrun
//     flag; operation 0 reads it (non-zero: overrun).
// DI_ContMultiBufferSetup(cardNumber, buffer, sampleCount, out bufferId): adds a buffer to the card's
//     ring; bufferId is its position in setup order.
// DI_ContMultiBufferStart(cardNumber, port, sampleRate): starts continuous input into the ring.
// DI_ContStatus(cardNumber, out contStatus): input status bits; bit 0 is an overrun.
// DI_AsyncMultiBufferNextReady(cardNumber, out nextReady, out bufferId): when nextReady is non-zero,
//     bufferId names a full buffer and every earlier one in ring order is full too.
// DI_AsyncMultiBuffersHandled(cardNumber, count, bufferIds): gives count buffers back for refilling.
// DI_AsyncClear(cardNumber, out accessCount): stops continuous input; accessCount receives the samples the
//     card transferred into the ring since the run's start (DI_ContMultiBufferStart), used modulo 2^32 (a
//     Linux library may count in all 64 bits of its U32): every full buffer's samples plus those already in
//     the buffer being filled. Samples lost in an
//     overrun are not counted. 0 when input was not running.
#define PCIDASK_ENTRY_POINTS(X)                                                                              \
    X(Register_Card, (U16 cardType, U16 cardIndex), (cardType, cardIndex))                                   \
    X(Release_Card, (U16 cardNumber), (cardNumber))                                                          \
    X(GetBaseAddr, (U16 cardNumber, U32 * baseAddress1, U32 * baseAddress2),                                 \
      (cardNumber, baseAddress1, baseAddress2))                                                              \
    X(DI_7300B_Config,                                                                                       \
      (U16 cardNumber, U16 portWidth, U16 triggerSource, U16 waitStatus, U16 terminator,                     \
       U16 controlPolarity, BOOLEAN clearFifo, BOOLEAN disableDi),                                           \
      (cardNumber, portWidth, triggerSource, waitStatus, terminator, controlPolarity, clearFifo, disableDi)) \
    X(DI_InitialMemoryAllocated, (U16 cardNumber, U32 * memSizeKb), (cardNumber, memSizeKb))                 \
    X(DO_WritePort, (U16 cardNumber, U16 port, U32 value), (cardNumber, port, value))                        \
    X(DO_WriteLine, (U16 cardNumber, U16 port, U16 line, U16 state), (cardNumber, port, line, state))        \
    X(DI_AsyncDblBufferOverrun, (U16 cardNumber, U16 operation, U16 * overrunStatus),                        \
      (cardNumber, operation, overrunStatus))                                                                \
    X(DI_ContMultiBufferSetup, (U16 cardNumber, void* buffer, U32 sampleCount, U16* bufferId),               \
      (cardNumber, buffer, sampleCount, bufferId))                                                           \
    X(DI_ContMultiBufferStart, (U16 cardNumber, U16 port, F64 sampleRate), (cardNumber, port, sampleRate))   \
    X(DI_ContStatus, (U16 cardNumber, U16 * contStatus), (cardNumber, contStatus))                           \
    X(DI_AsyncMultiBufferNextReady, (U16 cardNumber, BOOLEAN * nextReady, U16 * bufferId),                   \
      (cardNumber, nextReady, bufferId))                                                                     \
    X(DI_AsyncMultiBuffersHandled, (U16 cardNumber, U16 count, U16 * bufferIds),                             \
      (cardNumber, count, bufferIds))                                                                        \
    X(DI_AsyncClear, (U16 cardNumber, U32 * accessCount), (cardNumber, accessCount))

// One pointer per function, named like the function.
struct PciDaskEntryPoints {
#define PCIDASK_ENTRY_POINT_MEMBER(name, parameters, arguments) I16(*name) parameters;
    PCIDASK_ENTRY_POINTS(PCIDASK_ENTRY_POINT_MEMBER)
#undef PCIDASK_ENTRY_POINT_MEMBER
};

// The functions' names, in the order of the list above.
inline constexpr const char* kPciDaskFunctionNames[] = {
#define PCIDASK_FUNCTION_NAME(name, parameters, arguments) #name,
    PCIDASK_ENTRY_POINTS(PCIDASK_FUNCTION_NAME)
#undef PCIDASK_FUNCTION_NAME
};

// The simulator's entry points (sim/): simulated cards and a simulated camera.
extern const PciDaskEntryPoints SimulatedCardLibrary;

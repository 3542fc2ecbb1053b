#pragma once
// Declarations of the card library functions the card layer calls, written for this program.
// Every function returns a signed 16-bit status: 0 or more is success (Register_Card returns the card
// number), a negative value is one of the error codes below. The simulator in sim/ implements them all.
#include <cstdint>

using I16 = std::int16_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using F64 = double;
using BOOLEAN = std::uint8_t;

// Card type code of the PCI-7300A Rev.B.
constexpr U16 PCI_7300A_RevB = 15;

// Status codes.
enum : I16 {
    NoError = 0,
    ErrorUnknownCardType = -1,
    ErrorInvalidCardNumber = -2,
    ErrorTooManyCardRegistered = -3,
    ErrorCardNotRegistered = -4,
    ErrorFuncNotSupport = -5,
    ErrorInvalidIoChannel = -6,
    ErrorInvalidAdRange = -7,
    ErrorContIoNotAllowed = -8,
    ErrorDiffRangeNotSupport = -9,
    ErrorLastChannelNotZero = -10,
    ErrorChannelNotDescending = -11,
    ErrorChannelNotAscending = -12,
    ErrorOpenDriverFailed = -13,
    ErrorOpenEventFailed = -14,
    ErrorTransferCountTooLarge = -15,
    ErrorNotDoubleBufferMode = -16,
    ErrorInvalidSampleRate = -17,
    ErrorInvalidCounterMode = -18,
    ErrorInvalidCounter = -19,
    ErrorInvalidCounterState = -20,
    ErrorInvalidBinBcdParam = -21,
    ErrorBadCardType = -22,
    ErrorInvalidDaRefVoltage = -23,
    ErrorAdTimeOut = -24,
    ErrorNoAsyncAI = -25,
    ErrorNoAsyncAO = -26,
    ErrorNoAsyncDI = -27,
    ErrorNoAsyncDO = -28,
    ErrorNotInputPort = -29,
    ErrorNotOutputPort = -30,
    ErrorInvalidDioPort = -31,
    ErrorInvalidDioLine = -32,
    ErrorContIoActive = -33,
    ErrorDblBufModeNotAllowed = -34,
    ErrorConfigFailed = -35,
    ErrorInvalidPortDirection = -36,
    ErrorBeginThreadError = -37,
    ErrorInvalidPortWidth = -38,
    ErrorInvalidCtrSource = -39,
    ErrorOpenFile = -40,
    ErrorAllocateMemory = -41,
    ErrorDaVoltageOutOfRange = -42,
    ErrorDaExtRefNotAllowed = -43,
    ErrorDIODataWidthError = -44,
    ErrorTaskCodeError = -45,
    ErrorTriggerCountError = -46,
    ErrorInvalidTriggerMode = -47,
    ErrorInvalidTriggerType = -48,
    ErrorInvalidCounterValue = -50,
    ErrorInvalidEventHandle = -60,
    ErrorNoMessageAvailable = -61,
    ErrorEventMessgaeNotAdded = -62,
    ErrorCalibrationTimeOut = -63,
    ErrorUndefinedParameter = -64,
    ErrorInvalidBufferID = -65,
    ErrorConfigIoctl = -201,
    ErrorAsyncSetIoctl = -202,
    ErrorDBSetIoctl = -203,
    ErrorDBHalfReadyIoctl = -204,
    ErrorContOPIoctl = -205,
    ErrorContStatusIoctl = -206,
    ErrorPIOIoctl = -207,
    ErrorDIntSetIoctl = -208,
    ErrorWaitEvtIoctl = -209,
    ErrorOpenEvtIoctl = -210,
    ErrorCOSIntSetIoctl = -211,
    ErrorMemMapIoctl = -212,
    ErrorMemUMapSetIoctl = -213,
    ErrorCTRIoctl = -214,
    ErrorGetResIoctl = -215,
    ErrorCalIoctl = -216,
};

// Registers card cardIndex of type cardType; the result is the card number (0 to 31) or an error code.
I16 Register_Card(U16 cardType, U16 cardIndex);
// Frees a registered card for another registration.
I16 Release_Card(U16 cardNumber);
// Base addresses of the card's two I/O regions.
I16 GetBaseAddr(U16 cardNumber, U32* baseAddress1, U32* baseAddress2);
// Configures the digital-input port: width 8, 16 or 32 bits, then trigger source, wait status,
// terminator, control polarity, clear-FIFO and disable-DI flags.
I16 DI_7300B_Config(U16 cardNumber, U16 portWidth, U16 triggerSource, U16 waitStatus, U16 terminator,
                    U16 controlPolarity, BOOLEAN clearFifo, BOOLEAN disableDi);
// DMA memory the driver reserved for the card, in KiB.
I16 DI_InitialMemoryAllocated(U16 cardNumber, U32* memSizeKb);
// Writes the value's low bits to the digital-output port.
I16 DO_WritePort(U16 cardNumber, U16 port, U32 value);
// Sets one digital-output line to state 0 or 1.
I16 DO_WriteLine(U16 cardNumber, U16 port, U16 line, U16 state);
// Operation 1 clears the overrun flag; operation 0 reads it into overrunStatus (non-zero: overrun).
I16 DI_AsyncDblBufferOverrun(U16 cardNumber, U16 operation, U16* overrunStatus);
// Adds a buffer of sampleCount samples to the card's ring; bufferId is its position in setup order.
I16 DI_ContMultiBufferSetup(U16 cardNumber, void* buffer, U32 sampleCount, U16* bufferId);
// Starts continuous input into the ring.
I16 DI_ContMultiBufferStart(U16 cardNumber, U16 port, F64 sampleRate);
// Input status bits; bit 0 is an overrun.
I16 DI_ContStatus(U16 cardNumber, U16* contStatus);
// When nextReady is non-zero, bufferId names a full buffer; every earlier one in ring order is full too.
I16 DI_AsyncMultiBufferNextReady(U16 cardNumber, BOOLEAN* nextReady, U16* bufferId);
// Gives count buffers back to the card for refilling.
I16 DI_AsyncMultiBuffersHandled(U16 cardNumber, U16 count, U16* bufferIds);
// Stops continuous input; accessCount receives the samples the card transferred into the ring since the run's
// start (DI_ContMultiBufferStart), counted modulo 2^32: every full buffer's samples plus those already in
// the buffer being filled. Samples lost in an overrun are not counted. 0 when input was not running.
I16 DI_AsyncClear(U16 cardNumber, U32* accessCount);

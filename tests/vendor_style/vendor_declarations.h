/* The card library's interface written the way the vendor's public Linux header writes it: its own
   typedefs (U32 and I32 are `unsigned long` and `long`, BOOLEAN an enumeration) and C declarations without
   a calling-convention keyword. Written for the tests from the facts the program relies on; it shares
   nothing with cards/pcidask_library.h, so a library built from it shows whether the program's declarations
   match the vendor's binary interface. Linux x86-64 only. */
#ifndef ZFG_TESTS_VENDOR_DECLARATIONS_H
#define ZFG_TESTS_VENDOR_DECLARATIONS_H

typedef short I16;
typedef unsigned short U16;
typedef long I32;
typedef unsigned long U32;
typedef double F64;
typedef enum { FALSE, TRUE } BOOLEAN;

#define PCI_7300A_RB 15

#ifdef __cplusplus
extern "C" {
#endif

I16 Register_Card(U16 CardType, U16 card_num);
I16 Release_Card(U16 CardNumber);
I16 GetBaseAddr(U16 wCardNumber, U32* BaseAddr, U32* BaseAddr2);
I16 DI_7300B_Config(U16 wCardNumber, U16 PortWidth, U16 TrigSource, U16 WaitStatus, U16 Terminator,
                    U16 I_Cntrl_Pol, BOOLEAN clear_fifo, BOOLEAN disable_di);
I16 DI_InitialMemoryAllocated(U16 CardNumber, U32* DmaSize);
I16 DO_WritePort(U16 CardNumber, U16 Port, U32 Value);
I16 DO_WriteLine(U16 CardNumber, U16 Port, U16 Line, U16 State);
I16 DI_AsyncDblBufferOverrun(U16 CardNumber, U16 op, U16* overrunFlag);
I16 DI_ContMultiBufferSetup(U16 CardNumber, void* pwBuffer, U32 dwReadCount, U16* BufferId);
I16 DI_ContMultiBufferStart(U16 CardNumber, U16 Port, F64 SampleRate);
I16 DI_ContStatus(U16 CardNumber, U16* Status);
I16 DI_AsyncMultiBufferNextReady(U16 CardNumber, BOOLEAN* bNextReady, U16* wBufferId);
I16 DI_AsyncMultiBuffersHandled(U16 CardNumber, U16 bufcnt, U16* buf_ids);
I16 DI_AsyncClear(U16 CardNumber, U32* AccessCnt);

#ifdef __cplusplus
}
#endif

#endif

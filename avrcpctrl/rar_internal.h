// What the library's parts share: the process-wide state, the trace sink,
// and the steps one part calls in another.
#pragma once

#define RARORODEDUROR_BUILD
#include "avrcpctrl/RarOrodeDuror.h"

// Candidate instances of the outside AVRCP driver: RarOrodeDuror0 to RarOrodeDuror9.
constexpr LONG kCandidateCount = 10;

struct RarOrodeDurorState {
  LONG64 volatile RemoteAddress;  // where commands go
  LONG volatile VolumeValue;      // 0..255
  LONG volatile RepeatValue;
  LONG volatile ShuffleValue;
  // The object paths of the WMI commands; PathsReady while they may be used.
  BSTR CandidatePaths[kCandidateCount];
  BSTR DiscoveredPath;
  LONG volatile PathsReady;
  LONG volatile InstanceIndex;   // first candidate tried; only raised
  LONG volatile DiscoveredFlag;  // DiscoveredPath names a found instance
  // The event listener.
  HANDLE StopEvent;
  HANDLE ListenerThread;
  // Callback slots.
  PVOID volatile StringCallback;
  PVOID volatile NotifyChangedCallback;
  PVOID volatile NotSupportedCallback;
  PVOID volatile PlayStatusCallback;
  PVOID volatile AppSettingCallback;
  PVOID volatile SupportedValuesCallback;
  PVOID volatile SinkStatusCallback;
};
CVN_PROCESS_WIDE_EXTERN(RarOrodeDurorState, RarState);
// This process's copy.
inline RarOrodeDurorState& Rar() { return RarState; }

// Trace areas and levels of the library.
constexpr ULONG RAR_TRACE_COMMANDS = 0x100;  // WMI commands, service controls
constexpr ULONG RAR_TRACE_EVENTS = 0x200;    // event listener and sink
constexpr ULONG RAR_TRACE_PIPES = 0x400;     // sink command and status pipes
constexpr UCHAR RAR_LEVEL_ERROR = 2;
constexpr UCHAR RAR_LEVEL_INFORMATION = 4;
constexpr UCHAR RAR_LEVEL_VERBOSE = 5;

void RarTraceMessage(UCHAR level, ULONG area, const char* function, const wchar_t* format, ...);
#define RarTrace(level, area, ...) RarTraceMessage((level), (area), __func__, __VA_ARGS__)

// The ten candidate paths and the discovered path's prefix (at attach).
void BuildObjectPaths();
// Frees them; WMI commands fail from then on.
void ReleaseObjectPaths();
// One WMI command: 0 when carried out, 1 when not.
int WmiAvrcpCommand(BYTE cmd_type, BYTE cmd_para);
// One user-defined control to the audio service: its success flag.
BOOL SendServiceControl(DWORD control);

// An HRESULT as the %08lX of a trace message.
inline unsigned long Code(HRESULT hr) { return static_cast<unsigned long>(static_cast<ULONG>(hr)); }

inline PVOID LoadSlot(PVOID volatile* slot) { return InterlockedCompareExchangePointer(slot, nullptr, nullptr); }
inline LONG LoadLong(LONG volatile* value) { return InterlockedCompareExchange(value, 0, 0); }

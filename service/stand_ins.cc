// Stand-ins for sink playback and for the bridge to the AVRCP library, until
// those parts are built: each says in the trace what it was asked, and does
// the little of its part that the rest of the service relies on.
#include "service/outside_library.h"
#include "service/service.h"

namespace {

// The address of the last sink command from the library (its command pipe).
CVN_PROCESS_WIDE(LONG64 volatile, CommandAddress);

constexpr DWORD kSetCommandEvent = 143;
constexpr DWORD kSinkConnect = 144;
constexpr DWORD kSinkDisconnect = 145;

const wchar_t* LibraryCall(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: return L"RarOrodeDurorAvrcpServiceStop";
    case 130: return L"RarOrodeDurorConnect";
    case 131: return L"RarOrodeDurorDisconnect";
    case 132: return L"RarOrodeDurorPlay";
    case 133: return L"RarOrodeDurorPause";
    case 135: return L"RarOrodeDurorNextTrack";
    case 136: return L"RarOrodeDurorPrevTrack";
    default: return nullptr;
  }
}

}  // namespace

bool ProbeWaveOut() {
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_PLAYBACK, L"stand-in: ProbeWaveOut");
  return true;
}

int BeginSinkSession(ULONGLONG address, DWORD rate, DWORD channels) {
  VavOrureVoOrdinal8(address);
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_PLAYBACK, L"stand-in: BeginSinkSession %012llX %lu Hz %lu channels", address,
           rate, channels);
  return 0;
}

void EndSinkSession() { SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_PLAYBACK, L"stand-in: EndSinkSession"); }

void ControlDispatch(DWORD control) {
  const ULONGLONG address = static_cast<ULONGLONG>(InterlockedCompareExchange64(&CommandAddress, 0, 0));
  if (const wchar_t* call = LibraryCall(control)) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"stand-in: %ls", call);
  } else if (control == kSetCommandEvent) {
    SetEvent(CommandEvent);
  } else if (control == kSinkConnect) {
    SwitchToSinkRole(address);
  } else if (control == kSinkDisconnect) {
    DisconnectLinkAsync(address, kSinkRole);
  }
}

DWORD WINAPI CommandPipeReader(LPVOID) {
  for (;;) {
    if (WaitForSingleObject(CommandEvent, INFINITE) != WAIT_OBJECT_0) return 0;
    ResetEvent(CommandEvent);
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"stand-in: CommandPipeReader woken, no pipe to read");
  }
}

void StartNotifySinkStatus(ULONGLONG address, BYTE status) {
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"stand-in: NotifySinkStatus %012llX %u", address,
           static_cast<unsigned>(status));
}

void RarOrodeDurorSetBtAddr(ULONGLONG address) {
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"stand-in: RarOrodeDurorSetBtAddr %012llX", address);
}

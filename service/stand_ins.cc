// Stand-ins for sink playback and for the library's pipes, until those
// parts are built: each says in the trace what it was asked, and does
// the little of its part that the rest of the service relies on.
#include "service/outside_library.h"
#include "service/service.h"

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

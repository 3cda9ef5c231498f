// Stand-ins for sink playback, until it is built: each says in the trace
// what it was asked, and does the little of its part that the rest of the
// service relies on.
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

// The library's entry: the object paths of the WMI commands are built when
// a process loads the library.
#include "avrcpctrl/rar_internal.h"

CVN_PROCESS_WIDE(RarOrodeDurorState, RarState);

namespace {

const wchar_t kCandidatePrefix[] = L"AvrcpCtrlCmd.InstanceName=\"RarOrodeDuror";
// The discovered path before any instance was found: the prefix and the opening quote.
const wchar_t kDiscoveredPrefix[] = L"AvrcpCtrlCmd.InstanceName=\"";

}  // namespace

void BuildObjectPaths() {
  RarOrodeDurorState& s = Rar();
  bool complete = true;
  for (LONG i = 0; i < kCandidateCount; ++i) {
    wchar_t path[64];
    swprintf(path, sizeof(path) / sizeof(path[0]), L"%ls%ld\"", kCandidatePrefix, static_cast<long>(i));
    s.CandidatePaths[i] = SysAllocString(path);
    complete = complete && s.CandidatePaths[i] != nullptr;
  }
  s.DiscoveredPath = SysAllocString(kDiscoveredPrefix);
  complete = complete && s.DiscoveredPath != nullptr;
  if (!complete) RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"no memory for the object paths");
  InterlockedExchange(&s.PathsReady, complete ? 1 : 0);
}

void ReleaseObjectPaths() {
  RarOrodeDurorState& s = Rar();
  InterlockedExchange(&s.PathsReady, 0);
  InterlockedExchange(&s.DiscoveredFlag, 0);
  for (LONG i = 0; i < kCandidateCount; ++i) {
    SysFreeString(s.CandidatePaths[i]);
    s.CandidatePaths[i] = nullptr;
  }
  SysFreeString(s.DiscoveredPath);
  s.DiscoveredPath = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) BuildObjectPaths();
  if (reason == DLL_PROCESS_DETACH) ReleaseObjectPaths();
  return TRUE;
}

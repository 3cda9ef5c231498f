// The command exports: WMI commands carried out in the caller's process,
// their parameters, and the controls that ask the audio service to carry
// commands out in its own.
#include "avrcpctrl/rar_internal.h"
#include "include/cvn_avrcp_bridge.h"

namespace {

// cmdType of each command.
constexpr BYTE kCmdConnect = 1;
constexpr BYTE kCmdDisconnect = 2;
constexpr BYTE kCmdPlay = 3;
constexpr BYTE kCmdPause = 4;
constexpr BYTE kCmdStop = 5;
constexpr BYTE kCmdPrevTrack = 6;
constexpr BYTE kCmdNextTrack = 7;
constexpr BYTE kCmdFastForward = 8;
constexpr BYTE kCmdRewind = 9;
constexpr BYTE kCmdVolume = 10;
constexpr BYTE kCmdRepeat = 11;
constexpr BYTE kCmdShuffle = 12;

BYTE ParameterOf(LONG volatile* value) { return static_cast<BYTE>(LoadLong(value)); }

}  // namespace

BOOL SendServiceControl(DWORD control) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"OpenSCManagerW failed: %lu", static_cast<unsigned long>(GetLastError()));
    return FALSE;
  }
  SC_HANDLE service = OpenServiceW(manager, CVN_AUDIO_SERVICE_NAME, SERVICE_USER_DEFINED_CONTROL);
  if (service == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"OpenServiceW failed: %lu", static_cast<unsigned long>(GetLastError()));
    CloseServiceHandle(manager);
    return FALSE;
  }
  SERVICE_STATUS status;
  const BOOL accepted = ControlService(service, control, &status);
  if (!accepted) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_COMMANDS, L"control %lu refused: %lu", static_cast<unsigned long>(control),
             static_cast<unsigned long>(GetLastError()));
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return accepted;
}

int WINAPI RarOrodeDurorConnect() { return WmiAvrcpCommand(kCmdConnect, 0); }
int WINAPI RarOrodeDurorDisconnect() { return WmiAvrcpCommand(kCmdDisconnect, 0); }
int WINAPI RarOrodeDurorPlay() { return WmiAvrcpCommand(kCmdPlay, 0); }
int WINAPI RarOrodeDurorPause() { return WmiAvrcpCommand(kCmdPause, 0); }
int WINAPI RarOrodeDurorStop() { return WmiAvrcpCommand(kCmdStop, 0); }
int WINAPI RarOrodeDurorPrevTrack() { return WmiAvrcpCommand(kCmdPrevTrack, 0); }
int WINAPI RarOrodeDurorNextTrack() { return WmiAvrcpCommand(kCmdNextTrack, 0); }
int WINAPI RarOrodeDurorFastForward() { return WmiAvrcpCommand(kCmdFastForward, 0); }
int WINAPI RarOrodeDurorRewind() { return WmiAvrcpCommand(kCmdRewind, 0); }
int WINAPI RarOrodeDurorVolumeChange() { return WmiAvrcpCommand(kCmdVolume, ParameterOf(&Rar().VolumeValue)); }
int WINAPI RarOrodeDurorSetRepeatMode() { return WmiAvrcpCommand(kCmdRepeat, ParameterOf(&Rar().RepeatValue)); }
int WINAPI RarOrodeDurorSetShuffle() { return WmiAvrcpCommand(kCmdShuffle, ParameterOf(&Rar().ShuffleValue)); }

void WINAPI RarOrodeDurorSetBtAddr(ULONGLONG address) {
  InterlockedExchange64(&Rar().RemoteAddress, static_cast<LONG64>(address));
}
void WINAPI RarOrodeDurorSetVolumeValue(DWORD value) {
  InterlockedExchange(&Rar().VolumeValue, static_cast<LONG>(value & 0xFF));
}
void WINAPI RarOrodeDurorSetValueOfRepeatMode(DWORD value) {
  InterlockedExchange(&Rar().RepeatValue, static_cast<LONG>(value & 0xFF));
}
void WINAPI RarOrodeDurorSetValueOfShuffleMode(DWORD value) {
  InterlockedExchange(&Rar().ShuffleValue, static_cast<LONG>(value & 0xFF));
}

int WINAPI RarOrodeDurorAvrcpServiceStop() {
  ReleaseObjectPaths();
  RarTrace(RAR_LEVEL_INFORMATION, RAR_TRACE_COMMANDS, L"commands ended: the object paths are released");
  return 0;
}

int WINAPI AvrcpCmdConnect() { return SendServiceControl(AVRCP_CONTROL_CONNECT) ? 1 : 0; }
int WINAPI AvrcpCmdDisconnect() { return SendServiceControl(AVRCP_CONTROL_DISCONNECT) ? 1 : 0; }
int WINAPI AvrcpCmdPlay() { return SendServiceControl(AVRCP_CONTROL_PLAY) ? 1 : 0; }
int WINAPI AvrcpCmdPause() { return SendServiceControl(AVRCP_CONTROL_PAUSE) ? 1 : 0; }
int WINAPI AvrcpCmdNext() { return SendServiceControl(AVRCP_CONTROL_NEXT) ? 1 : 0; }
int WINAPI AvrcpCmdPrev() { return SendServiceControl(AVRCP_CONTROL_PREV) ? 1 : 0; }

// The service main function with its start and stop sequences, the control
// handler, and the start and end of the audio work.
#include "service/service.h"

CVN_PROCESS_WIDE(HANDLE, StopEvent);
CVN_PROCESS_WIDE(HANDLE, CommandEvent);
CVN_PROCESS_WIDE(LONG volatile, SelfRemoveFlag);

namespace {

CVN_PROCESS_WIDE(SERVICE_STATUS, ServiceStatus);
CVN_PROCESS_WIDE(SERVICE_STATUS_HANDLE, StatusHandle);
// The status record is written by the service main thread and the handler.
CVN_PROCESS_WIDE(SRWLOCK, StatusLock);

// Reports go out in the order the record changed: the handler thread's
// report can never land after a later one of the service main thread.
void ReportStatus() {
  AcquireSRWLockExclusive(&StatusLock);
  const BOOL reported = SetServiceStatus(StatusHandle, &ServiceStatus);
  ReleaseSRWLockExclusive(&StatusLock);
  if (!reported) SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"SetServiceStatus failed: %lu", GetLastError());
}

void SetState(DWORD state, DWORD controls) {
  AcquireSRWLockExclusive(&StatusLock);
  SERVICE_STATUS& status = ServiceStatus;
  status.dwCurrentState = state;
  status.dwControlsAccepted = controls;
  ReleaseSRWLockExclusive(&StatusLock);
  ReportStatus();
}

void SetState(DWORD state) {
  AcquireSRWLockExclusive(&StatusLock);
  SERVICE_STATUS& status = ServiceStatus;
  status.dwCurrentState = state;
  ReleaseSRWLockExclusive(&StatusLock);
  ReportStatus();
}

// The stop sequence; `audio_started` is false on the direct way from the radio check.
void StopSequence(bool audio_started) {
  SetState(SERVICE_STOP_PENDING);
  if (audio_started) {
    DisconnectAllLinks();
    UnregisterDeviceNotifications();
    Deactivate();
  }
  WSACleanup();
  SetState(SERVICE_STOPPED, kControlsStopped);
}

}  // namespace

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  {
    SERVICE_STATUS& status = ServiceStatus;
    status = SERVICE_STATUS{kReportedServiceType, SERVICE_STOPPED, kControlsStarting, 0, 0, 0, 0};
  }
  StatusHandle = RegisterServiceCtrlHandlerExW(SERVICE_NAME, ControlHandler, nullptr);
  if (StatusHandle == nullptr) return;
  SetState(SERVICE_START_PENDING);
  StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetState(SERVICE_RUNNING, kControlsRunning);
  SetUnhandledExceptionFilter(CrashDumpFilter);

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(COMMAND_EVENT_SDDL, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"command event descriptor failed: %lu", GetLastError());
    SetState(SERVICE_STOPPED, kControlsStopped);
    return;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  CommandEvent = CreateEventW(&attributes, FALSE, FALSE, COMMAND_EVENT_NAME);
  const DWORD command_error = GetLastError();
  LocalFree(descriptor);
  if (CommandEvent == nullptr) {
    // The start ends here and nothing of the audio work runs; the service
    // says it stopped, so the manager does not wait for a stop that never comes.
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"CreateEventW command event failed: %lu", command_error);
    SetState(SERVICE_STOPPED, kControlsStopped);
    return;
  }
  HANDLE reader = CreateThread(nullptr, 0, CommandPipeReader, nullptr, 0, nullptr);
  if (reader) CloseHandle(reader);

  WSADATA wsa;
  const int wsa_error = WSAStartup(MAKEWORD(2, 2), &wsa);
  if (wsa_error != 0) SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"WSAStartup failed: %d", wsa_error);

  bool found = false, filtered = false;
  RadioCheck(&found, &filtered);
  if (found && !filtered) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"the radio lacks CvnBtFilter: the service removes itself");
    InterlockedExchange(&SelfRemoveFlag, 1);
    StopSequence(false);
    return;
  }
  if (!found) SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"no USB Bluetooth radio");

  RegisterDeviceNotifications();
  Activate();
  WaitForSingleObject(StopEvent, INFINITE);
  StopSequence(true);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ControlDispatch(control);
      SetState(SERVICE_STOP_PENDING);
      SetEvent(StopEvent);
      ReportStatus();
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      ReportStatus();
      break;
    default:
      ControlDispatch(control);
      ReportStatus();
      break;
  }
  return NO_ERROR;
}

bool Activate() {
  CreateLinkEvents();
  if (!SdpAudioSinkRecord(TRUE)) return false;
  if (!SdpAvrcpControllerRecord(TRUE)) return false;
  ResumeSinkSession();
  if (!SdpAudioSourceRecord(TRUE)) return false;
  SdpAvrcpTargetRecord(TRUE);
  LoadLinkTable();
  return true;
}

void Deactivate() {
  SetLinkStopEvents();
  SdpAudioSinkRecord(FALSE);
  SdpAvrcpControllerRecord(FALSE);
  SdpAudioSourceRecord(FALSE);
  SdpAvrcpTargetRecord(FALSE);
}

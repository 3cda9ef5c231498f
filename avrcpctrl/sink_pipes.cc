// The PC's sink connection through the audio service: a sink command is one
// message on the command pipe (the library serves it, the service reads it)
// followed by the control that says connect or disconnect; sink status is
// one message per change on the status pipe, which the service serves and
// the library's status thread reads.
#include <wchar.h>

#include "avrcpctrl/rar_internal.h"
#include "include/cvn_avrcp_bridge.h"

namespace {

constexpr DWORD kPipeOpenMode = PIPE_ACCESS_DUPLEX | WRITE_DAC | FILE_FLAG_OVERLAPPED;
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
// How long a sink command waits for the service to open the command pipe.
constexpr DWORD kCommandConnectMs = 10000;

unsigned long LastError() { return static_cast<unsigned long>(GetLastError()); }

// One message from the pipe: true only when every octet of it arrived (a
// byte-mode pipe may hand it over in pieces; the writer closes after it).
bool ReadMessage(HANDLE pipe, BYTE* message, DWORD size) {
  DWORD have = 0;
  while (have < size) {
    DWORD got = 0;
    if (!ReadFile(pipe, message + have, size - have, &got, nullptr)) {
      RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"status read failed after %lu of %lu octets: %lu",
               static_cast<unsigned long>(have), static_cast<unsigned long>(size), LastError());
      return false;
    }
    have += got;
  }
  return true;
}

// The service takes the address once it has read the message and then
// closes its end; the control that follows must not overtake it, or the
// service would act on the address before. Bounded like the connect.
void AwaitReaderDone(HANDLE pipe, OVERLAPPED* overlapped) {
  BYTE octet = 0;
  DWORD transferred = 0;
  if (ReadFile(pipe, &octet, 1, &transferred, overlapped)) return;  // the service sends nothing back
  if (GetLastError() == ERROR_BROKEN_PIPE) return;
  if (GetLastError() != ERROR_IO_PENDING) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"command pipe end not awaited: %lu", LastError());
    return;
  }
  if (WaitForSingleObject(overlapped->hEvent, kCommandConnectMs) != WAIT_OBJECT_0) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"the service kept the command pipe open");
    CancelIoEx(pipe, overlapped);
    GetOverlappedResult(pipe, overlapped, &transferred, TRUE);
  }
}

// Serves one sink command message to the service. Every failure is traced
// and ends the attempt; the caller sends its control all the same.
void SendSinkCommand(ULONGLONG address) {
  HANDLE pipe = CreateNamedPipeW(SINK_COMMAND_PIPE_NAME, kPipeOpenMode, kPipeMode, 1, SINK_PIPE_BUFFER_SIZE,
                                 SINK_PIPE_BUFFER_SIZE, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"command pipe not created: %lu", LastError());
    return;
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"no event for the command pipe: %lu", LastError());
    CloseHandle(pipe);
    return;
  }
  if (!ConnectNamedPipe(pipe, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"command pipe connect failed: %lu", LastError());
    CloseHandle(pipe);
    CloseHandle(overlapped.hEvent);
    return;
  }
  HANDLE wake = OpenEventW(EVENT_MODIFY_STATE, FALSE, SINK_COMMAND_EVENT_NAME);
  if (wake == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"the service's command event is not there: %lu", LastError());
    CloseHandle(pipe);  // ends the pending connect before its OVERLAPPED goes
    CloseHandle(overlapped.hEvent);
    return;
  }
  SetEvent(wake);
  CloseHandle(wake);
  DWORD transferred = 0;
  if (WaitForSingleObject(overlapped.hEvent, kCommandConnectMs) != WAIT_OBJECT_0 ||
      !GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"the service did not open the command pipe: %lu", LastError());
    CloseHandle(pipe);
    CloseHandle(overlapped.hEvent);
    return;
  }
  BYTE message[SINK_COMMAND_MESSAGE_SIZE];
  BuildSinkCommandMessage(address, message);
  // Written through the OVERLAPPED and waited for: the handle is overlapped.
  if (!WriteFile(pipe, message, sizeof(message), &transferred, &overlapped) &&
      (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe, &overlapped, &transferred, TRUE))) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"command write failed: %lu", LastError());
  } else {
    RarTrace(RAR_LEVEL_INFORMATION, RAR_TRACE_PIPES, L"sink command %012llX sent", address);
    AwaitReaderDone(pipe, &overlapped);
  }
  CloseHandle(pipe);
  CloseHandle(overlapped.hEvent);
}

int SinkCommand(ULONGLONG address, DWORD control) {
  SendSinkCommand(address);
  return SendServiceControl(control) ? 1 : 0;
}

struct StatusThreadEvents {
  HANDLE Status;
  HANDLE Private;
};

DWORD WINAPI StatusThread(LPVOID parameter) {
  StatusThreadEvents events = *static_cast<StatusThreadEvents*>(parameter);
  LocalFree(parameter);
  const HANDLE waits[2] = {events.Status, events.Private};
  for (;;) {
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woken != WAIT_OBJECT_0) break;
    ResetEvent(events.Status);
    if (!WaitNamedPipeW(SINK_STATUS_PIPE_NAME, NMPWAIT_WAIT_FOREVER)) {
      RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"no status pipe: %lu", LastError());
      continue;
    }
    HANDLE pipe = CreateFileW(SINK_STATUS_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"status pipe not opened: %lu", LastError());
      continue;
    }
    BYTE message[SINK_STATUS_MESSAGE_SIZE];
    if (ReadMessage(pipe, message, sizeof(message))) {
      const ULONGLONG address = SinkGetAddress(message);
      auto callback = reinterpret_cast<A2dpSinkStatusCallBack>(LoadSlot(&Rar().SinkStatusCallback));
      if (callback) {
        callback(address, message[8]);
      } else {
        RarTrace(RAR_LEVEL_VERBOSE, RAR_TRACE_PIPES, L"status %012llX %u dropped: no callback", address,
                 static_cast<unsigned>(message[8]));
      }
    }
    CloseHandle(pipe);
  }
  CloseHandle(events.Status);
  CloseHandle(events.Private);
  return 0;
}

// SYSTEM and this process's user: full access (the service opens it to set it).
bool StatusEventSecurity(PSECURITY_DESCRIPTOR* descriptor) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE buffer[256];
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
  CloseHandle(token);
  if (!read) return false;
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return false;
  wchar_t sddl[256];
  const int n = swprintf(sddl, sizeof(sddl) / sizeof(sddl[0]), L"D:(A;;GA;;;SY)(A;;GA;;;%ls)", sid);
  LocalFree(sid);
  return n > 0 && ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor, nullptr);
}

}  // namespace

int WINAPI A2dpCmdSinkConnect(ULONGLONG address) { return SinkCommand(address, SINK_CONTROL_CONNECT); }
int WINAPI A2dpCmdSinkDisconnect(ULONGLONG address) { return SinkCommand(address, SINK_CONTROL_DISCONNECT); }

int WINAPI RegisterA2dpSinkStatus(A2dpSinkStatusCallBack callback) {
  InterlockedExchangePointer(&Rar().SinkStatusCallback, reinterpret_cast<PVOID>(callback));
  const int result = callback ? 1 : 0;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!StatusEventSecurity(&descriptor)) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"no descriptor for the status event: %lu", LastError());
    return 1;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  HANDLE status = CreateEventW(&attributes, FALSE, FALSE, SINK_STATUS_EVENT_NAME);
  LocalFree(descriptor);
  if (status == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"status event not created: %lu", LastError());
    return 1;
  }
  HANDLE private_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto* events = static_cast<StatusThreadEvents*>(LocalAlloc(LPTR, sizeof(StatusThreadEvents)));
  HANDLE thread = nullptr;
  if (private_event && events) {
    events->Status = status;
    events->Private = private_event;
    thread = CreateThread(nullptr, 0, StatusThread, events, 0, nullptr);
  }
  if (thread == nullptr) {
    RarTrace(RAR_LEVEL_ERROR, RAR_TRACE_PIPES, L"status thread not started: %lu", LastError());
    if (events) LocalFree(events);
    if (private_event) CloseHandle(private_event);
    CloseHandle(status);
    return result;
  }
  CloseHandle(thread);
  return result;
}

int WINAPI UnRegisterA2dpSinkStatus() {
  InterlockedExchangePointer(&Rar().SinkStatusCallback, nullptr);
  return 1;
}

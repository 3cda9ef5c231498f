// The service's side of the AVRCP library: the control codes the library
// sends through the service manager, carried out in the service's own
// process (the library's commands, the wake-up of the command pipe reader,
// the sink connect and disconnect of the last commanded address); the
// reader of the sink command pipe and the senders of sink status.
#include "avrcpctrl/RarOrodeDuror.h"
#include "include/cvn_avrcp_bridge.h"
#include "service/service.h"

// The address of the last sink command message whose address was valid;
// written by CommandPipeReader, read on the dispatcher thread.
CVN_PROCESS_WIDE(LONG64 volatile, CommandAddress);

void ControlDispatch(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: RarOrodeDurorAvrcpServiceStop(); break;
    case AVRCP_CONTROL_CONNECT: RarOrodeDurorConnect(); break;
    case AVRCP_CONTROL_DISCONNECT: RarOrodeDurorDisconnect(); break;
    case AVRCP_CONTROL_PLAY: RarOrodeDurorPlay(); break;
    case AVRCP_CONTROL_PAUSE: RarOrodeDurorPause(); break;
    case AVRCP_CONTROL_NEXT: RarOrodeDurorNextTrack(); break;
    case AVRCP_CONTROL_PREV: RarOrodeDurorPrevTrack(); break;
    case SINK_CONTROL_READ_COMMAND: SetEvent(CommandEvent); break;
    case SINK_CONTROL_CONNECT:
    case SINK_CONTROL_DISCONNECT: {
      const ULONGLONG address = static_cast<ULONGLONG>(InterlockedCompareExchange64(&CommandAddress, 0, 0));
      SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"sink %ls %012llX",
               control == SINK_CONTROL_CONNECT ? L"connect" : L"disconnect", address);
      if (control == SINK_CONTROL_CONNECT) {
        SwitchToSinkRole(address);
      } else {
        DisconnectLinkAsync(address, kSinkRole);
      }
      break;
    }
    default: return;
  }
  SvcTrace(TRACE_LEVEL_VERBOSE, TRACE_SERVICE, L"control %lu", static_cast<unsigned long>(control));
}

namespace {

constexpr DWORD kStatusPipeOpenMode = PIPE_ACCESS_DUPLEX | WRITE_DAC | FILE_FLAG_OVERLAPPED;  // 0x40040003
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
// SYSTEM and administrators: everything; authenticated users: read and write.
constexpr wchar_t kStatusPipeSddl[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";
// How long a status waits for the library to open the status pipe.
constexpr DWORD kStatusConnectMs = 1000;

unsigned long LastError() { return static_cast<unsigned long>(GetLastError()); }

struct StatusRequest {
  ULONGLONG Address;
  BYTE Status;
};

// One message: true only when every octet of it arrived. A client that
// writes fewer and closes leaves nothing that is taken as a message.
bool ReadCommandMessage(HANDLE pipe, BYTE (&message)[SINK_COMMAND_MESSAGE_SIZE]) {
  DWORD have = 0;
  while (have < SINK_COMMAND_MESSAGE_SIZE) {
    DWORD got = 0;
    if (!ReadFile(pipe, message + have, SINK_COMMAND_MESSAGE_SIZE - have, &got, nullptr)) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"command read failed after %lu octets: %lu",
               static_cast<unsigned long>(have), LastError());
      return false;
    }
    have += got;
  }
  return true;
}

DWORD WINAPI NotifySinkStatus(LPVOID parameter) {
  const StatusRequest request = *static_cast<StatusRequest*>(parameter);
  LocalFree(parameter);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStatusPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"no descriptor for the status pipe: %lu", LastError());
    return 0;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  HANDLE pipe = CreateNamedPipeW(SINK_STATUS_PIPE_NAME, kStatusPipeOpenMode, kPipeMode, 1, SINK_PIPE_BUFFER_SIZE,
                                 SINK_PIPE_BUFFER_SIZE, 0, &attributes);
  LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"status %012llX %u: pipe not created: %lu", request.Address,
             static_cast<unsigned>(request.Status), LastError());
    return 0;
  }
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr || (!ConnectNamedPipe(pipe, &overlapped) && GetLastError() != ERROR_IO_PENDING)) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"status pipe connect failed: %lu", LastError());
    CloseHandle(pipe);
    if (overlapped.hEvent) CloseHandle(overlapped.hEvent);
    return 0;
  }
  HANDLE wake = OpenEventW(EVENT_MODIFY_STATE, FALSE, SINK_STATUS_EVENT_NAME);
  if (wake == nullptr) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"status %012llX %u dropped: no library listens (%lu)",
             request.Address, static_cast<unsigned>(request.Status), LastError());
    CloseHandle(pipe);  // ends the pending connect before its OVERLAPPED goes
    CloseHandle(overlapped.hEvent);
    return 0;
  }
  SetEvent(wake);
  CloseHandle(wake);
  DWORD transferred = 0;
  if (WaitForSingleObject(overlapped.hEvent, kStatusConnectMs) != WAIT_OBJECT_0 ||
      !GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"status %012llX %u dropped: the library did not open the pipe",
             request.Address, static_cast<unsigned>(request.Status));
    CloseHandle(pipe);
    CloseHandle(overlapped.hEvent);
    return 0;
  }
  BYTE message[SINK_STATUS_MESSAGE_SIZE];
  BuildSinkStatusMessage(request.Address, request.Status, message);
  // Written through the OVERLAPPED and waited for: the handle is overlapped.
  if (!WriteFile(pipe, message, sizeof(message), &transferred, &overlapped) &&
      (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe, &overlapped, &transferred, TRUE))) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"status write failed: %lu", LastError());
  } else {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"status %012llX %u sent", request.Address,
             static_cast<unsigned>(request.Status));
  }
  CloseHandle(overlapped.hEvent);
  CloseHandle(pipe);
  return 0;
}

}  // namespace

DWORD WINAPI CommandPipeReader(LPVOID) {
  for (;;) {
    if (WaitForSingleObject(CommandEvent, INFINITE) != WAIT_OBJECT_0) return 0;
    ResetEvent(CommandEvent);
    if (!WaitNamedPipeW(SINK_COMMAND_PIPE_NAME, NMPWAIT_WAIT_FOREVER)) {
      SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"no command pipe: %lu", LastError());
      continue;
    }
    HANDLE pipe = CreateFileW(SINK_COMMAND_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"command pipe not opened: %lu", LastError());
      continue;
    }
    BYTE message[SINK_COMMAND_MESSAGE_SIZE];
    if (ReadCommandMessage(pipe, message)) {
      if (message[0] & SINK_COMMAND_ADDRESS_VALID) {
        const ULONGLONG address = SinkGetAddress(message + 1);
        InterlockedExchange64(&CommandAddress, static_cast<LONG64>(address));
        SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"command address %012llX", address);
      } else {
        SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"command without an address: flags 0x%02X",
                 static_cast<unsigned>(message[0]));
      }
    }
    CloseHandle(pipe);
  }
}

void StartNotifySinkStatus(ULONGLONG address, BYTE status) {
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"status %012llX %u to send", address, static_cast<unsigned>(status));
  auto* request = static_cast<StatusRequest*>(LocalAlloc(LPTR, sizeof(StatusRequest)));
  if (request == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_THREADS, L"no memory for status %012llX %u", address,
             static_cast<unsigned>(status));
    return;
  }
  request->Address = address;
  request->Status = status;
  HANDLE thread = CreateThread(nullptr, 0, NotifySinkStatus, request, 0, nullptr);
  if (thread == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_THREADS, L"status sender not started: %lu", LastError());
    LocalFree(request);
    return;
  }
  CloseHandle(thread);
}

// Program entry, the service's own installation and removal, and the two
// requests it makes of the service manager about itself.
#include <cwchar>
#include <cwctype>

#include "service/service.h"

namespace {

// The program's own path: MAX_PATH characters and the terminator.
constexpr DWORD kModulePathLength = MAX_PATH + 1;
// Restart after a minute the first time, at once the second, then give up.
constexpr DWORD kFirstRestartDelayMs = 60000;
constexpr DWORD kSecondRestartDelayMs = 0;
// How often Uninstall asks whether the stop has finished.
constexpr DWORD kStopPollMs = 1000;

// Case-insensitive comparison of whole words. The loop stops at the first terminator, so the final
// test holds only if both strings end together: "INSTALL" matches "install", but "install" against
// "installer" leaves 0 against 'e' and fails.
bool SameWord(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (towlower(*a) != towlower(*b)) return false;
  }
  return *a == *b;
}

}  // namespace

void Install() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"OpenSCManagerW failed: %lu", GetLastError());
    return;
  }
  wchar_t path[kModulePathLength];
  const DWORD length = GetModuleFileNameW(nullptr, path, kModulePathLength);
  // Zero means failure. A path that doesn't fit is cut and the buffer size returned, so a length
  // of 261 is rejected too and the longest accepted path has 260 characters.
  if (length == 0 || length >= kModulePathLength) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"GetModuleFileNameW failed: %lu", GetLastError());
    CloseServiceHandle(manager);
    return;
  }
  // Two more for the quotes; the terminator is already counted.
  wchar_t binary[kModulePathLength + 2];
  // Without quotes the service manager could read a path with spaces as a shorter program name
  // plus arguments, such as C:\Program for C:\Program Files\x.exe.
  swprintf(binary, sizeof(binary) / sizeof(binary[0]), L"\"%ls\"", path);
  // Fails if the entry already exists, leaving its settings as they were. The null account name
  // means LocalSystem.
  SC_HANDLE service = CreateServiceW(manager, SERVICE_NAME, SERVICE_DISPLAY_NAME, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary,
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"CreateServiceW failed: %lu", GetLastError());
    CloseServiceHandle(manager);
    return;
  }
  // A writable copy, because the structure takes a non-const pointer.
  wchar_t description[] = SERVICE_DESCRIPTION;
  SERVICE_DESCRIPTIONW d{description};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &d);
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, kFirstRestartDelayMs},
                          {SC_ACTION_RESTART, kSecondRestartDelayMs},
                          {SC_ACTION_NONE, 0}};
  // The count must match the array. Setting restart actions needs the start right on the handle,
  // which SERVICE_ALL_ACCESS includes.
  SERVICE_FAILURE_ACTIONSW failure{0, nullptr, nullptr, 3, actions};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  // Automatic start only acts at boot, so the first run is requested here, once the failure
  // actions are set.
  StartServiceW(service, 0, nullptr);
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"installed %ls", binary);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

void Uninstall() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"OpenSCManagerW failed: %lu", GetLastError());
    return;
  }
  SC_HANDLE service = OpenServiceW(manager, SERVICE_NAME, kOwnServiceAccess);
  if (service == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"OpenServiceW failed: %lu", GetLastError());
    CloseServiceHandle(manager);
    return;
  }
  SERVICE_STATUS status{};
  // Success only means the stop was accepted, so the state is polled until stopped or until a
  // query fails. A service that isn't running refuses the control and goes straight to deletion.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
      if (status.dwCurrentState == SERVICE_STOP_PENDING) Sleep(kStopPollMs);
    }
  } else {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"stop refused: %lu", GetLastError());
  }
  // This only marks the entry; it disappears once the service has stopped and every open handle to
  // it is closed, including the one below.
  if (!DeleteService(service)) SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"DeleteService failed: %lu", GetLastError());
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

namespace {

// Runs act on this service's own entry (kOwnServiceAccess), opened and closed
// around it; a manager or service that cannot be opened is traced.
template <typename Act>
void OnOwnService(Act act) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"OpenSCManagerW failed: %lu", GetLastError());
    return;
  }
  SC_HANDLE service = OpenServiceW(manager, SERVICE_NAME, kOwnServiceAccess);
  if (service == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"OpenServiceW failed: %lu", GetLastError());
  } else {
    // The handle is only lent: act must neither close nor keep it.
    act(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

}  // namespace

// Returns without waiting for the stop to finish, unlike Uninstall.
void RequestServiceStop() {
  OnOwnService([](SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"ControlService STOP failed: %lu", GetLastError());
    }
  });
}

void DeleteOwnService() {
  OnOwnService([](SC_HANDLE service) {
    if (!DeleteService(service)) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"DeleteService failed: %lu", GetLastError());
    } else {
      SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_SERVICE, L"service entry deleted");
    }
  });
}

int wmain(int argc, wchar_t** argv) {
  RegisterTraceProvider();
  if (argc > 1 && SameWord(argv[1], L"install")) {
    Install();
  } else if (argc > 1 && SameWord(argv[1], L"uninstall")) {
    Uninstall();
  } else {
    wchar_t name[] = SERVICE_NAME;
    const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"StartServiceCtrlDispatcherW failed: %lu", GetLastError());
    }
    if (SelfRemoveRequested()) DeleteOwnService();
  }
  UnregisterTraceProvider();
  return 0;
}

// The service manager: its database on the registry
// (HKLM\SYSTEM\CurrentControlSet\Services\<name>), service processes started
// with the LocalSystem token, controls delivered on the service process's
// dispatcher thread, access checked against the caller's token, failure
// actions when a service process ends without reporting SERVICE_STOPPED, and
// the automatic start of services when the virtual PC boots.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_WIN32 = 0x00000030;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 0x01;
constexpr DWORD SERVICE_CONTROL_PAUSE = 0x02;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x03;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x04;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x05;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 0x06;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0D;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 0x0E;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x0001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x0004;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x0008;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x0040;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x0080;

constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;

constexpr DWORD ERROR_INVALID_LEVEL = 124;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONW = void(WINAPI*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD(WINAPI*)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;

struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};

enum SC_ACTION_TYPE { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };

struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;
};

struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;
  LPWSTR lpRebootMsg;
  LPWSTR lpCommand;
  DWORD cActions;
  SC_ACTION* lpsaActions;
};

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD desired_access);
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD desired_access,
                                DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path,
                                LPCWSTR load_order_group, LPDWORD tag_id, LPCWSTR dependencies,
                                LPCWSTR account, LPCWSTR password);
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD desired_access);
BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL WINAPI DeleteService(SC_HANDLE service);
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);
BOOL WINAPI CloseServiceHandle(SC_HANDLE handle);

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                           LPVOID context);
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

namespace platform::win32::scm {

// The virtual PC boots: every auto-start service is started, one after the
// other, on the service manager's own thread. Returns at once.
void boot();
// Every control the manager delivered or refused, and every status a
// service reported, in order, for tests and the summary of cvnsim.
struct Report {
  std::vector<DWORD> states;    // dwCurrentState of each SetServiceStatus
  std::vector<DWORD> controls;  // controls delivered to the handler
  unsigned starts = 0;          // processes started for it
  std::vector<DWORD> exit_codes;  // of its processes, as each ended
};
std::optional<Report> report(const std::wstring& name);
std::optional<SERVICE_STATUS> status(const std::wstring& name);
bool exists(const std::wstring& name);
// Forgets what ran (a new world); no service process may be alive.
void reset();

}  // namespace platform::win32::scm

// CvnBtAudioServ: what the service's parts share. Entry and control, SDP
// records, device watcher, driver command client, sink playback; the calls
// into the library bridge.
#pragma once

#include <map>

#include "avrcpctrl/RarOrodeDuror.h"
#include "include/cvn_avrcp_bridge.h"
#include "platform/win32/win32.h"
#include "service/trace.h"

// Service identity.
#define SERVICE_NAME L"CvnBtAudioServ"
#define SERVICE_DISPLAY_NAME L"Bluetooth Audio Service"
#define SERVICE_DESCRIPTION L"Bluetooth Audio Service"
// The type reported in SERVICE_STATUS carries both Win32 bits, as the service always has.
constexpr DWORD kReportedServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;
constexpr DWORD kControlsStarting = SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;
constexpr DWORD kControlsRunning = kControlsStarting | SERVICE_ACCEPT_STOP;
constexpr DWORD kControlsStopped = SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;
// Open, stop and query (and delete) this service.
constexpr DWORD kOwnServiceAccess = DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS;

#define COMMAND_EVENT_NAME SINK_COMMAND_EVENT_NAME
// SYSTEM and administrators: everything; authenticated users: open, wait on and set.
#define COMMAND_EVENT_SDDL L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)"
#define RADIO_WATCH_MUTEX_NAME L"{23B385B0-6C69-4db7-B225-6E105FC38141}"

// A2dpRole.
constexpr UCHAR kSourceRole = 0;  // the PC streams to a headset or speaker
constexpr UCHAR kSinkRole = 1;    // the PC plays what a phone sends

enum LinkState : LONG {
  LinkUnknown = 0,
  LinkIdle = 1,
  LinkDisconnecting = 2,
  LinkConnected = 3,
  LinkConnecting = 4,
};

// Diagnostics: the unhandled-exception filter.
LONG WINAPI CrashDumpFilter(EXCEPTION_POINTERS* exception);

// Entry and control.
CVN_PROCESS_WIDE_EXTERN(HANDLE, StopEvent);
CVN_PROCESS_WIDE_EXTERN(HANDLE, CommandEvent);
CVN_PROCESS_WIDE_EXTERN(LONG volatile, SelfRemoveFlag);
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
DWORD WINAPI ControlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
void Install();
void Uninstall();
void RequestServiceStop();
void DeleteOwnService();
bool Activate();
void Deactivate();
inline bool SelfRemoveRequested() { return InterlockedCompareExchange(&SelfRemoveFlag, 0, 0) != 0; }

// SDP records: true registers, false removes.
BOOL SdpAudioSinkRecord(BOOL add);
BOOL SdpAudioSourceRecord(BOOL add);
BOOL SdpAvrcpControllerRecord(BOOL add);
BOOL SdpAvrcpTargetRecord(BOOL add);

// Device watcher.
void RadioCheck(bool* found, bool* filtered, bool* disabled);
void RadioCheck(bool* found, bool* filtered);
void RegisterDeviceNotifications();
void UnregisterDeviceNotifications();
DWORD CALLBACK DeviceNotify(HCMNOTIFICATION notify, PVOID context, CM_NOTIFY_ACTION action,
                            PCM_NOTIFY_EVENT_DATA event_data, DWORD event_data_size);
DWORD WINAPI RadioWatch(LPVOID);
// Role and address from a symbolic link of the driver's devices.
void ParseLink(const wchar_t* link, size_t length, UCHAR* role, ULONGLONG* address);

// Driver command client.
void SetLinkState(UCHAR role, ULONGLONG address, LinkState state);
LinkState GetLinkState(UCHAR role, ULONGLONG address);
void ConnectLink(ULONGLONG address, UCHAR role);
void DisconnectLink(ULONGLONG address, UCHAR role);
bool DisconnectLinkAsync(ULONGLONG address, UCHAR role);
bool CloseLink(ULONGLONG address, UCHAR role);
bool SwitchToSinkRole(ULONGLONG address);
bool AllLinksIdle();
void DisconnectAllLinks();
void LoadLinkTable();
void ResumeSinkSession();
void QuerySinkFormat(ULONGLONG address, DWORD* rate, DWORD* channels);
// SinkCount, under the table lock: the new count.
LONG AddSinkArrival();
LONG RemoveSinkArrival();
// The link events of one Activate; see link_table.cc.
void CreateLinkEvents();
void SetLinkStopEvents();

// Sink playback.
bool ProbeWaveOut();
int BeginSinkSession(ULONGLONG address, DWORD rate, DWORD channels);
void EndSinkSession();
void StartSinkPlayback(DWORD channels, DWORD rate);
void StopSinkPlayback();
void CALLBACK WaveCallback(HWAVEOUT device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);

// The library bridge (its own part).
void ControlDispatch(DWORD control);
DWORD WINAPI CommandPipeReader(LPVOID);
void StartNotifySinkStatus(ULONGLONG address, BYTE status);

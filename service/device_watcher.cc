// The device watcher: the radio check at start and after every radio event,
// and the links the driver's devices announce through their interfaces.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "service/outside_library.h"
#include "service/service.h"

namespace {

// RadioCheckForm lists interfaces of this class and RegisterDeviceNotifications subscribes to it,
// so the scan and the events cover the same set of devices.
const GUID kRadioInterfaceClass = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
const GUID kConnectionInterface = {0x3881B965, 0x6D2D, 0x488B, {0xBC, 0xF2, 0x56, 0x26, 0xDF, 0x71, 0x78, 0x28}};

// The driver's device links begin with one of these (compared case-sensitively).
const wchar_t kSinkRolePrefix[] = L"\\\\?\\BTHENUM#{0000110a";    // the remote is an audio source
const wchar_t kSourceRolePrefix[] = L"\\\\?\\BTHENUM#{0000110b";  // the remote is an audio sink
// Both prefixes must have exactly this many characters: 4 for the leading \\?\, 7 for BTHENUM, 2
// for the # and the brace, and 8 hexadecimal digits, which makes 21.
constexpr size_t kPrefixLength = 21;
constexpr size_t kAddressDigits = 12;

// Buffers of the radio check, in bytes.
constexpr ULONG kInstanceIdBytes = 400;
// As with the instance ID, the buffer is declared one wchar_t larger than the size passed to the
// call, and zeroed, so the text is terminated even when the data fills the whole size.
constexpr DWORD kLowerFiltersBytes = 512;
// Where in a radio's interface path its hardware ID begins ("\\?\USB#").
constexpr size_t kUsbHardwareIdIndex = 8;

// The radio watch: first look after 50 ms; a disabled radio every 15 s; a
// missing one once more after 2 s.
constexpr DWORD kWatchSettleMs = 50;
// This wait repeats for as long as the radio stays disabled. The wait for a missing radio is used
// once per watch, and a second miss ends in self-removal.
constexpr DWORD kDisabledRecheckMs = 15000;
constexpr DWORD kMissingRecheckMs = 2000;
// A radio that came back gets its activation after 5 s.
constexpr DWORD kActivationDelayMs = 5000;

// Either handle stays null when its registration failed, and UnregisterDeviceNotifications skips
// it then.
CVN_PROCESS_WIDE(HCMNOTIFICATION, LinkNotification);
CVN_PROCESS_WIDE(HCMNOTIFICATION, RadioNotification);

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Returns -1 for anything that is not a hexadecimal digit, which ParseLink takes as a reason to
// give up on the address.
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The key name of a radio's node under the USB enumerator, from its upper-case
// interface path; false when the path lacks the two '#' that frame it.
bool RadioEnumKey(const wchar_t* path, wchar_t* key, size_t key_size) {
  // For example, \\?\USB#VID_1234&PID_5678#6&AB&0&1#{...} gives
  // SYSTEM\CurrentControlSet\Enum\USB\VID_1234&PID_5678\6&AB&0&1. The upper-case text still finds
  // the key because registry key names ignore case.
  const size_t length = wcslen(path);
  if (length <= kUsbHardwareIdIndex) return false;
  const wchar_t* hardware = path + kUsbHardwareIdIndex;
  const wchar_t* first = wcschr(hardware, L'#');
  if (first == nullptr) return false;
  const wchar_t* second = wcschr(first + 1, L'#');
  if (second == nullptr) return false;
  const int n = swprintf(key, key_size, L"SYSTEM\\CurrentControlSet\\Enum\\USB\\%.*ls\\%.*ls",
                         static_cast<int>(first - hardware), hardware, static_cast<int>(second - first - 1), first + 1);
  // swprintf returns a negative number when the text does not fit, so a cut-off key name is never
  // opened.
  return n > 0 && static_cast<size_t>(n) < key_size;
}

// Walks the radio interfaces until one USB radio has a readable LowerFilters value. That radio
// sets found, and filtered tells whether the filter driver's name was seen in it. The full form
// also asks the device node whether the radio is disabled and passes over radios without a node.
// It writes through disabled without a test, so that pointer may be null only when full is false.
void RadioCheckForm(bool full, bool* found, bool* filtered, bool* disabled) {
  *found = false;
  *filtered = false;
  if (disabled) *disabled = false;
  GUID radio_class = kRadioInterfaceClass;
  ULONG length = 0;
  // The list includes interfaces that are not active now. Without that flag a disabled radio would
  // look like a missing one, and RadioWatch treats those two cases very differently.
  if (CM_Get_Device_Interface_List_SizeW(&length, &radio_class, nullptr, CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) !=
          CR_SUCCESS ||
      length == 0) {
    return;
  }
  auto* list = static_cast<wchar_t*>(std::calloc(length, sizeof(wchar_t)));
  if (list == nullptr) return;
  if (CM_Get_Device_Interface_ListW(&radio_class, nullptr, list, length, CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) !=
      CR_SUCCESS) {
    std::free(list);
    return;
  }
  list[length - 1] = 0;  // the list ends inside the buffer whatever it holds
  // The list is a run of null-terminated strings closed by an empty one, so the step is the
  // string's length plus its null.
  for (wchar_t* path = list; *path; path += wcslen(path) + 1) {
    const size_t path_length = wcslen(path);
    auto* upper = static_cast<wchar_t*>(std::calloc(path_length + 1, sizeof(wchar_t)));
    if (upper == nullptr) break;
    for (size_t i = 0; i < path_length; ++i) upper[i] = static_cast<wchar_t>(towupper(path[i]));
    // A USB radio's path names a vendor and a product. Paths that contain the tail of the
    // Bluetooth base UUID belong to Bluetooth services and are passed over.
    const bool usb = wcsstr(upper, L"VID") && wcsstr(upper, L"PID") &&
                     !wcsstr(upper, L"-0000-1000-8000-00805F9B34FB}");
    bool stop = false, next = !usb;
    if (!next && full) {
      BYTE instance[kInstanceIdBytes + sizeof(wchar_t)] = {};
      ULONG size = kInstanceIdBytes;
      DEVPROPTYPE type = 0;
      // A failure here ends the whole scan with found false, while a radio whose node cannot be
      // located or queried below is merely skipped.
      if (CM_Get_Device_Interface_PropertyW(path, &DEVPKEY_Device_InstanceId, &type, instance, &size, 0) !=
              CR_SUCCESS ||
          type != DEVPROP_TYPE_STRING) {
        SvcTrace(TRACE_LEVEL_ERROR, TRACE_SERVICE, L"no instance ID for %ls", path);
        *found = false;
        stop = true;
      } else {
        DEVINST node = 0;
        ULONG status = 0, problem = 0;
        // The normal lookup finds only devices present in the device tree, so an interface left
        // behind by an unplugged radio is passed over here.
        if (CM_Locate_DevNodeW(&node, reinterpret_cast<DEVINSTID_W>(instance), CM_LOCATE_DEVNODE_NORMAL) !=
                CR_SUCCESS ||
            CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) {
          next = true;
        } else {
          *disabled = (status & DN_HAS_PROBLEM) != 0 && problem == CM_PROB_DISABLED;
        }
      }
    }
    wchar_t key_name[MAX_PATH * 2];
    HKEY key = nullptr;
    if (!stop && !next && RadioEnumKey(upper, key_name, sizeof(key_name) / sizeof(key_name[0])) &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      BYTE filters[kLowerFiltersBytes + sizeof(wchar_t)] = {};
      DWORD size = kLowerFiltersBytes, type = 0;
      if (RegQueryValueExW(key, L"LowerFilters", nullptr, &type, filters, &size) == ERROR_SUCCESS) {
        *found = true;
        *filtered = wcsstr(reinterpret_cast<const wchar_t*>(filters), L"CvnBtFilter") != nullptr;
        // The first radio with a readable value decides the answer, and later ones are not looked
        // at.
        stop = true;
      }
      RegCloseKey(key);
    }
    std::free(upper);
    if (stop) break;
  }
  std::free(list);
}

// Started by DeviceNotify on a radio arrival. The delay is spent on this thread so that the
// notification callback can return at once.
DWORD WINAPI ActivationThread(LPVOID) {
  Sleep(kActivationDelayMs);
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_THREADS, L"activation after a radio arrival");
  Activate();
  return 0;
}

// The handle is closed at once, so the thread runs on its own and nobody can wait for it. A
// failure to start is only traced.
void StartThread(LPTHREAD_START_ROUTINE routine, const wchar_t* what) {
  HANDLE thread = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
  if (thread == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_THREADS, L"cannot start the %ls thread: %lu", what, GetLastError());
    return;
  }
  CloseHandle(thread);
}

// A source link only has its state recorded. A sink link is counted first, and only the first one
// gets a state, a playing session and a status 0 for the library. The status goes out even when
// there is no wave output.
void LinkArrived(UCHAR role, ULONGLONG address) {
  if (role == kSourceRole) {
    SetLinkState(kSourceRole, address, LinkConnected);
    return;
  }
  if (AddSinkArrival() > 1) {
    // Only one sink link plays at a time.
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"second sink link %012llX: disconnected", address);
    // The refused link stays counted until its own removal arrives. With A playing and B refused
    // the count is 2; B's removal brings it to 1, so LinkRemoved leaves A's session alone.
    DisconnectLink(address, kSinkRole);
    return;
  }
  SetLinkState(kSinkRole, address, LinkConnected);
  DWORD rate = 0, channels = 0;
  QuerySinkFormat(address, &rate, &channels);
  if (ProbeWaveOut()) {
    BeginSinkSession(address, rate, channels);
  } else {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"no wave output for %012llX", address);
  }
  RarOrodeDurorSetBtAddr(address);
  StartNotifySinkStatus(address, 0);
}

// Undoes LinkArrived. For sinks, status 1 and the end of the session follow only when the count
// reaches 0. An address of 0 means ParseLink found none, and it is not passed on to the outside
// library.
void LinkRemoved(UCHAR role, ULONGLONG address) {
  if (role == kSourceRole) {
    SetLinkState(kSourceRole, address, LinkIdle);
    if (address != 0) VavOrureVoOrdinal8(address);
    return;
  }
  const LONG remaining = RemoveSinkArrival();
  SetLinkState(kSinkRole, address, LinkIdle);
  if (remaining != 0) return;
  StartNotifySinkStatus(address, 1);
  EndSinkSession();
}

}  // namespace

// The three-argument form also reports a disabled radio. The two-argument form skips the device
// node queries.
void RadioCheck(bool* found, bool* filtered, bool* disabled) { RadioCheckForm(true, found, filtered, disabled); }

void RadioCheck(bool* found, bool* filtered) { RadioCheckForm(false, found, filtered, nullptr); }

// Both outputs are set on every path. An unknown prefix gives the source role and address 0; a
// known prefix with a bad address gives the right role and address 0. For example, a link starting
// with the 0000110a prefix and holding &A0B1C2D3E4F5_C00000000 after it yields the sink role and
// 0xA0B1C2D3E4F5.
void ParseLink(const wchar_t* link, size_t length, UCHAR* role, ULONGLONG* address) {
  *role = kSourceRole;
  *address = 0;
  if (length < kPrefixLength) return;
  if (wcsncmp(link, kSinkRolePrefix, kPrefixLength) == 0) {
    *role = kSinkRole;
  } else if (wcsncmp(link, kSourceRolePrefix, kPrefixLength) != 0) {
    return;
  }
  // The address: the twelve hexadecimal digits just before the last '_'.
  size_t underscore = length;
  for (size_t i = length; i > 0; --i) {
    if (link[i - 1] == L'_') {
      underscore = i - 1;
      break;
    }
  }
  // An underscore index equal to length means that none was found. The second test keeps the
  // subtraction below from wrapping under zero.
  if (underscore == length || underscore < kAddressDigits) return;
  ULONGLONG value = 0;
  for (size_t i = underscore - kAddressDigits; i < underscore; ++i) {
    const int digit = HexDigit(link[i]);
    if (digit < 0) return;
    // Each digit moves the earlier ones up four bits, so A then 0 gives 0xA0, and twelve digits
    // fill 48 bits. The output is written only after all of them have passed.
    value = value << 4 | static_cast<ULONGLONG>(digit);
  }
  *address = value;
}

void RegisterDeviceNotifications() {
  CM_NOTIFY_FILTER filter;
  std::memset(&filter, 0, sizeof(filter));
  filter.cbSize = sizeof(filter);
  filter.Flags = 0;
  filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  filter.u.DeviceInterface.ClassGuid = kConnectionInterface;
  HCMNOTIFICATION handle = nullptr;
  CONFIGRET cr = CM_Register_Notification(&filter, nullptr, DeviceNotify, &handle);
  if (cr != CR_SUCCESS) SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"link notifications: %lu", cr);
  LinkNotification = handle;
  filter.u.DeviceInterface.ClassGuid = kRadioInterfaceClass;
  handle = nullptr;
  cr = CM_Register_Notification(&filter, nullptr, DeviceNotify, &handle);
  if (cr != CR_SUCCESS) SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"radio notifications: %lu", cr);
  RadioNotification = handle;
}

void UnregisterDeviceNotifications() {
  const HCMNOTIFICATION handles[2] = {LinkNotification, RadioNotification};
  for (HCMNOTIFICATION h : handles) {
    if (h == nullptr) continue;
    const CONFIGRET cr = CM_Unregister_Notification(h);
    if (cr != CR_SUCCESS) SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"CM_Unregister_Notification: %lu", cr);
  }
  LinkNotification = nullptr;
  RadioNotification = nullptr;
}

DWORD CALLBACK DeviceNotify(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA event_data,
                            DWORD event_data_size) {
  constexpr size_t kLinkOffset = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink);
  if (event_data == nullptr || event_data_size < kLinkOffset ||
      event_data->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) {
    return ERROR_SUCCESS;
  }
  const GUID interface_class = event_data->u.DeviceInterface.ClassGuid;
  const wchar_t* link = event_data->u.DeviceInterface.SymbolicLink;
  // Nothing is read past the event data.
  const size_t length = wcsnlen(link, (event_data_size - kLinkOffset) / sizeof(wchar_t));
  UCHAR role = kSourceRole;
  ULONGLONG address = 0;
  ParseLink(link, length, &role, &address);

  if (SameGuid(interface_class, kConnectionInterface)) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"%ls %ls role %u address %012llX",
             action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ? L"arrival" : L"removal", L"link", role, address);
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) {
      LinkArrived(role, address);
    } else if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
      LinkRemoved(role, address);
    } else {
      SvcTrace(TRACE_LEVEL_VERBOSE, TRACE_LINKS, L"link action %d", static_cast<int>(action));
    }
  } else if (SameGuid(interface_class, kRadioInterfaceClass)) {
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) {
      if (SelfRemoveRequested()) return ERROR_SUCCESS;
      SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"radio arrival");
      StartThread(RadioWatch, L"radio watch");
      StartThread(ActivationThread, L"activation");
    } else if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
      if (SelfRemoveRequested()) return ERROR_SUCCESS;
      SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"radio removal");
      StartThread(RadioWatch, L"radio watch");
    }
  } else {
    SvcTrace(TRACE_LEVEL_VERBOSE, TRACE_LINKS, L"interface of another class");
  }
  return ERROR_SUCCESS;
}

// Repeats the radio check until the radio is present, filtered and enabled, or the service stops,
// or the service has to remove itself. The named mutex is never waited on: its mere existence
// marks a running watch, so a burst of radio events leaves one watch at work.
DWORD WINAPI RadioWatch(LPVOID) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, RADIO_WATCH_MUTEX_NAME);
  if (mutex == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_THREADS, L"CreateMutexW failed: %lu", GetLastError());
    return 0;
  }
  // This must directly follow the successful CreateMutexW, since any later call could replace the
  // last error.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_THREADS, L"a radio watch is already running");
    CloseHandle(mutex);
    return 0;
  }
  Sleep(kWatchSettleMs);
  // Never set back to true within one watch. A radio missing at the first look and again 2 s later
  // leads to removal, even if it was seen disabled in between.
  bool retry_left = true;
  for (;;) {
    bool found = false, filtered = false, disabled = false;
    RadioCheck(&found, &filtered, &disabled);
    DWORD wait = 0;
    if (found && !filtered) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_THREADS, L"the radio lacks CvnBtFilter: the service removes itself");
      // The flag is set before the stop is requested, so it can already be read when the stop
      // begins.
      InterlockedExchange(&SelfRemoveFlag, 1);
      RequestServiceStop();
      CloseHandle(mutex);  // closed on every way out, so the next watch can run
      return 0;
    }
    if (found && !disabled) break;
    if (found) {
      SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_THREADS, L"the radio is disabled");
      wait = kDisabledRecheckMs;
    } else if (!retry_left) {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_THREADS, L"no USB radio: the service removes itself");
      InterlockedExchange(&SelfRemoveFlag, 1);
      RequestServiceStop();
      CloseHandle(mutex);
      return 0;
    } else {
      retry_left = false;
      wait = kMissingRecheckMs;
    }
    // The service's stop ends the wait early, so a watch over a disabled radio does not sleep out
    // its 15 s.
    if (WaitForSingleObject(StopEvent, wait) == WAIT_OBJECT_0) break;
  }
  // Reached when the radio is fine or the service is stopping. The flag may have been set
  // elsewhere while this watch ran.
  if (SelfRemoveRequested()) RequestServiceStop();
  CloseHandle(mutex);
  return 0;
}

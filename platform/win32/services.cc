/*
 * Runs Win32 services over the registry: a service is a key under the services root, and its live
 * state is a record in one in-memory database. Opening or creating a service gives a handle object
 * that counts on the record. Start launches the process and waits until that process calls the
 * dispatcher, which runs the service main on a second thread and then answers controls queued by
 * ControlService. SetServiceStatus updates the record, and the process's end clears it, may
 * schedule a restart and may complete a deletion. One mutex guards the database and the records,
 * and is released before any long wait or handler call.
 */
#include "platform/win32/services.h"

#include <cstring>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "platform/kernel/registry_store.h"
#include "platform/kernel/status.h"
#include "platform/win32/exceptions.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/security.h"
#include "platform/win32/sync.h"
#include "platform/win32/wait_signal.h"

namespace platform::win32::scm {

namespace {

// How long a caller waits for a service process to connect, or for a control
// to be handled, before the manager gives up (the OS's 30 s).
constexpr int64_t kServiceTimeoutNs = platform::seconds(30);

// Turns generic rights into manager rights before the access check. GENERIC_READ, for one, becomes
// READ_CONTROL with the enumerate and lock status rights.
constexpr GenericMapping kManagerMapping{READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
                                         READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
                                         READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK,
                                         SC_MANAGER_ALL_ACCESS};
constexpr GenericMapping kServiceMapping{
    READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS,
    READ_CONTROL | SERVICE_CHANGE_CONFIG,
    READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
    SERVICE_ALL_ACCESS};

// The fixed access list of the manager. An authenticated user who is no administrator can connect
// and enumerate, but asking for GENERIC_WRITE fails, since that maps to SC_MANAGER_CREATE_SERVICE
// among others.
Security ManagerSecurity() {
  Security s;
  s.has_dacl = true;
  s.dacl = {{true, SC_MANAGER_ALL_ACCESS, kSidAdministrators},
            {true, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL,
             kSidAuthenticatedUsers}};
  return s;
}

// One access list serves every service; none is stored per service. LocalSystem gets all but
// DELETE, and other authenticated users can query, interrogate and send user-defined controls but
// not start or stop.
Security ServiceSecurity() {
  Security s;
  s.has_dacl = true;
  s.dacl = {{true, SERVICE_ALL_ACCESS, kSidAdministrators},
            {true, SERVICE_ALL_ACCESS & ~DELETE, kSidLocalSystem},
            {true,
             SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                 SERVICE_USER_DEFINED_CONTROL | READ_CONTROL,
             kSidAuthenticatedUsers}};
  return s;
}

using Signal = platform::win32::detail::WaitSignal;

// One control in flight, shared by the waiting sender and the dispatcher. Shared ownership lets
// the sender time out and leave while the dispatcher still writes its answer here.
struct Control {
  DWORD code;
  DWORD result = ERROR_SUCCESS;
  SERVICE_STATUS status{};  // as it stood when the handler returned
  Signal done;
};

// The live state of one service, guarded by the database lock. It survives from one run of the
// service to the next; Start clears what belongs to a single run.
struct Record {
  std::wstring name;  // as created
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  // Goes with the DeleteFlag value in the registry, which DeleteService sets at the same time.
  bool delete_pending = false;
  // Counts the ServiceObjects on this record: raised just before one is created, lowered in its
  // destructor.
  int open_handles = 0;
  // Set by Start and cleared by ProcessEnded, so it can still be set after the service has
  // reported SERVICE_STOPPED.
  std::shared_ptr<Process> process;
  bool connected = false;     // the process called the dispatcher
  Signal connect_signal;      // connected, or the process ended
  // Null until the service registers one in this run; Deliver refuses controls until then.
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID handler_context = nullptr;
  std::deque<std::shared_ptr<Control>> controls;
  Signal control_signal;      // a control is queued, or the service stopped
  unsigned failures = 0;
  // Zero means none given yet. Once given, it stays the same when the service is started again.
  uintptr_t status_handle = 0;
  std::shared_ptr<Report> report = std::make_shared<Report>();  // outlives the record's deletion
};

// Functions whose names end in Locked expect the caller to hold this lock. It is not recursive, so
// they must not take it themselves.
struct Database {
  std::mutex lock;
  std::map<std::wstring, std::shared_ptr<Record>> records;  // by folded name
  std::map<std::wstring, std::shared_ptr<Report>> reports;  // by folded name, kept after deletion
  uintptr_t next_status_handle = 0x5C0000;
};

// Allocated once and never freed, so threads still running at process exit do not find it
// destroyed.
Database& db() {
  static Database* d = new Database;
  return *d;
}

// Makes the map keys ignore case, so "Spooler" and "SPOOLER" reach the same record.
std::wstring Fold(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Copies unit by unit in both directions; surrogate pairs are neither joined nor split.
std::u16string U16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }
std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

std::u16string KeyOf(const std::wstring& name) { return platform::registry::kServicesRoot + u"\\" + U16(name); }

// Reads the first four bytes in the machine's byte order. The stored type is not checked; a
// missing or shorter value gives nullopt.
std::optional<DWORD> DwordValue(const std::wstring& name, const char16_t* value) {
  auto v = platform::registry::get(KeyOf(name), value);
  if (!v || v->data.size() < 4) return std::nullopt;
  DWORD d;
  std::memcpy(&d, v->data.data(), 4);
  return d;
}

// Takes whole UTF-16 units only, so 5 bytes of data give 2 units. Terminators at the end are
// dropped, and a missing value differs from an empty one.
std::optional<std::wstring> StringValue(const std::wstring& name, const char16_t* value) {
  auto v = platform::registry::get(KeyOf(name), value);
  if (!v) return std::nullopt;
  std::u16string text(v->data.size() / 2, u'\0');
  std::memcpy(text.data(), v->data.data(), text.size() * 2);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return Wide(text);
}

// Stores the terminator too: "abc" is written as 4 units, 8 bytes.
void SetString(const std::wstring& name, const char16_t* value, const std::wstring& text, DWORD type) {
  const std::u16string t = U16(text);
  platform::registry::set_value(KeyOf(name), value, type, t.c_str(), (t.size() + 1) * sizeof(char16_t));
}

void SetDword(const std::wstring& name, const char16_t* value, DWORD d) {
  platform::registry::set_value(KeyOf(name), value, 4 /* REG_DWORD */, &d, sizeof(d));
}

// A Win32 service is a key under Services with a Type of a user-mode service.
bool ServiceKeyExists(const std::wstring& name) {
  // A service marked for deletion still passes here, because its key stays until the deletion is
  // carried out.
  if (!platform::registry::key_exists(KeyOf(name))) return false;
  const auto type = DwordValue(name, u"Type");
  return type && (*type & SERVICE_WIN32) != 0;
}

// The record of a service (created on first use), with the name as the key has it.
std::shared_ptr<Record> RecordLocked(const std::wstring& name) {
  auto& r = db().records[Fold(name)];
  if (!r) {
    r = std::make_shared<Record>();
    r->name = name;
    // A service created again under a deleted one's name takes up the old report, so its starts
    // and exit codes continue in the same lists.
    auto& report = db().reports[Fold(name)];
    if (!report) report = std::make_shared<Report>();
    r->report = report;
  }
  return r;
}

// Holds no state. Its type is what Lookup tests, and the granted rights live in the handle.
class ManagerObject : public platform::PlatformObject {};

class ServiceObject : public platform::PlatformObject {
 public:
  // The caller must already have raised open_handles for this object, under the lock.
  explicit ServiceObject(std::shared_ptr<Record> r) : record(std::move(r)) {}
  ~ServiceObject() override;
  std::shared_ptr<Record> record;
};

// A service marked for deletion goes when it is stopped and its last handle closed.
void DeleteIfDueLocked(const std::shared_ptr<Record>& r) {
  // Called both when a handle object goes and when the process ends, since either can be the last
  // condition met. A reported SERVICE_STOPPED is not enough while the process is still there.
  if (!r->delete_pending || r->open_handles > 0 || r->status.dwCurrentState != SERVICE_STOPPED || r->process) return;
  platform::registry::delete_key(KeyOf(r->name));
  // Drops the map's reference only; the caller's own pointer keeps the record alive until it
  // returns.
  db().records.erase(Fold(r->name));
}

// Takes the database lock, so whoever drops the last reference must not be holding it.
ServiceObject::~ServiceObject() {
  std::lock_guard<std::mutex> guard(db().lock);
  --record->open_handles;
  DeleteIfDueLocked(record);
}

// Resolves a handle to an object of type T and checks that its granted rights include every needed
// bit. On success the reference stays in *ref for the caller to release, and the returned pointer
// is good only until then. On failure *ref is null and the last error is set.
template <typename T>
T* Lookup(SC_HANDLE handle, DWORD needed, platform::PlatformObject** ref) {
  *ref = platform::reference_handle(handle);
  // A null object also casts to null, so an unknown handle and one of another kind both end as
  // ERROR_INVALID_HANDLE.
  auto* typed = dynamic_cast<T*>(*ref);
  if (typed == nullptr) {
    if (*ref) (*ref)->release();
    *ref = nullptr;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ACCESS_MASK granted = 0;
  platform::handle_access(handle, &granted);
  if ((granted & needed) != needed) {
    (*ref)->release();
    *ref = nullptr;
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return typed;
}

// Releases the reference Lookup took, on every return path. Declare it before a lock_guard on the
// database: locals go in reverse order, so the lock is freed first. Otherwise the last release
// would run ~ServiceObject under the lock and deadlock.
struct Held {
  platform::PlatformObject* object = nullptr;
  ~Held() {
    if (object) object->release();
  }
};

void ProcessEnded(const std::shared_ptr<Record>& r, Process& p);

// The image path and its arguments from ImagePath: a quoted path, or one up
// to the first space.
void SplitCommandLine(const std::wstring& line, std::wstring* path, std::vector<std::wstring>* args) {
  size_t i = 0;
  if (!line.empty() && line[0] == L'"') {
    // Without a closing quote, the rest of the line is the path and there are no arguments.
    const size_t close = line.find(L'"', 1);
    *path = line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
    i = close == std::wstring::npos ? line.size() : close + 1;
  } else {
    const size_t space = line.find(L' ');
    *path = line.substr(0, space);
    i = space == std::wstring::npos ? line.size() : space;
  }
  while (i < line.size()) {
    while (i < line.size() && line[i] == L' ') ++i;
    // Spaces at the end of the line would otherwise add an empty argument.
    if (i >= line.size()) break;
    const size_t end = line.find(L' ', i);
    args->push_back(line.substr(i, end == std::wstring::npos ? std::wstring::npos : end - i));
    i = end == std::wstring::npos ? line.size() : end;
  }
}

// Starts the service's process and waits until it connects (platform thread only).
DWORD Start(const std::shared_ptr<Record>& r) {
  std::wstring image, path;
  std::vector<std::wstring> args;
  {
    std::lock_guard<std::mutex> guard(db().lock);
    if (r->delete_pending) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // The process is tested as well as the state: a service that reported SERVICE_STOPPED but has
    // not exited still counts as running.
    if (r->status.dwCurrentState != SERVICE_STOPPED || r->process) return ERROR_SERVICE_ALREADY_RUNNING;
    if (DwordValue(r->name, u"Start").value_or(SERVICE_DEMAND_START) == SERVICE_DISABLED) {
      return ERROR_SERVICE_DISABLED;
    }
    image = StringValue(r->name, u"ImagePath").value_or(L"");
    SplitCommandLine(image, &path, &args);
    // Setting SERVICE_START_PENDING before the lock is freed makes a second caller get
    // ERROR_SERVICE_ALREADY_RUNNING rather than launch a second process.
    r->status = SERVICE_STATUS{DwordValue(r->name, u"Type").value_or(SERVICE_WIN32_OWN_PROCESS), SERVICE_START_PENDING,
                               0, 0, 0, 0, 0};
    // Clears what the previous run left. A connect signal still set from then would end the wait
    // below at once.
    r->connected = false;
    r->handler = nullptr;
    r->controls.clear();
    r->connect_signal.reset();
    r->control_signal.reset();
    ++r->report->starts;
  }
  StartOptions options;
  options.token = Token::LocalSystem();
  options.arguments = args;
  options.service_name = r->name;
  // The record owns the process, so a strong pointer in the process's exit callback could keep
  // both alive in a cycle.
  std::weak_ptr<Record> weak = r;
  options.on_exit = [weak](Process& p) {
    if (auto rec = weak.lock()) ProcessEnded(rec, p);
  };
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Process> process;
  {
    // Held across the start, so the process's end cannot be seen before it is recorded.
    std::lock_guard<std::mutex> guard(db().lock);
    process = start_process(path, std::move(options), &error);
    if (process) r->process = process;
    else r->status.dwCurrentState = SERVICE_STOPPED;
  }
  if (!process) return error;
  if (!r->connect_signal.wait(kServiceTimeoutNs)) return ERROR_SERVICE_REQUEST_TIMEOUT;
  std::lock_guard<std::mutex> guard(db().lock);
  // Both the dispatcher and the process's end set the signal; the flag tells which came first. A
  // process that exits without calling the dispatcher gives ERROR_PROCESS_ABORTED.
  return r->connected ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED;
}

// The service manager's own thread: starts the service, then (for a restart
// after a failure) nothing more.
void StartOnManagerThread(const std::wstring& name) {
  platform::win32::detail::start_thread(
      nullptr,
      [name] {
        std::shared_ptr<Record> r;
        {
          std::lock_guard<std::mutex> guard(db().lock);
          if (!ServiceKeyExists(name)) return;
          r = RecordLocked(name);
        }
        Start(r);
      },
      "service manager");
}

// The exit callback of a service process. It records the end, picks a failure action if the
// service had not reported SERVICE_STOPPED, and wakes those who wait. The restart is scheduled
// only after the lock is released.
void ProcessEnded(const std::shared_ptr<Record>& r, Process& p) {
  std::optional<SC_ACTION> action;
  {
    std::lock_guard<std::mutex> guard(db().lock);
    r->report->exit_codes.push_back(p.exit_code());
    r->process.reset();
    if (r->status.dwCurrentState != SERVICE_STOPPED) {
      // Ended without reporting SERVICE_STOPPED: a failure.
      r->status.dwCurrentState = SERVICE_STOPPED;
      r->status.dwControlsAccepted = 0;
      r->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
      ++r->failures;
      auto v = platform::registry::get(KeyOf(r->name), u"FailureActions");
      // Stored as the OS does: reset period, reboot message, command, count,
      // actions pointer (five 32-bit fields), then {type, delay} pairs.
      if (v && v->data.size() >= 20 && !r->delete_pending) {
        DWORD count;
        std::memcpy(&count, v->data.data() + 12, 4);
        // The stored count is held to the pairs that are really there: 44 bytes leave (44 - 20) /
        // 8 = 3, so a count of 10 becomes 3 and no read passes the end.
        const size_t available = (v->data.size() - 20) / 8;
        count = static_cast<DWORD>(std::min<size_t>(count, available));
        if (count > 0) {
          // With 3 actions, the first failure takes index 0 and the fifth min(5, 3) - 1 = 2.
          // failures was raised above, so it is at least 1 and the subtraction cannot wrap.
          const size_t i = std::min<size_t>(r->failures, count) - 1;  // past the last, the last again
          SC_ACTION a;
          std::memcpy(&a.Type, v->data.data() + 20 + i * 8, 4);
          std::memcpy(&a.Delay, v->data.data() + 24 + i * 8, 4);
          action = a;
        }
      }
    }
    // Ends a wait in Start for a process that never connected.
    r->connect_signal.set();
    r->control_signal.set();
    // Must come after process is cleared and the state is SERVICE_STOPPED, as both are conditions
    // for the deletion.
    DeleteIfDueLocked(r);
  }
  // Other action types are stored but lead to nothing here. The delay is in milliseconds and is
  // widened to 64 bits before the conversion to nanoseconds.
  if (action && action->Type == SC_ACTION_RESTART) {
    const std::wstring name = r->name;
    platform::schedule_after(static_cast<int64_t>(action->Delay) * platform::kNsPerMs,
                             [name] { StartOnManagerThread(name); });
  }
}

// Gives the record only if this very process is the service's current one; one left from another
// run gets null. A new process that arrives early waits on the lock Start holds, and so finds
// itself recorded.
std::shared_ptr<Record> RecordOfCurrentProcess() {
  Process& p = current_process();
  if (p.service_name().empty()) return nullptr;
  std::lock_guard<std::mutex> guard(db().lock);
  auto it = db().records.find(Fold(p.service_name()));
  if (it == db().records.end() || it->second->process.get() != &p) return nullptr;
  return it->second;
}

// Sends a control to the service's dispatcher and waits for the handler.
BOOL Deliver(const std::shared_ptr<Record>& r, DWORD code, LPSERVICE_STATUS status) {
  auto c = std::make_shared<Control>();
  c->code = code;
  {
    std::lock_guard<std::mutex> guard(db().lock);
    const DWORD state = r->status.dwCurrentState;
    if (state == SERVICE_STOPPED || !r->process) {
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return 0;
    }
    // While a start or stop is pending even SERVICE_CONTROL_INTERROGATE is refused.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || r->handler == nullptr) {
      SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
      return 0;
    }
    const DWORD accepted = r->status.dwControlsAccepted;
    // Interrogate and the user-defined codes need no accept bit, so 130 passes in any case, while
    // a stop passes only if the service last reported SERVICE_ACCEPT_STOP.
    const bool ok = code == SERVICE_CONTROL_INTERROGATE || (code >= 128 && code <= 255) ||
                    (code == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP)) ||
                    ((code == SERVICE_CONTROL_PAUSE || code == SERVICE_CONTROL_CONTINUE) &&
                     (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
                    (code == SERVICE_CONTROL_PARAMCHANGE && (accepted & SERVICE_ACCEPT_PARAMCHANGE));
    if (!ok) {
      SetLastError(ERROR_INVALID_SERVICE_CONTROL);
      return 0;
    }
    r->controls.push_back(c);
    // Set under the same lock as the push, so the dispatcher cannot find the queue empty and then
    // reset away this wake-up.
    r->control_signal.set();
  }
  // A timeout does not withdraw the control; the handler may still run for it later.
  if (!c->done.wait(kServiceTimeoutNs)) {
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return 0;
  }
  // Filled in even when the handler returned an error.
  if (status) *status = c->status;
  if (c->result != NO_ERROR) {
    SetLastError(c->result);
    return 0;
  }
  return 1;
}

}  // namespace

// Collects the names first and starts them one after another on a single thread, so boot returns
// without waiting for any service. A slow one holds up those after it, and a failed one does not
// stop the rest.
void boot() {
  std::vector<std::wstring> automatic;
  for (const auto& name : platform::registry::subkeys(platform::registry::kServicesRoot)) {
    const std::wstring n = Wide(name);
    if (ServiceKeyExists(n) && DwordValue(n, u"Start") == SERVICE_AUTO_START &&
        !DwordValue(n, u"DeleteFlag").value_or(0)) {
      automatic.push_back(n);
    }
  }
  platform::win32::detail::start_thread(
      nullptr,
      [automatic] {
        for (const auto& name : automatic) {
          std::shared_ptr<Record> r;
          {
            std::lock_guard<std::mutex> guard(db().lock);
            r = RecordLocked(name);
          }
          Start(r);
        }
      },
      "service manager");
}

// Returns a copy made under the lock. It also answers for deleted services, whose reports are
// kept.
std::optional<Report> report(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(db().lock);
  auto it = db().reports.find(Fold(name));
  if (it == db().reports.end()) return std::nullopt;
  return *it->second;
}

std::optional<SERVICE_STATUS> status(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(db().lock);
  if (!ServiceKeyExists(name)) return std::nullopt;
  auto it = db().records.find(Fold(name));
  // The key exists but nothing has used the service yet, so it is reported as stopped.
  if (it == db().records.end()) return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  return it->second->status;
}

bool exists(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(db().lock);
  return ServiceKeyExists(name);
}

// Forgets the live state only; the registry keys stay. Open service handles keep their own
// reference to the old record.
void reset() {
  std::lock_guard<std::mutex> guard(db().lock);
  db().records.clear();
  db().reports.clear();
}

}  // namespace platform::win32::scm

using namespace platform::win32;
using namespace platform::win32::scm;

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR, DWORD desired_access) {
  // Null or an empty name means this machine, the only one served.
  if (machine != nullptr && machine[0] != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD granted = 0;
  if (!access_check(ManagerSecurity(), current_process().token(), desired_access, kManagerMapping, &granted)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return static_cast<SC_HANDLE>(platform::create_handle(new ManagerObject, granted));
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD desired_access,
                                DWORD service_type, DWORD start_type, DWORD error_control, LPCWSTR binary_path,
                                LPCWSTR, LPDWORD tag_id, LPCWSTR, LPCWSTR account, LPCWSTR) {
  Held held;
  if (!Lookup<ManagerObject>(manager, SC_MANAGER_CREATE_SERVICE, &held.object)) return nullptr;
  // KeyOf joins the name into a registry path, so a backslash in it would reach a key below the
  // service's own.
  if (name == nullptr || name[0] == 0 || std::wcschr(name, L'\\') || std::wcschr(name, L'/') ||
      binary_path == nullptr || binary_path[0] == 0 || tag_id != nullptr) {
    SetLastError(name == nullptr || name[0] == 0 ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The interactive bit is masked off, and what remains must be exactly one of the two types, not
  // a combination.
  if ((service_type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS &&
      (service_type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_SHARE_PROCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The lower bound leaves out the boot and system start types, which belong to drivers.
  if (start_type > SERVICE_DISABLED || start_type < SERVICE_AUTO_START || error_control > 3) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD granted = 0;
  // Checked before anything is written, so a refused caller leaves no key behind.
  if (!access_check(ServiceSecurity(), current_process().token(), desired_access, kServiceMapping, &granted)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(db().lock);
  if (ServiceKeyExists(name)) {
    SetLastError(DwordValue(name, u"DeleteFlag").value_or(0) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  platform::registry::create_key(KeyOf(name));
  SetDword(name, u"Type", service_type);
  SetDword(name, u"Start", start_type);
  SetDword(name, u"ErrorControl", error_control);
  SetString(name, u"ImagePath", binary_path, REG_EXPAND_SZ);
  SetString(name, u"DisplayName", display_name ? display_name : name, 1 /* REG_SZ */);
  SetString(name, u"ObjectName", account ? account : L"LocalSystem", 1);
  // A record from an earlier key of this name may still be in the map, so its name and deletion
  // mark are set afresh.
  auto r = RecordLocked(name);
  r->name = name;
  r->delete_pending = false;
  // Raised before the object exists, because the object's destructor lowers it.
  ++r->open_handles;
  SetLastError(ERROR_SUCCESS);
  // The handle carries the granted rights; later calls test only these and do not repeat the
  // access check.
  return static_cast<SC_HANDLE>(platform::create_handle(new ServiceObject(r), granted));
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD desired_access) {
  Held held;
  if (!Lookup<ManagerObject>(manager, SC_MANAGER_CONNECT, &held.object)) return nullptr;
  if (name == nullptr || name[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD granted = 0;
  if (!access_check(ServiceSecurity(), current_process().token(), desired_access, kServiceMapping, &granted)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(db().lock);
  if (!ServiceKeyExists(name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  auto r = RecordLocked(name);
  // A service marked for deletion can still be opened, and this handle then puts off its removal.
  ++r->open_handles;
  SetLastError(ERROR_SUCCESS);
  return static_cast<SC_HANDLE>(platform::create_handle(new ServiceObject(r), granted));
}

BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
  Held held;
  auto* s = Lookup<ServiceObject>(service, SERVICE_START, &held.object);
  if (!s) return 0;
  // Blocks until the process connects, ends or times out. The held reference keeps the object
  // alive even if another thread closes the handle meanwhile.
  const DWORD error = Start(s->record);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return 1;
}

// Picks the right that the control needs, so that the handle can be checked before the service is
// disturbed. Whether the service accepts the control is left to Deliver.
BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  DWORD needed;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      // Only 128 to 255 are user-defined. SERVICE_CONTROL_SHUTDOWN, code 5, ends here as an
      // invalid parameter.
      if (control < 128 || control > 255) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  Held held;
  auto* s = Lookup<ServiceObject>(service, needed, &held.object);
  if (!s) return 0;
  return Deliver(s->record, control, status);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  Held held;
  auto* s = Lookup<ServiceObject>(service, SERVICE_QUERY_STATUS, &held.object);
  if (!s) return 0;
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The lock keeps the copy from mixing fields of two different status reports.
  std::lock_guard<std::mutex> guard(db().lock);
  *status = s->record->status;
  return 1;
}

// Only marks the service. The caller's own handle still counts, so the key stays at least until
// that is closed, and a running service is not stopped.
BOOL WINAPI DeleteService(SC_HANDLE service) {
  Held held;
  auto* s = Lookup<ServiceObject>(service, DELETE, &held.object);
  if (!s) return 0;
  std::lock_guard<std::mutex> guard(db().lock);
  if (s->record->delete_pending || !ServiceKeyExists(s->record->name)) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return 0;
  }
  s->record->delete_pending = true;
  // The flag in the registry keeps boot from starting the service and makes CreateServiceW answer
  // ERROR_SERVICE_MARKED_FOR_DELETE.
  SetDword(s->record->name, u"DeleteFlag", 1);
  return 1;
}

BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info) {
  Held held;
  auto* s = Lookup<ServiceObject>(service, SERVICE_CHANGE_CONFIG, &held.object);
  if (!s) return 0;
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(db().lock);
  const std::wstring& name = s->record->name;
  if (info_level == SERVICE_CONFIG_DESCRIPTION) {
    auto* d = static_cast<SERVICE_DESCRIPTIONW*>(info);
    if (d->lpDescription == nullptr) return 1;  // unchanged
    SetString(name, u"Description", d->lpDescription, 1);
    return 1;
  }
  if (info_level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    auto* f = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
    if (f->lpsaActions == nullptr) return 1;  // actions unchanged
    // A restart action starts the service later on the caller's behalf, so the handle needs
    // SERVICE_START too. All actions are checked before anything is written.
    for (DWORD i = 0; i < f->cActions; ++i) {
      ACCESS_MASK granted = 0;
      platform::handle_access(service, &granted);
      if (f->lpsaActions[i].Type == SC_ACTION_RESTART && !(granted & SERVICE_START)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
      }
    }
    // ProcessEnded reads this same layout: 3 actions take 20 + 24 = 44 bytes. With no actions only
    // the header is stored, and its count of 0 means no action on failure.
    std::vector<uint8_t> data(20 + 8 * f->cActions, 0);
    // The last field stands where the actions pointer would be and only tells whether actions
    // follow.
    const DWORD header[5] = {f->dwResetPeriod, 0, 0, f->cActions, f->cActions ? 1u : 0u};
    std::memcpy(data.data(), header, sizeof(header));
    for (DWORD i = 0; i < f->cActions; ++i) {
      const DWORD pair[2] = {static_cast<DWORD>(f->lpsaActions[i].Type), f->lpsaActions[i].Delay};
      std::memcpy(data.data() + 20 + 8 * i, pair, sizeof(pair));
    }
    platform::registry::set_value(KeyOf(name), u"FailureActions", REG_BINARY, data.data(), data.size());
    return 1;
  }
  SetLastError(ERROR_INVALID_LEVEL);
  return 0;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE handle) {
  platform::PlatformObject* o = platform::reference_handle(handle);
  // Decided while the reference is held, since the object may be gone once it is released. Handles
  // of other kinds are refused and left open.
  const bool ours = dynamic_cast<ManagerObject*>(o) || dynamic_cast<ServiceObject*>(o);
  if (o) o->release();
  // Closing may destroy the ServiceObject, which takes the database lock, so this function must
  // not hold it.
  if (!ours || !platform::close_handle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

// Called by the service process itself. It connects the process to its record, starts the service
// main on a new thread and keeps the calling thread as the dispatcher until the service has
// stopped.
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (table == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto r = RecordOfCurrentProcess();
  if (!r) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(db().lock);
    if (r->connected) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return 0;
    }
    // Must be set before the main thread starts, because RegisterServiceCtrlHandlerExW refuses a
    // process that is not connected.
    r->connected = true;
  }
  // An own-process service runs the table's first entry, whatever its name.
  const LPSERVICE_MAIN_FUNCTIONW main = table[0].lpServiceProc;
  const std::wstring name = r->name;
  const bool started = platform::win32::detail::start_thread(
      current_process_ref(),
      [main, name] {
        // A private copy gives the service main a writable name that lives as long as its call.
        std::wstring n = name;
        LPWSTR argv[2] = {n.data(), nullptr};
        platform::win32::detail::enter_code(reinterpret_cast<const void*>(main));
        main(1, argv);
      },
      "service main");
  // Set after connected, so Start wakes to find the flag true.
  r->connect_signal.set();
  if (!started) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The dispatcher: controls one at a time, until the service has stopped.
  for (;;) {
    std::shared_ptr<Control> c;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    {
      std::lock_guard<std::mutex> guard(db().lock);
      // Queued controls come before the stop check, so any already waiting are still handled after
      // the service reports SERVICE_STOPPED.
      if (!r->controls.empty()) {
        c = r->controls.front();
        r->controls.pop_front();
        // Copied under the lock and called without it: a handler commonly calls SetServiceStatus,
        // which takes the same lock.
        handler = r->handler;
        context = r->handler_context;
        r->report->controls.push_back(c->code);
      } else if (r->status.dwCurrentState == SERVICE_STOPPED) {
        break;
      } else {
        // Reset only under the lock and with an empty queue. A control or stop that comes after
        // this sets the signal again, so the wait below returns at once.
        r->control_signal.reset();
      }
    }
    if (c) {
      // A handler that faults ends the process: its caller hears so.
      struct Answer {
        std::shared_ptr<Control> c;
        bool given = false;
        // Runs when the handler's call is left by unwinding, and spares the sender the full 30 s
        // wait.
        ~Answer() {
          if (given) return;
          c->result = ERROR_PROCESS_ABORTED;
          c->done.set();
        }
      } answer{c};
      if (handler) platform::win32::detail::enter_code(reinterpret_cast<const void*>(handler));
      c->result = handler ? handler(c->code, 0, nullptr, context) : ERROR_CALL_NOT_IMPLEMENTED;
      answer.given = true;
      {
        std::lock_guard<std::mutex> guard(db().lock);
        // Read after the handler returns, so a stop handler that reported SERVICE_STOP_PENDING
        // shows that state to the caller of ControlService.
        c->status = r->status;
      }
      c->done.set();
      continue;
    }
    r->control_signal.wait(std::nullopt);
  }
  // Controls that came too late are refused.
  std::lock_guard<std::mutex> guard(db().lock);
  for (auto& c : r->controls) {
    c->result = ERROR_SERVICE_NOT_ACTIVE;
    c->done.set();
  }
  r->controls.clear();
  return 1;
}

// Ties the handler to the calling process's service and returns the handle for SetServiceStatus.
// The name must match that service, ignoring case. A second call replaces the handler and keeps
// the handle.
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                           LPVOID context) {
  auto r = RecordOfCurrentProcess();
  if (!r || name == nullptr || handler == nullptr) {
    SetLastError(handler == nullptr ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(db().lock);
  if (!r->connected || Fold(name) != Fold(r->name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  r->handler = handler;
  r->handler_context = context;
  // Steps by 8 before use, so the first handle is 0x5C0008.
  if (r->status_handle == 0) r->status_handle = db().next_status_handle += 8;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(r->status_handle);
}

// Replaces the whole stored status, which decides what Deliver accepts next. Only the service's
// current process may report; another process with the same handle value gets
// ERROR_INVALID_HANDLE.
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  std::lock_guard<std::mutex> guard(db().lock);
  for (auto& [key, r] : db().records) {
    // Records without a handle hold zero; skipping them keeps a null handle from matching one.
    if (r->status_handle == 0 || r->status_handle != reinterpret_cast<uintptr_t>(handle)) continue;
    if (!r->process || r->process.get() != &current_process()) break;
    r->status = *status;
    r->report->states.push_back(status->dwCurrentState);
    // Wakes an idle dispatcher so it can leave its loop; other states do not concern it. A pending
    // deletion waits for ProcessEnded, because the process is still there.
    if (status->dwCurrentState == SERVICE_STOPPED) r->control_signal.set();
    return 1;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

/*
 * Answers configuration manager calls from the kernel side's tables of device interfaces and
 * device nodes. A registered callback subscribes to interface events; OnInterfaceEvent queues the
 * matching ones on the registration and starts a delivery thread when none is running, and
 * DeliveryLoop hands them to the callback in order. Notification handles and device instance
 * numbers live in one shared table with its own lock, apart from the lock each registration has
 * for its queue.
 */
#include "platform/win32/cfgmgr.h"

#include <atomic>
#include <cstring>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/device_nodes.h"
#include "platform/kernel/thread_local.h"
#include "platform/win32/exceptions.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "platform/win32/wait_signal.h"

namespace {

using platform::devif::InterfaceEvent;

// Converts unit by unit, so the length never changes; the list size call counts UTF-16 units, the
// list call wide characters, and the two agree because of this.
std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::u16string U16(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

// The lock guards queue, delivering and closed. The handle table and a running delivery thread
// both hold references, so the registration outlives its removal from the table until the thread
// ends.
struct Registration {
  GUID interface_class;
  PVOID context;
  PCM_NOTIFY_CALLBACK callback;
  std::shared_ptr<platform::win32::Process> process;
  uintptr_t id = 0;
  int token = 0;
  std::mutex lock;
  std::deque<InterfaceEvent> queue;
  // True while a delivery thread exists or is being started. It limits a registration to one
  // thread at a time, which keeps its events in order; idle is its opposite and changes with it
  // under the lock.
  bool delivering = false;
  bool closed = false;
  platform::win32::detail::WaitSignal idle{true};
};

struct Registrations {
  std::mutex lock;
  std::map<uintptr_t, std::shared_ptr<Registration>> by_id;
  // Raised by 8 before use, so the first handle is 0xC0008.
  uintptr_t next = 0xC0000;
  std::map<std::wstring, DEVINST> devinsts;  // by folded instance ID
  // Entries are not removed, so a number keeps meaning the same ID; the first one located is
  // number 1 at index 0, and 0 is no device.
  std::vector<std::wstring> instance_ids;    // by DEVINST - 1
};

// Allocated once and not destroyed, so calls made late in process exit still find the table and
// its lock.
Registrations& registrations() {
  static Registrations* r = new Registrations;
  return *r;
}

// The registration this thread delivers for, null on other threads; unregistering uses it to
// notice that it was called from the callback itself.
platform::ThreadLocal<Registration*> delivering_for;
std::atomic<DWORD> list_delay_ms{0};

void Deliver(const std::shared_ptr<Registration>& r, const InterfaceEvent& e) {
  const std::wstring link = Wide(e.symbolic_link);
  // The link is stored inline at the end of the event, so the size is the offset of SymbolicLink
  // plus the characters and their terminator: a link of 10 characters adds 11 * sizeof(WCHAR).
  const size_t size = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) + (link.size() + 1) * sizeof(WCHAR);
  // Units of max_align_t give the event suitable alignment. The division rounds down and one unit
  // is added, so with 32-octet units 100 octets take 4 units.
  std::vector<std::max_align_t> storage(size / sizeof(std::max_align_t) + 1);
  auto* data = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(storage.data());
  std::memset(data, 0, size);
  data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  data->u.DeviceInterface.ClassGuid = e.interface_class;
  std::wmemcpy(data->u.DeviceInterface.SymbolicLink, link.c_str(), link.size() + 1);
  platform::win32::detail::enter_code(reinterpret_cast<const void*>(r->callback));
  r->callback(reinterpret_cast<HCMNOTIFICATION>(r->id), r->context,
              e.arrived ? CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL : CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, data,
              static_cast<DWORD>(size));
}

// The registration's delivery thread: its events in order, then it ends.
void DeliveryLoop(std::shared_ptr<Registration> r) {
  *delivering_for = r.get();
  for (;;) {
    InterfaceEvent e;
    {
      std::lock_guard<std::mutex> guard(r->lock);
      // The empty check and the end of delivering happen under the lock that OnInterfaceEvent
      // queues under, so an event is either seen by this loop or starts a new thread; none is left
      // waiting.
      if (r->queue.empty() || r->closed) {
        r->queue.clear();
        r->delivering = false;
        r->idle.set();
        break;
      }
      e = std::move(r->queue.front());
      r->queue.pop_front();
    }
    // Called without the lock, so the callback may unregister itself and new events can queue
    // meanwhile.
    Deliver(r, e);
  }
  *delivering_for = nullptr;
}

void OnInterfaceEvent(const std::shared_ptr<Registration>& r, const InterfaceEvent& e) {
  if (!(e.interface_class == r->interface_class)) return;
  if (r->process && r->process->ended()) return;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    if (r->closed) return;
    r->queue.push_back(e);
    // The running thread takes the event from the queue before it ends.
    if (r->delivering) return;
    r->delivering = true;
    r->idle.reset();
  }
  // If no thread starts, the queued events are dropped and the registration returns to idle. Left
  // as delivering, it would start no later thread and unregistering would wait forever.
  if (!platform::win32::detail::start_thread(r->process, [r] { DeliveryLoop(r); }, "config manager")) {
    std::lock_guard<std::mutex> guard(r->lock);
    r->queue.clear();
    r->delivering = false;
    r->idle.set();
  }
}

std::wstring Fold(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

}  // namespace

// Accepts device interface filters for one class; the structure size must match exactly and the
// flags must be 0.
CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                                          PHCMNOTIFICATION notify_context) {
  if (filter == nullptr || callback == nullptr || notify_context == nullptr) return CR_INVALID_POINTER;
  if (filter->cbSize != sizeof(CM_NOTIFY_FILTER) || filter->Reserved != 0) return CR_INVALID_DATA;
  if (filter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE || filter->Flags != 0) return CR_INVALID_DATA;
  auto r = std::make_shared<Registration>();
  r->interface_class = filter->u.DeviceInterface.ClassGuid;
  r->context = context;
  r->callback = callback;
  // The delivery thread is started for the registering process, and events are ignored once that
  // process has ended.
  r->process = platform::win32::current_process_ref();
  {
    std::lock_guard<std::mutex> guard(registrations().lock);
    r->id = registrations().next += 8;
    registrations().by_id[r->id] = r;
  }
  // The subscription holds a weak reference, so it does not keep an unregistered registration
  // alive.
  std::weak_ptr<Registration> weak = r;
  r->token = platform::devif::subscribe([weak](const InterfaceEvent& e) {
    if (auto reg = weak.lock()) OnInterfaceEvent(reg, e);
  });
  *notify_context = reinterpret_cast<HCMNOTIFICATION>(r->id);
  return CR_SUCCESS;
}

// Taking the handle out of the table first makes a second call with it fail with CR_INVALID_DATA.
// From inside the callback the final wait would be for its own thread, so it is skipped.
CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION notify_context) {
  std::shared_ptr<Registration> r;
  {
    std::lock_guard<std::mutex> guard(registrations().lock);
    auto it = registrations().by_id.find(reinterpret_cast<uintptr_t>(notify_context));
    if (it == registrations().by_id.end()) return CR_INVALID_DATA;
    r = it->second;
    registrations().by_id.erase(it);
  }
  platform::devif::unsubscribe(r->token);
  {
    std::lock_guard<std::mutex> guard(r->lock);
    // Catches an event that was already past the subscription: OnInterfaceEvent sees closed and
    // drops it.
    r->closed = true;
    r->queue.clear();
  }
  // A callback under way finishes first (unless this is that callback).
  if (*delivering_for != r.get()) r->idle.wait(std::nullopt);
  return CR_SUCCESS;
}

// Gives the length in characters, not octets: links of 10 and 20 characters need 11 + 21 + 1 = 33,
// and no match gives 1.
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interface_class, DEVINSTID_W device_id,
                                                    ULONG flags) {
  if (length == nullptr || interface_class == nullptr) return CR_INVALID_POINTER;
  if (flags > CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
  // The wait comes before the interfaces are read, so the count reflects what is there after it.
  if (const DWORD delay = list_delay_ms.load()) Sleep(delay);
  ULONG n = 1;  // the closing zero
  for (const auto& link : platform::devif::list(*interface_class, flags == CM_GET_DEVICE_INTERFACE_LIST_PRESENT)) {
    if (device_id && Fold(Wide(platform::devif::instance_id(link).value_or(u""))) != Fold(device_id)) continue;
    n += static_cast<ULONG>(link.size() + 1);
  }
  *length = n;
  return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID interface_class, DEVINSTID_W device_id, PZZWSTR buffer,
                                               ULONG length, ULONG flags) {
  if (buffer == nullptr || interface_class == nullptr) return CR_INVALID_POINTER;
  if (flags > CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
  std::wstring out;
  for (const auto& link : platform::devif::list(*interface_class, flags == CM_GET_DEVICE_INTERFACE_LIST_PRESENT)) {
    if (device_id && Fold(Wide(platform::devif::instance_id(link).value_or(u""))) != Fold(device_id)) continue;
    out += Wide(link);
    out.push_back(0);
  }
  out.push_back(0);
  // The list can have grown since its size was asked for. The buffer is then left untouched, and
  // the caller has to ask for the size again.
  if (out.size() > length) return CR_BUFFER_SMALL;
  std::wmemcpy(buffer, out.data(), out.size());
  return CR_SUCCESS;
}

// Serves the instance ID alone; other keys give CR_NO_SUCH_VALUE. Sizes are in octets with the
// terminator, and a null buffer is the way to ask for the size, answered with CR_BUFFER_SMALL.
CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR interface_path, const DEVPROPKEY* key,
                                                   DEVPROPTYPE* type, PBYTE buffer, PULONG size, ULONG flags) {
  if (interface_path == nullptr || key == nullptr || type == nullptr || size == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  const auto id = platform::devif::instance_id(U16(interface_path));
  if (!id) return CR_NO_SUCH_DEVICE_INTERFACE;
  if (!(key->fmtid == DEVPKEY_Device_InstanceId.fmtid) || key->pid != DEVPKEY_Device_InstanceId.pid) {
    return CR_NO_SUCH_VALUE;
  }
  const std::wstring text = Wide(*id);
  const ULONG needed = static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR));
  *type = DEVPROP_TYPE_STRING;
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return CR_BUFFER_SMALL;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST device, DEVINSTID_W device_id, ULONG flags) {
  if (device == nullptr) return CR_INVALID_POINTER;
  *device = 0;
  if (flags > CM_LOCATE_DEVNODE_PHANTOM) return CR_INVALID_FLAG;
  if (device_id == nullptr || device_id[0] == 0) return CR_INVALID_DATA;
  const auto node = platform::devnode::find(U16(device_id));
  // A node that is known but not present is found only with the phantom flag.
  if (!node || (!node->present && flags == CM_LOCATE_DEVNODE_NORMAL)) return CR_NO_SUCH_DEVNODE;
  auto& r = registrations();
  std::lock_guard<std::mutex> guard(r.lock);
  const std::wstring key = Fold(device_id);
  auto it = r.devinsts.find(key);
  if (it == r.devinsts.end()) {
    // The folded key gives every spelling of an ID the same number; the spelling of the first
    // lookup is kept. The size after the push is the new index plus 1.
    r.instance_ids.push_back(device_id);
    it = r.devinsts.emplace(key, static_cast<DEVINST>(r.instance_ids.size())).first;
  }
  *device = it->second;
  return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST device, ULONG flags) {
  if (status == nullptr || problem == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  std::wstring id;
  {
    auto& r = registrations();
    std::lock_guard<std::mutex> guard(r.lock);
    if (device == 0 || device > r.instance_ids.size()) return CR_INVALID_DEVNODE;
    // Copied out so that the node lookup runs without the table's lock.
    id = r.instance_ids[device - 1];
  }
  const auto node = platform::devnode::find(U16(id));
  // A number stays valid after its device is gone; the status call then reports
  // CR_NO_SUCH_DEVNODE.
  if (!node || !node->present) return CR_NO_SUCH_DEVNODE;
  *problem = node->problem;
  *status = node->problem ? DN_HAS_PROBLEM : (DN_DRIVER_LOADED | DN_STARTED);
  return CR_SUCCESS;
}

namespace platform::win32::cm {
// Delays the size call only, for all callers; 0 turns it off.
void set_list_delay_ms(DWORD ms) { list_delay_ms.store(ms); }
}  // namespace platform::win32::cm

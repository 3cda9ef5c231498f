// The driver command client: the service's two link tables, the link timer,
// and the connect, disconnect and close requests on the driver's control
// device, each on a short-lived command thread.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "include/cvn_a2dp_control.h"
#include "service/outside_library.h"
#include "service/service.h"

namespace {

// The driver's A2dpState of a streaming link, and the Result of a failed link request.
constexpr UCHAR kDriverStateStreaming = 5;
// Compared with the Result of a reply. For a connect, only this value changes the link's state in
// CommandThread.
constexpr LONG kResultFailed = -1;

// A source link connected this long is announced to the outside library.
constexpr DWORD kLinkTimerMs = 10000;
// SwitchToSinkRole gives the source role's disconnect this long to settle.
constexpr DWORD kRoleSwitchPauseMs = 5000;
// The service stop waits this long for connects still in flight: the driver
// answers a connect it holds within 18 s (its watchdog), and 2 s more cover
// the answer reaching the command thread. Past it, a connect whose device
// never arrives no longer holds the stop.
constexpr DWORD kLinksIdleWaitMs = 20000;
// QuerySinkFormat hands out these two values whenever the driver gives no usable answer.
constexpr DWORD kDefaultRate = 44100;
constexpr DWORD kDefaultChannels = 2;

// CommandThread turns these into control codes and refuses any other value without sending a
// request.
enum Operation : DWORD { kConnect = 0, kDisconnect = 1 };

// The events of one Activate. A later Activate puts fresh ones in place;
// each waiter holds a reference, and the last one gone closes the handles,
// so no event is leaked or closed under a thread that waits on it.
struct LinkEvents {
  // Both events are manual-reset, so one signal releases all the threads that wait and a later
  // test still sees it.
  HANDLE stop;  // LinkStopEvent
  HANDLE idle;  // LinksIdleEvent
  LONG refs;    // under the table lock
  LinkEvents* next;
};

// The maps are keyed by link address, one per role. The set in current is also in live, which
// additionally holds older sets that some thread still refers to.
struct LinkTables {
  ~LinkTables() {
    while (live) {
      LinkEvents* next = live->next;
      delete live;  // the process ends: its handles go with it
      live = next;
    }
  }
  std::map<ULONGLONG, LinkState> source;  // SourceLinks
  std::map<ULONGLONG, LinkState> sink;    // SinkLinks
  LONG sink_count;                        // SinkCount
  LinkEvents* current;                    // the events of the latest Activate
  LinkEvents* live;                       // every set still referenced
};

// One lock for both tables, SinkCount and the event sets; never held across
// a driver request, a thread start or a wait.
CVN_PROCESS_WIDE(SRWLOCK, TableLock);
CVN_PROCESS_WIDE(LinkTables, Tables);

// One request with everything the driver may write to until it completes, which is why it lives on
// the heap. Once CommandThread has started, it owns this object, the device handle and the
// reference to the events.
struct DriverCommand {
  DWORD reserved;
  DWORD role;
  ULONGLONG address;
  DWORD operation;
  HANDLE device;
  LinkEvents* events;  // referenced for the thread
  A2dpLinkRequest request;
  A2dpLinkRequest reply;
  OVERLAPPED overlapped;
};

// The lock is not recursive: a thread that holds a guard must not call SetLinkState, GetLinkState,
// ReleaseEvents or anything else here that makes its own guard. Functions whose names end in
// Locked expect the caller to hold it.
class TableGuard {
 public:
  TableGuard() { AcquireSRWLockExclusive(&TableLock); }
  ~TableGuard() { ReleaseSRWLockExclusive(&TableLock); }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;
};

LinkTables& T() { return Tables; }

// Any role other than the source role selects the sink table. The reference may be used only while
// the lock is held.
std::map<ULONGLONG, LinkState>& TableOf(UCHAR role) { return role == kSourceRole ? T().source : T().sink; }

// Reading current and raising its count happen under one lock, so a new Activate cannot free the
// set in between. The result is null when no set was created, and the callers allow for that.
LinkEvents* AcquireEventsLocked() {
  LinkEvents* e = T().current;
  if (e) ++e->refs;
  return e;
}

// Takes the table lock itself, so it must be called without it. A null set is accepted.
void ReleaseEvents(LinkEvents* e) {
  if (e == nullptr) return;
  bool last;
  {
    TableGuard guard;
    last = --e->refs == 0;
    if (last) {
      // The walk keeps the address of the pointer that leads to each set, so the head needs no
      // special case. With live as C, B, A, dropping B makes C point to A.
      for (LinkEvents** p = &T().live; *p; p = &(*p)->next) {
        if (*p == e) {
          *p = e->next;
          break;
        }
      }
    }
  }
  // The handles can be closed outside the lock, because a set with no references is neither
  // current nor in live and no other thread can reach it.
  if (!last) return;
  CloseHandle(e->stop);
  CloseHandle(e->idle);
  delete e;
}

// Looks only for connects in flight; links being disconnected do not count. SetLinkState derives
// the idle event from this.
bool AnyConnectingLocked() {
  for (auto* table : {&T().source, &T().sink}) {
    for (auto& [address, state] : *table) {
      if (state == LinkConnecting) return true;
    }
  }
  return false;
}

// A zero timeout makes this a test and not a wait. A null event counts as not set.
bool IsSet(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The flags decide how requests must be sent: with FILE_FLAG_OVERLAPPED each one needs an
// OVERLAPPED, and with 0 the call blocks and passes null instead.
HANDLE OpenControlDevice(DWORD flags) {
  return CreateFileW(A2DP_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

struct TimerArgs {
  ULONGLONG address;
  LinkEvents* events;
};

// Started by SetLinkState when a source link becomes connected. A stop ends the wait and nothing
// is announced.
DWORD WINAPI LinkTimerThread(LPVOID parameter) {
  auto* args = static_cast<TimerArgs*>(parameter);
  // Without an event set the comma expression sleeps the full time and then yields WAIT_TIMEOUT,
  // so both cases pass the same test below.
  const DWORD waited = args->events ? WaitForSingleObject(args->events->stop, kLinkTimerMs) : (Sleep(kLinkTimerMs), WAIT_TIMEOUT);
  // The state is read again after the wait, so a link that has dropped meanwhile is not announced.
  if (waited == WAIT_TIMEOUT && GetLinkState(kSourceRole, args->address) == LinkConnected) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"source link %012llX connected for 10 s", args->address);
    VavOrureVoOrdinal7(args->address);
  }
  ReleaseEvents(args->events);
  delete args;
  return 0;
}

// Waits for a request that went pending: its completion, or the service's
// stop. A request left pending is cancelled and its end awaited, so the
// driver never completes into buffers that are gone.
bool AwaitRequest(DriverCommand* c, HANDLE stop, DWORD* returned) {
  // When both events are set, the wait reports the lower index, so a finished request wins over
  // the stop and its result is kept.
  HANDLE waits[2] = {c->overlapped.hEvent, stop};
  const DWORD count = stop ? 2 : 1;
  const DWORD w = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0) return GetOverlappedResult(c->device, &c->overlapped, returned, FALSE) != 0;
  // The cancel only asks for an end. The blocking GetOverlappedResult after it is what makes it
  // possible for CommandThread to delete the buffers. The result is dropped even if the request
  // completed in the meantime.
  CancelIoEx(c->device, &c->overlapped);
  GetOverlappedResult(c->device, &c->overlapped, returned, TRUE);
  return false;
}

// Sends one connect or disconnect and waits for its end, then records the outcome in the table and
// frees the command. Every path runs through the same cleanup at the bottom.
DWORD WINAPI CommandThread(LPVOID parameter) {
  auto* c = static_cast<DriverCommand*>(parameter);
  HANDLE stop = c->events ? c->events->stop : nullptr;
  c->overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  c->request = A2dpLinkRequest{0, static_cast<UCHAR>(c->role), {0, 0, 0}, c->address};
  bool have_result = false;
  DWORD returned = 0;
  const DWORD code = c->operation == kConnect      ? IOCTL_A2DP_CONNECT
                     : c->operation == kDisconnect ? IOCTL_A2DP_DISCONNECT
                                                   : 0;
  if (code == 0) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"unknown operation %lu", c->operation);
  } else if (c->overlapped.hEvent == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"no event for the request: %lu", GetLastError());
  } else if (DeviceIoControl(c->device, code, &c->request, sizeof(c->request), &c->reply, sizeof(c->reply), &returned,
                             &c->overlapped)) {
    have_result = true;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    have_result = AwaitRequest(c, stop, &returned);
  } else {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"request 0x%lX failed: %lu", code, GetLastError());
  }
  CloseHandle(c->device);
  if (c->overlapped.hEvent) CloseHandle(c->overlapped.hEvent);
  // A reply that does not fill the whole record has fields that were never written, so it is
  // treated as no result.
  if (have_result && returned < sizeof(c->reply)) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"short reply: %lu bytes", returned);
    have_result = false;
  }
  const UCHAR role = static_cast<UCHAR>(c->role);
  // After the stop has been signalled the tables are left as they are, whatever the driver
  // answered.
  if (!IsSet(stop) && have_result) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"%ls %012llX role %u: result %ld",
             c->operation == kConnect ? L"connect" : L"disconnect", c->address, role, c->reply.Result);
    if (c->operation == kConnect) {
      // A connect that succeeded stays at LinkConnecting here. LinkConnected is written by
      // LinkArrived once the device interface shows up.
      if (c->reply.Result == kResultFailed) SetLinkState(role, c->reply.Address, LinkIdle);
    } else {
      SetLinkState(role, c->reply.Result == kResultFailed ? c->reply.Address : c->address, LinkIdle);
    }
  }
  ReleaseEvents(c->events);
  delete c;
  return 0;
}

// Opens the device and starts a command thread; its handle, or null after
// restoring `fallback`.
HANDLE StartCommand(ULONGLONG address, UCHAR role, DWORD operation, LinkState fallback) {
  // The caller has already stored the transitional state, so each failure in here has to put the
  // fallback back.
  HANDLE device = OpenControlDevice(FILE_FLAG_OVERLAPPED);
  if (device == INVALID_HANDLE_VALUE) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"control device: %lu", GetLastError());
    SetLinkState(role, address, fallback);
    return nullptr;
  }
  auto* c = new (std::nothrow) DriverCommand{};
  if (c) {
    c->role = role;
    c->address = address;
    c->operation = operation;
    c->device = device;
    // The guard ends with this block, so the lock is free again before the thread is created.
    TableGuard guard;
    c->events = AcquireEventsLocked();
  }
  HANDLE thread = c ? CreateThread(nullptr, 0, CommandThread, c, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"cannot start a command thread: %lu", GetLastError());
    CloseHandle(device);
    // No thread took over the command, so its event reference, its memory and the device handle
    // are released here.
    if (c) ReleaseEvents(c->events);
    delete c;
    SetLinkState(role, address, fallback);
  }
  return thread;
}

// Blocks until the driver has answered or the stop has cancelled the request. The first state is
// stored before the request goes out; stored afterwards, it could overwrite the LinkConnected that
// an arrival had already set.
void RunCommand(ULONGLONG address, UCHAR role, DWORD operation, LinkState first, LinkState fallback) {
  SetLinkState(role, address, first);
  HANDLE thread = StartCommand(address, role, operation, fallback);
  if (thread == nullptr) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// Returns a copy of the addresses, so callers can go on to disconnect links, which takes the lock
// and changes the table, without holding the lock or iterating over the live map.
std::vector<ULONGLONG> ConnectedLinks(UCHAR role) {
  std::vector<ULONGLONG> links;
  TableGuard guard;
  for (auto& [address, state] : TableOf(role)) {
    if (state == LinkConnected) links.push_back(address);
  }
  return links;
}

// Moves a remote device to the sink role in a fixed order: its source link goes down first, then
// the other sink links, and only then is the connect sent. Each step blocks until its command has
// ended, which is why this has its own thread.
DWORD WINAPI SwitchThread(LPVOID parameter) {
  const ULONGLONG address = *static_cast<ULONGLONG*>(parameter);
  delete static_cast<ULONGLONG*>(parameter);
  const LinkState source = GetLinkState(kSourceRole, address);
  if (source == LinkConnected || source == LinkConnecting) {
    DisconnectLink(address, kSourceRole);
    // Spent only when there was a source link to take down; otherwise the switch goes straight on.
    Sleep(kRoleSwitchPauseMs);
  }
  for (ULONGLONG other : ConnectedLinks(kSinkRole)) DisconnectLink(other, kSinkRole);
  ConnectLink(address, kSinkRole);
  return 0;
}

}  // namespace

// Puts a fresh event set in place. If it cannot be built, the previous set stays current.
void CreateLinkEvents() {
  auto* e = new (std::nothrow) LinkEvents{};
  if (e == nullptr) return;
  e->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts out set, so a wait for idle returns at once until SetLinkState records a connect.
  e->idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (e->stop == nullptr || e->idle == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"link events: %lu", GetLastError());
    if (e->stop) CloseHandle(e->stop);
    if (e->idle) CloseHandle(e->idle);
    delete e;
    return;
  }
  e->refs = 1;  // the reference of "current"
  LinkEvents* old;
  {
    TableGuard guard;
    old = T().current;
    e->next = T().live;
    T().live = e;
    T().current = e;
  }
  // Drops only the reference that current held. Threads still waiting on the old set keep it
  // alive, and SetLinkStopEvents still finds it in live.
  ReleaseEvents(old);
}

// Signals each set still referenced and not just the current one, because threads from an earlier
// Activate wait on older stop events.
void SetLinkStopEvents() {
  std::vector<LinkEvents*> sets;
  {
    TableGuard guard;
    for (LinkEvents* e = T().live; e; e = e->next) {
      // The extra reference keeps the set from being freed by its last waiter between leaving the
      // lock and SetEvent.
      ++e->refs;
      sets.push_back(e);
    }
  }
  for (LinkEvents* e : sets) {
    SetEvent(e->stop);
    ReleaseEvents(e);
  }
}

// The lookup adds a zero-valued entry for an address not seen before, so even this read changes
// the map and needs the exclusive lock.
LinkState GetLinkState(UCHAR role, ULONGLONG address) {
  TableGuard guard;
  return TableOf(role)[address];
}

// The common path for state changes outside LoadLinkTable. It stores the state, brings the current
// idle event in line with the tables, and starts the ten-second timer for a new source connection.
void SetLinkState(UCHAR role, ULONGLONG address, LinkState state) {
  TimerArgs* timer = nullptr;
  {
    TableGuard guard;
    LinkState& stored = TableOf(role)[address];
    // Compared with the old state before it is overwritten, so only the change into LinkConnected
    // starts a timer. A repeated LinkConnected starts none.
    if (role == kSourceRole && state == LinkConnected && stored != LinkConnected) {
      timer = new (std::nothrow) TimerArgs{address, AcquireEventsLocked()};
    }
    stored = state;
    if (LinkEvents* e = T().current) {
      // Worked out from both tables each time. With two connects in flight, the end of the first
      // leaves the event reset, and the end of the second sets it.
      if (AnyConnectingLocked()) {
        ResetEvent(e->idle);
      } else {
        SetEvent(e->idle);
      }
    }
  }
  if (timer == nullptr) return;
  HANDLE thread = CreateThread(nullptr, 0, LinkTimerThread, timer, 0, nullptr);
  if (thread == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"cannot start a link timer: %lu", GetLastError());
    ReleaseEvents(timer->events);
    delete timer;
    return;
  }
  CloseHandle(thread);
}

// Returns the count including the new arrival, so 1 means the first sink link and anything higher
// means another one is already there.
LONG AddSinkArrival() {
  TableGuard guard;
  return ++T().sink_count;
}

// The count stops at 0, so a removal without a counted arrival returns 0 and cannot upset later
// arrivals.
LONG RemoveSinkArrival() {
  TableGuard guard;
  if (T().sink_count > 0) --T().sink_count;
  return T().sink_count;
}

// Blocks like RunCommand. Falls back to LinkIdle because a connect that never started leaves no
// link.
void ConnectLink(ULONGLONG address, UCHAR role) { RunCommand(address, role, kConnect, LinkConnecting, LinkIdle); }

// Falls back to LinkConnected, since a disconnect that could not be started leaves the link up.
void DisconnectLink(ULONGLONG address, UCHAR role) {
  RunCommand(address, role, kDisconnect, LinkDisconnecting, LinkConnected);
}

// Returns without waiting for the driver. True means that the command was started or that the link
// was already idle or going down, not that the link is gone by now.
bool DisconnectLinkAsync(ULONGLONG address, UCHAR role) {
  const LinkState state = GetLinkState(role, address);
  if (state == LinkIdle || state == LinkDisconnecting) return true;
  SetLinkState(role, address, LinkDisconnecting);
  HANDLE thread = StartCommand(address, role, kDisconnect, LinkConnected);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

// Sends its request from the calling thread instead of a command thread. The state stays at
// LinkDisconnecting on return, and LinkRemoved writes LinkIdle when the interface goes away. False
// is returned only when the control device cannot be opened.
bool CloseLink(ULONGLONG address, UCHAR role) {
  const LinkState state = GetLinkState(role, address);
  if (state == LinkIdle || state == LinkDisconnecting) return true;
  SetLinkState(role, address, LinkDisconnecting);
  HANDLE device = OpenControlDevice(FILE_FLAG_OVERLAPPED);
  if (device == INVALID_HANDLE_VALUE) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"control device: %lu", GetLastError());
    SetLinkState(role, address, LinkConnected);
    return false;
  }
  A2dpLinkRequest request{0, role, {0, 0, 0}, address};
  A2dpLinkRequest reply{};
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD returned = 0;
  if (!DeviceIoControl(device, IOCTL_A2DP_CLOSE_LINK, &request, sizeof(request), &reply, sizeof(reply), &returned,
                       &overlapped)) {
    // The driver answers in the caller's thread; should it ever pend, its end is awaited here.
    if (GetLastError() == ERROR_IO_PENDING) {
      // The request, reply and OVERLAPPED are on this stack, so the function must not return while
      // the driver could still write to them.
      GetOverlappedResult(device, &overlapped, &returned, TRUE);
    } else {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"close link %012llX: %lu", address, GetLastError());
    }
  }
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"close link %012llX role %u sent", address, role);
  if (overlapped.hEvent) CloseHandle(overlapped.hEvent);
  CloseHandle(device);
  return true;
}

// True means only that the switch thread was started; the outcome shows up later in the link
// states. A device that is already a sink link, or about to be one, is left alone.
bool SwitchToSinkRole(ULONGLONG address) {
  const LinkState sink = GetLinkState(kSinkRole, address);
  if (sink == LinkConnected || sink == LinkConnecting) {
    SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"%012llX is already a sink link", address);
    return false;
  }
  // The address goes on the heap because this function returns before the switch thread need have
  // read it. SwitchThread deletes it, or the failure path below does.
  auto* parameter = new (std::nothrow) ULONGLONG(address);
  HANDLE thread = parameter ? CreateThread(nullptr, 0, SwitchThread, parameter, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"cannot start the switch: %lu", GetLastError());
    delete parameter;
    return false;
  }
  CloseHandle(thread);
  return true;
}

// A link that is connecting or disconnecting counts as not idle, so DisconnectAllLinks does not
// return early while one is in transition.
bool AllLinksIdle() {
  TableGuard guard;
  for (auto* table : {&T().source, &T().sink}) {
    for (auto& [address, state] : *table) {
      if (state != LinkUnknown && state != LinkIdle) return false;
    }
  }
  return true;
}

void DisconnectAllLinks() {
  if (AllLinksIdle()) return;
  LinkEvents* events;
  {
    TableGuard guard;
    events = AcquireEventsLocked();
  }
  // Only connected links are collected below, so a connect in flight is first given time to end;
  // otherwise its link could come up after the closing. Without an event set there is no wait.
  if (events && WaitForSingleObject(events->idle, kLinksIdleWaitMs) == WAIT_TIMEOUT) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"a connect still in flight after %lu ms: closing the links anyway",
             kLinksIdleWaitMs);
  }
  ReleaseEvents(events);
  for (ULONGLONG address : ConnectedLinks(kSourceRole)) CloseLink(address, kSourceRole);
  for (ULONGLONG address : ConnectedLinks(kSinkRole)) CloseLink(address, kSinkRole);
}

// Fills the tables from the links the driver already has. It asks for the counts first to size the
// buffer, then for the list. A failed count leaves both at 0, and the tables are not touched.
void LoadLinkTable() {
  DWORD source_count = 0, sink_count = 0;
  HANDLE device = OpenControlDevice(0);
  if (device == INVALID_HANDLE_VALUE) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"control device: %lu", GetLastError());
  } else {
    DWORD input = 0, counts = 0, returned = 0;
    if (DeviceIoControl(device, IOCTL_A2DP_GET_LINK_COUNTS, &input, sizeof(input), &counts, sizeof(counts), &returned,
                        nullptr) &&
        returned >= sizeof(counts)) {
      // The driver packs both counts into one number, sources in the low half and sinks in the
      // high half. 0x00010002 means two source links and one sink link.
      source_count = counts & 0xFFFF;
      sink_count = counts >> 16;
    } else {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"link counts: %lu", GetLastError());
    }
    CloseHandle(device);
  }
  const DWORD total = source_count + sink_count;
  if (total == 0) return;
  auto* entries = static_cast<A2dpLinkEntry*>(std::calloc(total, sizeof(A2dpLinkEntry)));
  if (entries == nullptr) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"no memory for %lu link records", total);
    return;
  }
  DWORD records = 0;
  device = OpenControlDevice(0);
  if (device != INVALID_HANDLE_VALUE) {
    BYTE count = static_cast<BYTE>(total);
    DWORD returned = 0;
    if (DeviceIoControl(device, IOCTL_A2DP_GET_LINK_LIST, &count, sizeof(count), entries,
                        total * sizeof(A2dpLinkEntry), &returned, nullptr)) {
      // Links may come or go between the two requests, so the bytes returned decide how many
      // records are valid. With 16-byte records, 48 bytes give 3, capped at the number allocated.
      records = returned / sizeof(A2dpLinkEntry);
      if (records > total) records = total;
    } else {
      SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"link list: %lu", GetLastError());
    }
    CloseHandle(device);
  } else {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"control device: %lu", GetLastError());
  }
  {
    // Straight into the tables: no timer starts and LinksIdleEvent stays as it is.
    TableGuard guard;
    for (DWORD i = 0; i < records; ++i) {
      const A2dpLinkEntry& e = entries[i];
      // Streaming, 5, becomes LinkConnected. The other driver states are taken over by number, so
      // LinkState has to keep matching the driver's numbering.
      const LinkState state = e.State == kDriverStateStreaming ? LinkConnected : static_cast<LinkState>(e.State);
      TableOf(e.Role != 0 ? kSinkRole : kSourceRole)[e.Address] = state;
    }
  }
  SvcTrace(TRACE_LEVEL_INFORMATION, TRACE_LINKS, L"link table: %lu records", records);
  std::free(entries);
}

// Starts a session for a sink link that the table already shows as connected. The map is sorted by
// address and walked from the end, so with several such links the highest address is chosen. The
// sink count is not changed.
void ResumeSinkSession() {
  ULONGLONG address = 0;
  bool found = false;
  {
    TableGuard guard;
    auto& sink = T().sink;
    for (auto it = sink.rbegin(); it != sink.rend(); ++it) {
      if (it->second == LinkConnected) {
        address = it->first;
        found = true;
        break;
      }
    }
  }
  if (!found) return;
  DWORD rate = 0, channels = 0;
  // Called after the guard's block has ended, since this opens the device and sends a request.
  QuerySinkFormat(address, &rate, &channels);
  if (ProbeWaveOut()) BeginSinkSession(address, rate, channels);
}

// The outputs get their defaults first, so the caller has a usable format even when the device
// cannot be opened or the reply is short.
void QuerySinkFormat(ULONGLONG address, DWORD* rate, DWORD* channels) {
  *rate = kDefaultRate;
  *channels = kDefaultChannels;
  HANDLE device = OpenControlDevice(0);
  if (device == INVALID_HANDLE_VALUE) {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"control device: %lu", GetLastError());
    return;
  }
  A2dpLinkRequest request{0, kSinkRole, {0, 0, 0}, address};
  DWORD returned = 0;
  // The same record carries the request in and the reply out, so Result holds the format only
  // after a successful call.
  if (DeviceIoControl(device, IOCTL_A2DP_GET_SINK_FORMAT, &request, sizeof(request), &request, sizeof(request),
                      &returned, nullptr) &&
      returned >= sizeof(request)) {
    BYTE result[4];
    // The format codes are single bytes inside Result, read in memory order. Bytes 01 00 02 00
    // mean 32000 Hz and two channels; 03 00 00 00 mean 48000 Hz and one.
    std::memcpy(result, &request.Result, sizeof(result));
    switch (result[0]) {  // the sampling-frequency code
      case 0: *rate = 16000; break;
      case 1: *rate = 32000; break;
      case 3: *rate = 48000; break;
      default: *rate = 44100; break;
    }
    *channels = result[2] == 0 ? 1 : 2;  // the channel-mode code: mono or not
  } else {
    SvcTrace(TRACE_LEVEL_ERROR, TRACE_LINKS, L"sink format of %012llX: %lu", address, GetLastError());
  }
  CloseHandle(device);
}

/*
 * Implements the Winsock calls a Bluetooth RFCOMM server needs to claim a channel and publish its
 * service. A socket is a handle to a SocketObject; bind() takes a channel from a shared set,
 * getsockname() tells which one, and the object's destructor gives it back. WSASetServiceW passes
 * SDP records to the local Bluetooth services and notes the owning process, so that its exit
 * removes them. Apart from WSAGetLastError, the calls fail until WSAStartup has succeeded.
 */
#include "platform/win32/winsock.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/bth/local_services.h"
#include "platform/kernel/object.h"
#include "platform/kernel/thread_local.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace {

// RFCOMM server channels a bound socket can get.
constexpr ULONG kFirstChannel = 1;
constexpr ULONG kLastChannel = 30;

platform::win32::ProcessWide<int> startups;  // WSAStartup calls not yet matched by WSACleanup

// address means something only once bound is true, and bound also obliges the destructor to return
// the channel.
class SocketObject : public platform::PlatformObject {
 public:
  ~SocketObject() override;
  SOCKADDR_BTH address{};
  bool bound = false;
};

// One set for all modelled processes, unlike startups: a channel bound in one is taken for the
// others.
struct Channels {
  std::mutex lock;
  std::set<ULONG> used;
};

// Never deleted, so a socket destroyed late in the program's exit still finds the lock and the
// set.
Channels& channels() {
  static Channels* c = new Channels;
  return *c;
}

SocketObject::~SocketObject() {
  if (!bound) return;
  const ULONG port = address.port;  // the record is packed: copied out, never bound
  std::lock_guard<std::mutex> guard(channels().lock);
  channels().used.erase(port);
}

platform::ThreadLocal<int> last_error;

// Sets both WSAGetLastError's value and GetLastError's. Functions that return a SOCKET ignore this
// result and return INVALID_SOCKET themselves.
int Fail(int error) {
  *last_error = error;
  SetLastError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

bool Started() { return startups.get() > 0; }

// The socket object of s with one reference; null with the error set.
SocketObject* Reference(SOCKET s) {
  platform::PlatformObject* o = platform::reference_handle(reinterpret_cast<HANDLE>(s));
  // The handle may be unknown or refer to another kind of object. In the second case a reference
  // was taken and must be returned before failing. On success the caller owes the release.
  auto* so = dynamic_cast<SocketObject*>(o);
  if (so == nullptr) {
    if (o) o->release();
    Fail(WSAENOTSOCK);
  }
  return so;
}

// The SDP records each process registered: the stack removes them when it ends.
struct RecordOwners {
  std::mutex lock;
  std::map<const platform::win32::Process*, std::set<uint32_t>> records;
};

RecordOwners& owners() {
  static RecordOwners* o = new RecordOwners;
  return *o;
}

// Takes the handles out under the lock and removes the records after letting it go, so the
// Bluetooth services are not called with it held. A process that registered nothing has no entry.
void RemoveRecordsOf(platform::win32::Process& process) {
  std::set<uint32_t> handles;
  {
    std::lock_guard<std::mutex> guard(owners().lock);
    auto it = owners().records.find(&process);
    if (it == owners().records.end()) return;
    handles = std::move(it->second);
    owners().records.erase(it);
  }
  for (uint32_t h : handles) platform::bth::local::remove_record(h);
}

void OwnRecord(uint32_t handle) {
  static std::once_flag once;
  // The cleanup is added once for the whole program, with the first record; it is handed the
  // process that ends and looks up that one's entry.
  std::call_once(once, [] { platform::win32::detail::add_exit_cleanup(&RemoveRecordsOf); });
  std::lock_guard<std::mutex> guard(owners().lock);
  owners().records[&platform::win32::current_process()].insert(handle);
}

void DisownRecord(uint32_t handle) {
  std::lock_guard<std::mutex> guard(owners().lock);
  // Looks through every process, since the one that deletes a record need not be the one that
  // registered it. Erasing an absent handle does nothing.
  for (auto& [process, handles] : owners().records) handles.erase(handle);
}

}  // namespace

int WSAAPI WSAStartup(WORD version_requested, LPWSADATA data) {
  if (data == nullptr) return WSAEFAULT;
  // The low octet is the major version: 0x0101 asks for 1.1 and passes, 0x0200 asks for 0.2 and is
  // refused. Errors here are returned directly and not stored for WSAGetLastError.
  if (LOBYTE(version_requested) < 1) return WSAVERNOTSUPPORTED;
  std::memset(data, 0, sizeof(*data));
  data->wVersion = MAKEWORD(2, 2);
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  ++startups.get();
  return 0;
}

int WSAAPI WSACleanup() {
  if (!Started()) return Fail(WSANOTINITIALISED);
  // Calls are counted: after two startups, one cleanup leaves Winsock usable.
  --startups.get();
  return 0;
}

int WSAAPI WSAGetLastError() { return *last_error; }

SOCKET WSAAPI socket(int af, int type, int protocol) {
  if (!Started()) {
    Fail(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  // A missing radio gives the same error as an unknown address family.
  if (af != AF_BTH || !platform::bth::local::radio_present()) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM || protocol != BTHPROTO_RFCOMM) {
    Fail(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  return reinterpret_cast<SOCKET>(platform::create_handle(new SocketObject));
}

int WSAAPI bind(SOCKET s, const sockaddr* name, int length) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  SocketObject* so = Reference(s);
  if (!so) return SOCKET_ERROR;
  // Returns the reference on each of the exits below.
  struct Held {
    SocketObject* o;
    ~Held() { o->release(); }
  } held{so};
  if (name == nullptr || length < static_cast<int>(sizeof(SOCKADDR_BTH))) return Fail(WSAEFAULT);
  SOCKADDR_BTH a;
  std::memcpy(&a, name, sizeof(a));
  if (a.addressFamily != AF_BTH || so->bound) return Fail(WSAEINVAL);
  if (!platform::bth::local::radio_present()) return Fail(WSAENETDOWN);
  // Held from the choice of a channel to its insertion, so two binds cannot get the same one.
  // Declared after held, it is unlocked before the reference goes; the other way round, a last
  // release would run ~SocketObject, which locks this same mutex, and deadlock.
  std::lock_guard<std::mutex> guard(channels().lock);
  ULONG port = a.port;
  if (port == BT_PORT_ANY) {
    // Takes the lowest free channel: with 1 and 2 in use it stops at 3. With all 30 in use it ends
    // at 31, which the next test reports.
    for (port = kFirstChannel; port <= kLastChannel && channels().used.count(port); ++port) {
    }
    if (port > kLastChannel) return Fail(WSAEADDRINUSE);
  } else if (port < kFirstChannel || port > kLastChannel) {
    return Fail(WSAEINVAL);
  } else if (channels().used.count(port)) {
    return Fail(WSAEADDRINUSE);
  }
  channels().used.insert(port);
  so->address = a;
  // Replaces BT_PORT_ANY with the channel really taken, which getsockname() reports and the
  // destructor frees.
  so->address.port = port;
  so->bound = true;
  return 0;
}

int WSAAPI getsockname(SOCKET s, sockaddr* name, int* length) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  SocketObject* so = Reference(s);
  if (!so) return SOCKET_ERROR;
  struct Held {
    SocketObject* o;
    ~Held() { o->release(); }
  } held{so};
  if (name == nullptr || length == nullptr || *length < static_cast<int>(sizeof(SOCKADDR_BTH))) {
    return Fail(WSAEFAULT);
  }
  if (!so->bound) return Fail(WSAEINVAL);
  std::memcpy(name, &so->address, sizeof(SOCKADDR_BTH));
  *length = sizeof(SOCKADDR_BTH);
  return 0;
}

int WSAAPI shutdown(SOCKET s, int how) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  SocketObject* so = Reference(s);
  if (!so) return SOCKET_ERROR;
  so->release();
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  return 0;
}

int WSAAPI closesocket(SOCKET s) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  SocketObject* so = Reference(s);
  if (!so) return SOCKET_ERROR;
  // Returned before the handle is closed, so that this reference does not keep the object, and
  // with it the channel, alive.
  so->release();
  platform::close_handle(reinterpret_cast<HANDLE>(s));
  return 0;
}

INT WSAAPI WSASetServiceW(LPWSAQUERYSETW registration, WSAESETSERVICEOP operation, DWORD) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  if (registration == nullptr || registration->dwSize != sizeof(WSAQUERYSETW) || registration->lpBlob == nullptr ||
      registration->lpBlob->pBlobData == nullptr) {
    return Fail(WSAEINVAL);
  }
  if (registration->dwNameSpace != NS_BTH) return Fail(WSAEINVAL);
  const BLOB& blob = *registration->lpBlob;
  // The fixed part in front of the record's octets; sizeof would also count the pRecord member and
  // padding.
  constexpr size_t kHeader = offsetof(BTH_SET_SERVICE, pRecord);
  // Also keeps the unsigned subtraction of kHeader further down from wrapping round.
  if (blob.cbSize < kHeader) return Fail(WSAEINVAL);
  BTH_SET_SERVICE set;
  // Copies the fixed part only, so set.pRecord stays unset; the record is read from the blob
  // instead.
  std::memcpy(&set, blob.pBlobData, kHeader);
  if (set.pSdpVersion == nullptr || *set.pSdpVersion != BTH_SDP_VERSION || set.pRecordHandle == nullptr) {
    return Fail(WSAEINVAL);
  }
  if (!platform::bth::local::radio_present()) return Fail(WSAENETDOWN);
  if (operation == RNRSERVICE_REGISTER) {
    // With 100 octets after the header, a length of 100 passes and 101 is refused.
    if (set.ulRecordLength == 0 || set.ulRecordLength > blob.cbSize - kHeader) return Fail(WSAEINVAL);
    std::vector<uint8_t> record(blob.pBlobData + kHeader, blob.pBlobData + kHeader + set.ulRecordLength);
    const auto handle = platform::bth::local::add_record(std::move(record), set.fCodService);
    if (!handle) return Fail(WSAEINVAL);
    OwnRecord(*handle);
    *set.pRecordHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(*handle));
    return 0;
  }
  if (operation == RNRSERVICE_DELETE) {
    // Undoes the widening done at registration. The checks above apply to a delete as well, so it
    // too needs a blob with a valid header and a radio.
    const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*set.pRecordHandle));
    if (handle == 0 || !platform::bth::local::remove_record(handle)) return Fail(WSAEINVAL);
    // Only after the removal has succeeded; otherwise the owner's exit would no longer remove a
    // record that is still there.
    DisownRecord(handle);
    return 0;
  }
  return Fail(WSAEOPNOTSUPP);
}

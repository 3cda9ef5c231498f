/*
 * Models the audio port framework: it creates ports, binds each to a driver's miniport, publishes
 * it as a named filter and lets client code open pins and query properties and formats. A driver
 * calls PcNewPort, then Init on the port, then PcRegisterSubdevice, which records a Subdevice in
 * the process-wide registry. Clients find that record as a Filter, and open_pin builds a PinImpl
 * that drives the miniport's stream under its own lock. Unregistering takes the record out of the
 * registry first, then disables its links, closes its pins and releases the miniport, so handles
 * still held answer with a removed status. The registry and the table of protected content are
 * shared by all ports, each behind its own mutex.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/kernel/device_interfaces.h"
#include "platform/kernel/status.h"
#include "platform/portcls/filters.h"

namespace platform::portcls {

namespace {

// Allocation and free must name the same tag, so both sides in PortStream use this constant.
constexpr ULONG kPagesTag = PoolTag("PcMd");
// The framework's own name limit for a subdevice.
constexpr size_t kMaxNameChars = 256;

// Gives out an interface pointer with a reference the receiver must release. The caller casts to
// the exact interface first: once stored as PVOID the type is lost, and with several base classes
// each interface may sit at a different address.
template <typename T>
NTSTATUS Hand(T* object, PVOID* out) {
  object->AddRef();
  *out = object;
  return STATUS_SUCCESS;
}

// A null string becomes an empty one, since constructing a u16string from null is undefined.
std::u16string Text(PCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// What the miniport of a port gets as IPortEvents and IDrmPort2: an object
// of its own, so that the miniport's references do not keep the port alive.
class PortServices final : public IPortEvents, public IDrmPort2 {
 public:
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // IUnknown is answered with the IPortEvents side, so both bases lead to one identity pointer,
    // as COM comparison of objects needs.
    if (iid == IID_IPortEvents || iid == IID_IUnknown) return Hand(static_cast<IPortEvents*>(this), object);
    if (iid == IID_IDrmPort2) {
      AddRef();
      *object = static_cast<IDrmPort2*>(this);
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  // The count starts at 1 for whoever creates the object. The destructor is private, so the object
  // ends through Release.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void AddEventToEventList(PVOID) override {}
  void GenerateEventList(const GUID*, ULONG, BOOLEAN, ULONG, BOOLEAN, ULONG) override { ++events_; }

  NTSTATUS CreateContentMixed(PULONG ids, ULONG count, PULONG mixed) override;
  NTSTATUS DestroyContent(ULONG id) override;
  // The forwarding calls and AddContentHandlers accept their arguments and record nothing; the
  // content table changes through CreateContentMixed and DestroyContent.
  NTSTATUS ForwardContentToFileObject(ULONG, PVOID) override { return STATUS_SUCCESS; }
  NTSTATUS ForwardContentToInterface(ULONG, PUNKNOWN, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS GetContentRights(ULONG id, PDRMRIGHTS rights) override;
  NTSTATUS AddContentHandlers(ULONG, PVOID*, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS ForwardContentToDeviceObject(ULONG, PVOID, PVOID) override { return STATUS_SUCCESS; }

 private:
  ~PortServices() = default;
  std::atomic<ULONG> refs_{1};
  std::atomic<ULONG> events_{0};
};

// Mixed content of protected streams: an ID per mix, its rights the
// strictest of its parts.
struct DrmState {
  std::mutex lock;
  // IDs start at 1 and count up, so a destroyed ID is not handed out again unless the counter
  // wraps.
  ULONG next = 1;
  std::map<ULONG, DRMRIGHTS> contents;
};
DrmState& Drm() {
  static DrmState s;
  return s;
}

// Builds the rights of a mix by OR-ing the restrictions of its parts under the table's lock. If
// part 1 has CopyProtect set and part 2 has DigitalOutputDisable set, the mix has both. A count of
// 0 is accepted and gives content with no restriction.
NTSTATUS PortServices::CreateContentMixed(PULONG ids, ULONG count, PULONG mixed) {
  if (mixed == nullptr || (count != 0 && ids == nullptr)) return STATUS_INVALID_PARAMETER;
  DrmState& d = Drm();
  std::lock_guard<std::mutex> guard(d.lock);
  DRMRIGHTS rights{};
  for (ULONG i = 0; i < count; ++i) {
    auto it = d.contents.find(ids[i]);
    if (it == d.contents.end()) continue;  // content the framework never mixed: no restriction
    rights.CopyProtect |= it->second.CopyProtect;
    rights.DigitalOutputDisable |= it->second.DigitalOutputDisable;
  }
  *mixed = d.next++;
  d.contents[*mixed] = rights;
  return STATUS_SUCCESS;
}

NTSTATUS PortServices::DestroyContent(ULONG id) {
  DrmState& d = Drm();
  std::lock_guard<std::mutex> guard(d.lock);
  // erase returns the number of entries removed, 0 or 1 for a map, so destroying an unknown or
  // already destroyed ID is reported as an invalid parameter.
  return d.contents.erase(id) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Copies the rights out while the lock is held, so a later DestroyContent cannot affect what the
// caller got. An unknown ID is an error here, whereas CreateContentMixed passes over it.
NTSTATUS PortServices::GetContentRights(ULONG id, PDRMRIGHTS rights) {
  if (rights == nullptr) return STATUS_INVALID_PARAMETER;
  DrmState& d = Drm();
  std::lock_guard<std::mutex> guard(d.lock);
  auto it = d.contents.find(id);
  if (it == d.contents.end()) return STATUS_INVALID_PARAMETER;
  *rights = it->second;
  return STATUS_SUCCESS;
}

enum class PortKind { Topology, WaveRT };

// One class serves both port kinds. It inherits both port interfaces, and kind_ decides which of
// them QueryInterface admits to. The object starts with one reference for its creator, and the
// registry and each pin add their own.
class Port final : public IPortWaveRT,
                   public IPortTopology,
                   public IUnregisterSubdevice,
                   public IUnregisterPhysicalConnection,
                   public IPortClsPower {
 public:
  explicit Port(PortKind kind) : kind_(kind), services_(new PortServices) {}

  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    // IUnknown and IPort both go through Main(), because two of the bases lead to these interfaces
    // and a plain cast would be ambiguous.
    if (iid == IID_IUnknown || iid == IID_IPort) return Hand(Main(), object);
    if (kind_ == PortKind::WaveRT && iid == IID_IPortWaveRT) return Hand(static_cast<IPortWaveRT*>(this), object);
    if (kind_ == PortKind::Topology && iid == IID_IPortTopology) {
      return Hand(static_cast<IPortTopology*>(this), object);
    }
    if (iid == IID_IUnregisterSubdevice) return Hand(static_cast<IUnregisterSubdevice*>(this), object);
    if (iid == IID_IUnregisterPhysicalConnection) return Hand(static_cast<IUnregisterPhysicalConnection*>(this), object);
    if (iid == IID_IPortClsPower) return Hand(static_cast<IPortClsPower*>(this), object);
    // Answered by the services object with its own reference count, so a miniport holding one of
    // these does not add to refs_. IDrmPort2 is offered by wave ports and refused by topology
    // ports.
    if (iid == IID_IPortEvents || (kind_ == PortKind::WaveRT && iid == IID_IDrmPort2)) {
      return services_->QueryInterface(iid, object);
    }
    return STATUS_INVALID_PARAMETER;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  NTSTATUS Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources) override;
  NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                             PULONG result_length) override {
    PDEVICE_OBJECT pdo = nullptr;
    // device_ is set by Init, so before Init there is no device to ask about. The properties
    // belong to the physical device, hence the step from device_ to pdo.
    if (device_ == nullptr || !NT_SUCCESS(PcGetPhysicalDeviceObject(device_, &pdo))) return STATUS_INVALID_DEVICE_STATE;
    return IoGetDeviceProperty(pdo, property, length, buffer, result_length);
  }
  NTSTATUS NewRegistryKey(PVOID*, PUNKNOWN, ULONG, ACCESS_MASK, PVOID, ULONG, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }

  NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN unknown) override;
  NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin, PUNKNOWN to,
                                        ULONG to_pin) override;
  // The registry records connections between two ports, so there is no external connection to
  // find, in this direction or the other.
  NTSTATUS UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNICODE_STRING, ULONG) override {
    return STATUS_NOT_FOUND;
  }
  NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING, ULONG, PUNKNOWN,
                                                    ULONG) override {
    return STATUS_NOT_FOUND;
  }

  NTSTATUS RegisterAdapterPowerManagement(PUNKNOWN unknown, PDEVICE_OBJECT device) override {
    return PcRegisterAdapterPowerManagement(unknown, device);
  }
  NTSTATUS UnregisterAdapterPowerManagement(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
  NTSTATUS SetIdlePowerManagement(PDEVICE_OBJECT, BOOLEAN enabled) override {
    idle_power_ = enabled != 0;
    return STATUS_SUCCESS;
  }

  PortKind kind() const { return kind_; }
  // True from a successful Init until ReleaseMiniport; after the subdevice is unregistered it is
  // false again.
  bool initialised() const { return miniport_ != nullptr; }
  IMiniport* miniport() const { return miniport_; }
  const PCFILTER_DESCRIPTOR* descriptor() const { return descriptor_; }
  // The single choice of base for the object's identity. PcNewPort returns the same IPortWaveRT
  // side, for topology ports too.
  IUnknown* Main() { return static_cast<IPortWaveRT*>(this); }

  // The framework lets go of the miniport when the subdevice goes, which
  // also ends the miniport's hold on what it queried.
  void ReleaseMiniport() {
    IMiniport* miniport = nullptr;
    {
      std::lock_guard<std::mutex> guard(miniport_lock_);
      miniport = miniport_;
      miniport_ = nullptr;
      descriptor_ = nullptr;
    }
    if (miniport) miniport->Release();
  }
  // The miniport with a reference of the caller's, or null once the subdevice went.
  IMiniport* ReferenceMiniport() {
    std::lock_guard<std::mutex> guard(miniport_lock_);
    if (miniport_) miniport_->AddRef();
    return miniport_;
  }

 private:
  // Covers a port that was initialised but not registered, whose miniport is still held. The
  // services object loses the port's reference and lives on while the miniport holds one.
  ~Port() {
    ReleaseMiniport();
    services_->Release();
  }

  PortKind kind_;
  std::atomic<ULONG> refs_{1};
  PortServices* services_;
  PDEVICE_OBJECT device_ = nullptr;
  std::mutex miniport_lock_;
  IMiniport* miniport_ = nullptr;
  const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
  bool idle_power_ = false;
};

// The port behind an unknown the driver passes: one of ours, or null.
Port* PortOf(PUNKNOWN unknown) {
  if (unknown == nullptr) return nullptr;
  PVOID port = nullptr;
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IUnregisterSubdevice, &port))) return nullptr;
  auto* p = static_cast<Port*>(static_cast<IUnregisterSubdevice*>(port));
  p->Release();
  return p;
}

// Checks the miniport's tables once, at Init, so that later code can index them without repeating
// the tests. A nonzero count needs a table, and the stride of pins, nodes and property items must
// be at least the known structure, though it may be larger. A descriptor with all counts 0 and no
// automation table passes.
bool DescriptorValid(const PCFILTER_DESCRIPTOR* d) {
  if (d == nullptr) return false;
  if (d->PinCount != 0 && (d->Pins == nullptr || d->PinSize < sizeof(PCPIN_DESCRIPTOR))) return false;
  if (d->NodeCount != 0 && (d->Nodes == nullptr || d->NodeSize < sizeof(PCNODE_DESCRIPTOR))) return false;
  if (d->ConnectionCount != 0 && d->Connections == nullptr) return false;
  if (d->CategoryCount != 0 && d->Categories == nullptr) return false;
  if (const PCAUTOMATION_TABLE* a = d->AutomationTable) {
    if (a->PropertyCount != 0 && (a->Properties == nullptr || a->PropertyItemSize < sizeof(PCPROPERTY_ITEM))) {
      return false;
    }
  }
  for (ULONG i = 0; i < d->ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = d->Connections[i];
    // PCFILTER_NODE as the node means the end is a pin of the filter itself, so the pin number is
    // the one checked; otherwise the node index is. With PinCount 2, a filter end with pin 1
    // passes and pin 2 is refused.
    const bool from_ok = c.FromNode == PCFILTER_NODE ? c.FromNodePin < d->PinCount : c.FromNode < d->NodeCount;
    const bool to_ok = c.ToNode == PCFILTER_NODE ? c.ToNodePin < d->PinCount : c.ToNode < d->NodeCount;
    if (!from_ok || !to_ok) return false;
  }
  for (ULONG i = 0; i < d->PinCount; ++i) {
    const KSPIN_DESCRIPTOR& k = d->Pins[i].KsPinDescriptor;
    if (k.DataRangesCount != 0 && k.DataRanges == nullptr) return false;
  }
  return true;
}

// Binds the port to its miniport: queries the interface that fits the port's kind, runs the
// miniport's own Init, then fetches and checks its descriptor. A failure after the query releases
// the miniport, which leaves the port uninitialised and open to another Init. A second Init after
// success is refused.
NTSTATUS Port::Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources) {
  if (miniport == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
  if (miniport_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
  PVOID mini = nullptr;
  NTSTATUS status = miniport->QueryInterface(
      kind_ == PortKind::WaveRT ? IID_IMiniportWaveRT : IID_IMiniportTopology, &mini);
  // The miniport's own error is replaced: an object that lacks the interface for this kind of port
  // counts as a wrong argument.
  if (!NT_SUCCESS(status) || mini == nullptr) return STATUS_INVALID_PARAMETER;
  // Set before the miniport's Init runs, because the miniport may call GetDeviceProperty on the
  // port from inside it.
  device_ = device;
  if (kind_ == PortKind::WaveRT) {
    auto* wave = static_cast<IMiniportWaveRT*>(mini);
    status = wave->Init(adapter, resources, static_cast<IPortWaveRT*>(this));
    // Takes over the reference that QueryInterface gave, so there is no AddRef. It is stored even
    // when the miniport's Init failed, so that the common failure path below can release it.
    miniport_ = wave;
  } else {
    auto* topology = static_cast<IMiniportTopology*>(mini);
    status = topology->Init(adapter, resources, static_cast<IPortTopology*>(this));
    miniport_ = topology;
  }
  if (NT_SUCCESS(status)) {
    PPCFILTER_DESCRIPTOR description = nullptr;
    status = miniport_->GetDescription(&description);
    if (NT_SUCCESS(status) && !DescriptorValid(description)) status = STATUS_INVALID_PARAMETER;
    // Stored after validation, so a port whose Init succeeded has a non-null, checked descriptor
    // until its miniport is released.
    if (NT_SUCCESS(status)) descriptor_ = description;
  }
  if (!NT_SUCCESS(status)) ReleaseMiniport();
  return status;
}

}  // namespace

// The framework's record of a registered subdevice.
struct Subdevice {
  PDEVICE_OBJECT device = nullptr;
  std::u16string name;
  Port* port = nullptr;  // referenced while registered
  std::vector<std::u16string> links;  // kernel form, \??\...
  std::u16string audio_link;          // user-mode form
  // Set once by Unregister and not cleared. descriptor() tests it, which turns later property,
  // intersect and open_pin calls on a held handle into STATUS_DEVICE_REMOVED.
  std::atomic<bool> gone{false};
  // The miniport's descriptor as it was at registration: clients read it
  // without holding the miniport.
  PCFILTER_DESCRIPTOR descriptor{};
  std::mutex pins_lock;
  // Not owning: open_pin adds a pin and the pin's destructor takes it out, both under pins_lock.
  // CloseFilterPins holds pins_lock while it takes each pin's lock_, so code must not take
  // pins_lock while holding a pin's lock_.
  std::vector<class PinImpl*> pins;
};

namespace {

// lock guards the three containers; the two atomics stand outside it. The mutex is not recursive,
// so Unregister and other code that locks it must be called with it free.
struct Registry {
  std::mutex lock;
  std::vector<Filter> subdevices;
  std::vector<PhysicalConnection> connections;
  std::map<std::u16string, std::map<std::pair<std::u16string, ULONG>, std::pair<DEVPROPTYPE, std::vector<uint8_t>>>>
      properties;  // by user-mode link, then (key text, id)
  // One-shot switches: the consumer exchanges the value back to its neutral state, so a single
  // call fails for each time one is armed.
  std::atomic<bool> fail_pages{false};
  std::atomic<NTSTATUS> fail_property{STATUS_SUCCESS};
};
// A function-local static, built on first use with thread-safe initialisation.
Registry& Reg() {
  static Registry r;
  return r;
}

std::u16string UserForm(const std::u16string& link) {
  if (link.rfind(u"\\??\\", 0) == 0) return u"\\\\?\\" + link.substr(4);
  return link;
}

// Folds ASCII letters alone. Links that differ in the case of other letters stay distinct, for
// open_filter and for the property table.
std::u16string Fold(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

// Writes the 16 bytes in memory order as 32 hex digits. On a little-endian machine this is not the
// usual GUID spelling: a first field of 0x12345678 gives 78563412. It serves as a map key and must
// not be shown or compared as a formatted GUID.
std::u16string KeyText(const GUID& g) {
  std::u16string s;
  const auto* b = reinterpret_cast<const uint8_t*>(&g);
  for (size_t i = 0; i < sizeof(GUID); ++i) {
    static const char16_t hex[] = u"0123456789ABCDEF";
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// The caller must hold r.lock. The result is a handle of the caller's own, which stays valid after
// the lock is released. A null port matches nothing, because registered records have their port
// set.
Filter FindLocked(Registry& r, Port* port) {
  for (const Filter& f : r.subdevices) {
    if (f->port == port) return f;
  }
  return nullptr;
}

void CloseFilterPins(Subdevice& s);

}  // namespace

// A render pin: the framework's hold on the miniport's stream.
class PinImpl final : public Pin {
 public:
  // The pin takes its own port reference besides the filter handle: Unregister drops the
  // registry's reference, while this pin still needs the port when it is destroyed.
  PinImpl(Filter filter, ULONG pin) : filter_(std::move(filter)), pin_(pin) { filter_->port->AddRef(); }
  ~PinImpl() override {
    // Out of the filter's list first: an unregistration closing the pins
    // meanwhile finishes with this one before it goes.
    {
      std::lock_guard<std::mutex> guard(filter_->pins_lock);
      std::erase(filter_->pins, this);
    }
    // Does nothing if an unregistration closed the pin already, because close returns when stream_
    // is null. pins_lock was given up above, which keeps to the order of the two locks.
    close();
    filter_->port->Release();
  }

  NTSTATUS create(bool capture, std::span<const uint8_t> format);

  // Goes through the optional notification interface and reports STATUS_NOT_SUPPORTED when the
  // stream lacks it. A pin has one buffer at a time, so a second allocation is refused until
  // free_buffer.
  NTSTATUS allocate_buffer_with_notification(ULONG notifications, ULONG size, PVOID* buffer, ULONG* actual) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    if (mdl_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    const NTSTATUS status = notification_
                                ? notification_->AllocateBufferWithNotification(notifications, size, &mdl_, &size_,
                                                                                &offset, &cache)
                                : STATUS_NOT_SUPPORTED;
    return Mapped(status, notifications, buffer, actual);
  }
  NTSTATUS allocate_buffer(ULONG size, PVOID* buffer, ULONG* actual) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    if (mdl_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    const NTSTATUS status = stream_->AllocateAudioBuffer(size, &mdl_, &size_, &offset, &cache);
    return Mapped(status, 0, buffer, actual);
  }
  // Freeing when no buffer is allocated also succeeds; a closed pin is the case that fails.
  NTSTATUS free_buffer() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    FreeLocked();
    return STATUS_SUCCESS;
  }
  NTSTATUS register_notification_event(PKEVENT event) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    if (notification_ == nullptr) return STATUS_NOT_SUPPORTED;
    const NTSTATUS status = notification_->RegisterNotificationEvent(event);
    if (NT_SUCCESS(status)) events_.push_back(event);
    else std::erase(events_, event);  // a second registration undoes the first
    return status;
  }
  NTSTATUS unregister_notification_event(PKEVENT event) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    if (notification_ == nullptr) return STATUS_NOT_SUPPORTED;
    std::erase(events_, event);
    return notification_->UnregisterNotificationEvent(event);
  }
  // KSSTATE values are consecutive, so going from STOP to RUN calls SetState with ACQUIRE, PAUSE
  // and RUN in turn, and going back reverses that. When a step fails, state_ keeps the last state
  // reached, so a later call continues from there. Asking for the current state calls nothing.
  NTSTATUS set_state(KSSTATE state) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    // The framework steps through the states in between, as kernel streaming does.
    NTSTATUS status = STATUS_SUCCESS;
    while (state_ != state && NT_SUCCESS(status)) {
      const KSSTATE next = static_cast<KSSTATE>(state > state_ ? state_ + 1 : state_ - 1);
      status = stream_->SetState(next);
      if (NT_SUCCESS(status)) state_ = next;
    }
    return status;
  }
  NTSTATUS get_position(KSAUDIO_POSITION* position) override {
    std::lock_guard<std::mutex> guard(lock_);
    return stream_ ? stream_->GetPosition(position) : STATUS_DEVICE_REMOVED;
  }
  NTSTATUS set_write_packet(ULONG packet, ULONG flags, ULONG eos_length) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    return output_ ? output_->SetWritePacket(packet, flags, eos_length) : STATUS_NOT_SUPPORTED;
  }
  NTSTATUS get_packet_count(ULONG* count) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    return output_ ? output_->GetPacketCount(count) : STATUS_NOT_SUPPORTED;
  }
  NTSTATUS get_presentation_position(KSAUDIO_PRESENTATION_POSITION* position) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    return output_ ? output_->GetOutputStreamPresentationPosition(position) : STATUS_NOT_SUPPORTED;
  }
  NTSTATUS set_content_id(ULONG content_id, const DRMRIGHTS& rights) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    return drm_ ? drm_->SetContentId(content_id, &rights) : STATUS_NOT_SUPPORTED;
  }
  NTSTATUS query_stream(REFIID iid, PVOID* object) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return STATUS_DEVICE_REMOVED;
    return stream_->QueryInterface(iid, object);
  }
  bool removed() const override { return removed_.load(); }

  // The stream back to STOP, its buffer freed and released; the client's
  // waits on its notification events end.
  void close() {
    std::lock_guard<std::mutex> guard(lock_);
    if (stream_ == nullptr) return;
    // Unlike set_state, this records each step before making it and ignores the result, so a
    // stream that refuses a transition cannot keep the loop from ending.
    while (state_ != KSSTATE_STOP) {
      state_ = static_cast<KSSTATE>(state_ - 1);
      stream_->SetState(state_);
    }
    FreeLocked();
    for (PKEVENT event : events_) {
      // The miniport lets go of the event before it is signalled to the client.
      if (notification_) notification_->UnregisterNotificationEvent(event);
      KeSetEvent(event, 0, FALSE);
    }
    events_.clear();
    if (output_) output_->Release();
    if (notification_) notification_->Release();
    if (drm_) drm_->Release();
    output_ = nullptr;
    notification_ = nullptr;
    drm_ = nullptr;
    // The stream is released after the further interfaces queried from it, and the port stream it
    // was given after that. The nulls left behind are what marks the pin as closed.
    stream_->Release();
    stream_ = nullptr;
    port_stream_->Release();
    port_stream_ = nullptr;
  }
  // Called before close by CloseFilterPins, so that removed() is already true when the client
  // wakes from its event wait.
  void mark_removed() { removed_ = true; }

 private:
  // Common end of both allocation calls. A failure clears mdl_ whatever the miniport wrote there,
  // so the pin counts as having no buffer and can try again. buffer and actual may be null.
  NTSTATUS Mapped(NTSTATUS status, ULONG notifications, PVOID* buffer, ULONG* actual) {
    notifications_ = notifications;
    if (!NT_SUCCESS(status)) {
      mdl_ = nullptr;
      return status;
    }
    if (buffer) *buffer = mdl_ ? mdl_->MappedVa : nullptr;
    if (actual) *actual = size_;
    return status;
  }
  void FreeLocked() {
    if (mdl_ == nullptr) return;
    // A nonzero notifications_ sends the buffer back through the notification interface, zero
    // through the stream. allocate_buffer passes 0 to Mapped for this reason. The caller must hold
    // lock_ and have a live stream_.
    if (notification_ && notifications_ != 0) notification_->FreeBufferWithNotification(mdl_, size_);
    else stream_->FreeAudioBuffer(mdl_, size_);
    mdl_ = nullptr;
    size_ = 0;
  }

  Filter filter_;
  ULONG pin_;
  std::mutex lock_;
  IPortWaveRTStream* port_stream_ = nullptr;
  // Null before create succeeds and after close. The client calls that use the stream test it
  // under lock_ and answer STATUS_DEVICE_REMOVED.
  IMiniportWaveRTStream* stream_ = nullptr;
  // This and the next two are optional: each holds its own reference when the stream offers the
  // interface, and is null when it does not.
  IMiniportWaveRTStreamNotification* notification_ = nullptr;
  IMiniportWaveRTOutputStream* output_ = nullptr;
  IDrmAudioStream* drm_ = nullptr;
  KSSTATE state_ = KSSTATE_STOP;
  PMDL mdl_ = nullptr;
  ULONG size_ = 0;
  ULONG notifications_ = 0;
  std::vector<PKEVENT> events_;
  std::atomic<bool> removed_{false};
};

namespace {

// The cyclic buffer's memory, per stream.
class PortStream final : public IPortWaveRTStream {
 public:
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IPortWaveRTStream) return Hand(this, object);
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS, SIZE_T bytes) override {
    // The size is tested first, so a request for 0 bytes does not use up an armed failure.
    if (bytes == 0 || Reg().fail_pages.exchange(false)) return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(MDL), kPagesTag));
    if (mdl == nullptr) return nullptr;
    // The MDL and its pages are two pool blocks. If the second cannot be had the first is freed,
    // so a null result leaves nothing behind.
    mdl->Pages = ExAllocatePoolZero(NonPagedPoolNx, bytes, kPagesTag);
    if (mdl->Pages == nullptr) {
      ExFreePoolWithTag(mdl, kPagesTag);
      return nullptr;
    }
    mdl->ByteCount = bytes;
    return mdl;
  }
  PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS highest, SIZE_T bytes) override {
    // The pages come from one pool block in either case, so the contiguous request needs no path
    // of its own. The address limits are not applied.
    return AllocatePagesForMdl(highest, bytes);
  }
  PVOID MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE) override {
    if (mdl == nullptr) return nullptr;
    // The pages are ordinary addressable memory, so mapping just publishes their address and
    // unmapping clears it. The memory itself lives until FreePagesFromMdl.
    mdl->MappedVa = mdl->Pages;
    return mdl->MappedVa;
  }
  void UnmapAllocatedPages(PVOID, PMDL mdl) override {
    if (mdl) mdl->MappedVa = nullptr;
  }
  void FreePagesFromMdl(PMDL mdl) override {
    if (mdl == nullptr) return;
    ExFreePoolWithTag(mdl->Pages, kPagesTag);
    ExFreePoolWithTag(mdl, kPagesTag);
  }
  ULONG GetPhysicalPagesCount(PMDL mdl) override {
    // Rounds up to whole pages of 4096 bytes: 4096 bytes make 1 page, 4097 make 2.
    return mdl ? static_cast<ULONG>((mdl->ByteCount + 4095) / 4096) : 0;
  }
  PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL mdl, ULONG index) override {
    PHYSICAL_ADDRESS a;
    // The address is the pool address plus index times 4096, standing in for a physical one. The
    // index is not checked against the page count.
    a.QuadPart = mdl ? static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(mdl->Pages) + index * 4096ull) : 0;
    return a;
  }

 private:
  ~PortStream() = default;
  std::atomic<ULONG> refs_{1};
};

// A format as outside input: what its sizes claim must lie in the octets
// given, the attribute list too when it is flagged.
bool FormatHolds(std::span<const uint8_t> bytes) {
  // The fixed header must be present before any of its fields can be trusted, and it is copied out
  // because the octets may not be aligned for the structure.
  if (bytes.size() < sizeof(KSDATAFORMAT)) return false;
  KSDATAFORMAT f;
  std::memcpy(&f, bytes.data(), sizeof(f));
  if (f.FormatSize < sizeof(KSDATAFORMAT) || f.FormatSize > bytes.size()) return false;
  if ((f.Flags & KSDATAFORMAT_ATTRIBUTES) == 0) return true;
  // The attribute list starts at the next multiple of 8 after the format: a FormatSize of 82 puts
  // it at 88. The list's header must fit there before its Size is read, and that Size may not run
  // past the end.
  const size_t at = (static_cast<size_t>(f.FormatSize) + 7) & ~size_t{7};
  if (at + sizeof(KSMULTIPLE_ITEM) > bytes.size()) return false;
  KSMULTIPLE_ITEM list;
  std::memcpy(&list, bytes.data() + at, sizeof(list));
  return list.Size >= sizeof(KSMULTIPLE_ITEM) && list.Size <= bytes.size() - at;
}

}  // namespace

// Asks the miniport for a stream and collects the optional interfaces it offers. lock_ is held
// throughout, so a concurrent close waits and then tears down whatever was built. On failure
// stream_ stays null and the port stream is released, so the destructor has nothing left to undo.
NTSTATUS PinImpl::create(bool capture, std::span<const uint8_t> format) {
  std::lock_guard<std::mutex> guard(lock_);
  IMiniport* miniport = filter_->port->ReferenceMiniport();
  // Covers an unregistration that reached this pin first: close had no stream to end then, so
  // removed_ stops one from being created afterwards.
  if (miniport == nullptr || removed_) {
    if (miniport) miniport->Release();
    return STATUS_DEVICE_REMOVED;
  }
  auto* wave = static_cast<IMiniportWaveRT*>(miniport);
  port_stream_ = new PortStream;
  // The miniport reads the format in place, in memory aligned as a request's.
  std::vector<uint64_t> aligned((format.size() + 7) / 8);
  if (!format.empty()) std::memcpy(aligned.data(), format.data(), format.size());
  PMINIPORTWAVERTSTREAM stream = nullptr;
  NTSTATUS status = wave->NewStream(&stream, nullptr, port_stream_, pin_, capture ? TRUE : FALSE,
                                    reinterpret_cast<PKSDATAFORMAT>(aligned.data()));
  miniport->Release();  // the stream holds the miniport itself
  // A miniport that reports success without a stream is treated as failed, and one that fails yet
  // returns a stream has it released.
  if (!NT_SUCCESS(status) || stream == nullptr) {
    if (stream) stream->Release();
    port_stream_->Release();
    port_stream_ = nullptr;
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  stream_ = stream;
  PVOID object = nullptr;
  if (NT_SUCCESS(stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification, &object))) {
    notification_ = static_cast<IMiniportWaveRTStreamNotification*>(object);
  }
  if (NT_SUCCESS(stream_->QueryInterface(IID_IMiniportWaveRTOutputStream, &object))) {
    output_ = static_cast<IMiniportWaveRTOutputStream*>(object);
  }
  if (NT_SUCCESS(stream_->QueryInterface(IID_IDrmAudioStream, &object))) drm_ = static_cast<IDrmAudioStream*>(object);
  return STATUS_SUCCESS;
}

namespace {

// Closes the pins without destroying them; their owners still do that. Holding pins_lock for the
// whole loop makes a pin's destructor wait, so no listed pin disappears under it.
void CloseFilterPins(Subdevice& s) {
  std::lock_guard<std::mutex> guard(s.pins_lock);
  for (PinImpl* pin : s.pins) {
    pin->mark_removed();
    pin->close();
  }
}

// Takes the record out of the registry: its interfaces disabled, its
// connections and pins gone, the port's miniport released.
void Unregister(const Filter& f) {
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    std::erase(r.subdevices, f);
    std::erase_if(r.connections, [&](const PhysicalConnection& c) {
      // Connections are recorded by name, and names are unique per device, so the device must
      // match as well: another device may have a filter of the same name.
      return c.device == f->device && (c.from == f->name || c.to == f->name);
    });
  }
  f->gone = true;
  for (std::u16string& link : f->links) {
    // UNICODE_STRING counts bytes, hence twice the number of 16-bit characters.
    UNICODE_STRING s{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    IoSetDeviceInterfaceState(&s, FALSE);
  }
  CloseFilterPins(*f);
  Port* port = f->port;
  // Requests under way hold the filter, never the port without it.
  port->ReleaseMiniport();
  // Gives back the reference PcRegisterSubdevice took. It comes last, since the steps above still
  // need the port.
  port->Release();
}

// The port must be initialised, as its descriptor is read without a null test; PcRegisterSubdevice
// checks this first. Categories listed by the miniport replace the defaults entirely, so
// KSCATEGORY_AUDIO is not added to them.
std::vector<GUID> CategoriesOf(const Port& port) {
  const PCFILTER_DESCRIPTOR* d = port.descriptor();
  std::vector<GUID> categories;
  if (d->CategoryCount != 0) {
    categories.assign(d->Categories, d->Categories + d->CategoryCount);
    return categories;
  }
  // The framework's defaults: audio, and render or topology by the port.
  categories.push_back(KSCATEGORY_AUDIO);
  categories.push_back(port.kind() == PortKind::WaveRT ? KSCATEGORY_RENDER : KSCATEGORY_TOPOLOGY);
  return categories;
}

}  // namespace

std::vector<FilterInfo> filters() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<FilterInfo> out;
  for (const Filter& f : r.subdevices) out.push_back({f->device, f->name, f->audio_link, f->port->kind() == PortKind::WaveRT});
  return out;
}

std::vector<PhysicalConnection> connections() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.connections;
}

// Compares device and exact name, case included. The result is null when nothing matches.
Filter find_filter(PDEVICE_OBJECT device, const std::u16string& name) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const Filter& f : r.subdevices) {
    if (f->device == device && f->name == name) return f;
  }
  return nullptr;
}

// Accepts a link in kernel or user-mode form and ignores ASCII case, by bringing both sides to one
// form before comparing.
Filter open_filter(const std::u16string& link) {
  Registry& r = Reg();
  const std::u16string folded = Fold(UserForm(link));
  std::lock_guard<std::mutex> guard(r.lock);
  for (const Filter& f : r.subdevices) {
    for (const std::u16string& l : f->links) {
      if (Fold(UserForm(l)) == folded) return f;
    }
  }
  return nullptr;
}

FilterInfo info(const Filter& f) {
  return f ? FilterInfo{f->device, f->name, f->audio_link, f->port->kind() == PortKind::WaveRT} : FilterInfo{};
}

// Points into the record itself, so it may be used while the caller keeps the Filter. A null
// filter gives null too.
const PCFILTER_DESCRIPTOR* descriptor(const Filter& f) { return f && !f->gone ? &f->descriptor : nullptr; }

// Finds the handler in the miniport's automation table and calls it with aligned copies of the
// client's buffers. reply.value has value_size bytes in each outcome: the input first, zero-filled
// past its end, then replaced by what the handler left, even if the handler failed.
PropertyReply property(const Filter& f, const GUID& set, ULONG id, ULONG flags, std::span<const uint8_t> instance,
                       ULONG value_size, std::span<const uint8_t> value_in) {
  PropertyReply reply;
  reply.value.assign(value_size, 0);
  const size_t given = std::min<size_t>(value_in.size(), value_size);
  if (given != 0) std::memcpy(reply.value.data(), value_in.data(), given);
  const PCFILTER_DESCRIPTOR* d = descriptor(f);
  if (d == nullptr) {
    reply.status = STATUS_DEVICE_REMOVED;
    return reply;
  }
  const PCPROPERTY_ITEM* item = nullptr;
  if (const PCAUTOMATION_TABLE* a = d->AutomationTable) {
    for (ULONG i = 0; i < a->PropertyCount; ++i) {
      // Steps by the table's own item size, which may exceed PCPROPERTY_ITEM when a driver appends
      // fields; plain array indexing would then land inside an item.
      const auto* p = reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const uint8_t*>(a->Properties) +
                                                               static_cast<size_t>(i) * a->PropertyItemSize);
      // The loop does not stop at a match, so the last item with this set and id is the one used.
      if (p->Set && *p->Set == set && p->Id == id) item = p;
    }
  }
  if (item == nullptr || item->Handler == nullptr) {
    reply.status = STATUS_NOT_FOUND;
    return reply;
  }
  // The handler sees the client's buffers at their own sizes, aligned.
  std::vector<uint64_t> instance_buffer((instance.size() + 7) / 8 + 1);
  if (!instance.empty()) std::memcpy(instance_buffer.data(), instance.data(), instance.size());
  std::vector<uint64_t> value_buffer((value_size + 7) / 8 + 1);
  if (value_size != 0) std::memcpy(value_buffer.data(), reply.value.data(), value_size);
  // Held across the handler, so that an unregistration at the same time cannot destroy the
  // miniport under the call.
  IMiniport* miniport = f->port->ReferenceMiniport();
  if (miniport == nullptr) {
    reply.status = STATUS_DEVICE_REMOVED;
    return reply;
  }
  PCPROPERTY_REQUEST request{};
  request.MajorTarget = miniport;
  request.Node = PCFILTER_NODE;
  request.PropertyItem = item;
  request.Verb = flags;
  request.InstanceSize = static_cast<ULONG>(instance.size());
  request.Instance = instance.empty() ? nullptr : instance_buffer.data();
  request.ValueSize = value_size;
  request.Value = value_size ? value_buffer.data() : nullptr;
  reply.status = item->Handler(&request);
  miniport->Release();
  // The handler reports through ValueSize how much it wrote or needs, so this can differ from the
  // size of reply.value.
  reply.returned = request.ValueSize;
  if (value_size != 0) std::memcpy(reply.value.data(), value_buffer.data(), value_size);
  return reply;
}

namespace {

bool SameOrWild(const GUID& a, const GUID& b, const GUID& wild) { return a == b || a == wild || b == wild; }

// {00000000-0000-0010-8000-00AA00389B71}: any subtype or specifier.
constexpr GUID kWildcard = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The framework's intersection of two audio ranges: the highest of what both allow.
NTSTATUS DefaultIntersection(const KSDATARANGE_AUDIO& client, const KSDATARANGE_AUDIO& ours,
                             std::vector<uint8_t>* format) {
  const KSDATARANGE& a = client.DataRange;
  const KSDATARANGE& b = ours.DataRange;
  // Major formats must be equal, while a subformat or specifier also matches when either side has
  // the wildcard.
  if (!(a.MajorFormat == b.MajorFormat) || !SameOrWild(a.SubFormat, b.SubFormat, kWildcard) ||
      !SameOrWild(a.Specifier, b.Specifier, kWildcard)) {
    return STATUS_NO_MATCH;
  }
  if (!(b.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) || b.FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return STATUS_NO_MATCH;
  }
  // Takes the smaller of the two maxima and then checks it against the larger of the minima. A
  // client with up to 2 channels, 16 to 24 bits and 44100 to 96000 Hz, against 8 channels, 16 bits
  // and 48000 Hz, gives 2 channels, 16 bits, 48000 Hz. A bit depth that is not whole bytes is no
  // match.
  const ULONG channels = std::min(client.MaximumChannels, ours.MaximumChannels);
  const ULONG bits = std::min(client.MaximumBitsPerSample, ours.MaximumBitsPerSample);
  const ULONG rate = std::min(client.MaximumSampleFrequency, ours.MaximumSampleFrequency);
  if (channels == 0 || bits < std::max(client.MinimumBitsPerSample, ours.MinimumBitsPerSample) ||
      rate < std::max(client.MinimumSampleFrequency, ours.MinimumSampleFrequency) || bits % 8 != 0) {
    return STATUS_NO_MATCH;
  }
  KSDATAFORMAT_WAVEFORMATEX f{};
  // A range and a format share the same header, so it is copied and the size and flags are then
  // corrected: Flags goes to 0 because no attribute list follows the result.
  f.DataFormat = b;
  f.DataFormat.FormatSize = sizeof(f);
  f.DataFormat.Flags = 0;
  f.DataFormat.SubFormat = b.SubFormat;
  f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  f.WaveFormatEx.nChannels = static_cast<USHORT>(channels);
  f.WaveFormatEx.nSamplesPerSec = rate;
  f.WaveFormatEx.wBitsPerSample = static_cast<USHORT>(bits);
  // One frame of all channels: 2 channels of 16 bits give 4 bytes, and at 48000 Hz the average
  // rate is 192000 bytes per second.
  f.WaveFormatEx.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
  f.WaveFormatEx.nAvgBytesPerSec = rate * f.WaveFormatEx.nBlockAlign;
  f.DataFormat.SampleSize = f.WaveFormatEx.nBlockAlign;
  format->resize(sizeof(f));
  std::memcpy(format->data(), &f, sizeof(f));
  return STATUS_SUCCESS;
}

}  // namespace

// Offers the client's range to each of the pin's ranges in table order and stops at the first that
// yields a format. The miniport decides first; DefaultIntersection steps in when it answers
// STATUS_NOT_IMPLEMENTED. Any other failure moves on to the next range, so the caller sees
// STATUS_NO_MATCH rather than the miniport's own error.
NTSTATUS intersect(const Filter& f, ULONG pin, const KSDATARANGE_AUDIO& client, std::vector<uint8_t>* format) {
  const PCFILTER_DESCRIPTOR* d = descriptor(f);
  if (d == nullptr) return STATUS_DEVICE_REMOVED;
  if (pin >= d->PinCount) return STATUS_INVALID_PARAMETER;
  const KSPIN_DESCRIPTOR& k = d->Pins[pin].KsPinDescriptor;
  // The miniport takes a non-const pointer, so it works on a copy and the caller's range stays as
  // it was for DefaultIntersection.
  KSDATARANGE_AUDIO client_copy = client;
  IMiniport* miniport = f->port->ReferenceMiniport();
  if (miniport == nullptr) return STATUS_DEVICE_REMOVED;
  NTSTATUS result = STATUS_NO_MATCH;
  for (ULONG i = 0; i < k.DataRangesCount && result == STATUS_NO_MATCH; ++i) {
    PKSDATARANGE ours = k.DataRanges[i];
    if (ours == nullptr) continue;
    // A flagged range is followed by its attribute list, not a range.
    const bool attributes = (ours->Flags & KSDATARANGE_ATTRIBUTES) != 0;
    ULONG length = 0;
    std::vector<uint8_t> buffer(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
    NTSTATUS status = miniport->DataRangeIntersection(pin, &client_copy.DataRange, ours,
                                                      static_cast<ULONG>(buffer.size()), buffer.data(), &length);
    if (status == STATUS_NOT_IMPLEMENTED) {
      if (ours->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
        status = DefaultIntersection(client, *reinterpret_cast<const KSDATARANGE_AUDIO*>(ours), format);
      } else {
        status = STATUS_NO_MATCH;
      }
    } else if (NT_SUCCESS(status)) {
      // length is the miniport's claim and is limited to the buffer, so resize can shorten the
      // result but not add bytes that were not written.
      buffer.resize(std::min<size_t>(length, buffer.size()));
      *format = buffer;
    }
    if (NT_SUCCESS(status)) result = status;
    // With a flagged range at index 0, index 1 is its attribute list and the next range tried is
    // index 2.
    if (attributes) ++i;
  }
  miniport->Release();
  return result;
}

// Asks twice: once without a buffer for the count, then with a list of that size. A count of 0
// gives success and an empty list without the second call. The miniport is released after the
// query because the queried interface holds its own reference.
NTSTATUS modes(const Filter& f, ULONG pin, std::vector<GUID>* out) {
  IMiniport* miniport = f ? f->port->ReferenceMiniport() : nullptr;
  if (miniport == nullptr) return STATUS_DEVICE_REMOVED;
  PVOID object = nullptr;
  NTSTATUS status = miniport->QueryInterface(IID_IMiniportAudioSignalProcessing, &object);
  miniport->Release();
  if (!NT_SUCCESS(status)) return STATUS_NOT_SUPPORTED;
  auto* processing = static_cast<IMiniportAudioSignalProcessing*>(object);
  ULONG count = 0;
  status = processing->GetModes(pin, nullptr, &count);
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) {
    out->assign(count, GUID{});
    status = count ? processing->GetModes(pin, out->data(), &count) : STATUS_SUCCESS;
  }
  processing->Release();
  return status;
}

// Checks the request against the descriptor and the format's own sizes before the miniport sees
// any of it. Topology ports have no streams and are refused. out is emptied first, so a failure
// leaves it null.
NTSTATUS open_pin(const Filter& f, ULONG pin, std::span<const uint8_t> format, bool capture,
                  std::unique_ptr<Pin>* out) {
  out->reset();
  const PCFILTER_DESCRIPTOR* d = descriptor(f);
  if (d == nullptr) return STATUS_DEVICE_REMOVED;
  if (f->port->kind() != PortKind::WaveRT || pin >= d->PinCount) return STATUS_INVALID_PARAMETER;
  const PCPIN_DESCRIPTOR& p = d->Pins[pin];
  if (p.KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK &&
      p.KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BOTH) {
    return STATUS_INVALID_DEVICE_REQUEST;  // a bridge pin has no instances
  }
  if (!FormatHolds(format)) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> guard(f->pins_lock);
    // The pin's own limit is compared with the number of pins open on the whole filter, and a
    // limit of 0 refuses each open.
    if (f->pins.size() >= p.MaxFilterInstanceCount) return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto pin_object = std::make_unique<PinImpl>(f, pin);
  {
    std::lock_guard<std::mutex> guard(f->pins_lock);
    // Listed before create, so that an unregistration during create finds the pin and closes it.
    // If create fails, the destructor takes the pin off the list again, which is why no lock may
    // be held at that return.
    f->pins.push_back(pin_object.get());
  }
  const NTSTATUS status = pin_object->create(capture, format);
  if (!NT_SUCCESS(status)) return status;
  *out = std::move(pin_object);
  return STATUS_SUCCESS;
}

// Returns a copy of the stored bytes, or nullopt when the link or the key has no entry. A property
// stored with size 0 gives an empty vector, so the two cases can be told apart.
std::optional<std::vector<uint8_t>> interface_property(const std::u16string& link, const GUID& key, ULONG id,
                                                       DEVPROPTYPE* type) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.properties.find(Fold(UserForm(link)));
  if (it == r.properties.end()) return std::nullopt;
  auto p = it->second.find({KeyText(key), id});
  if (p == it->second.end()) return std::nullopt;
  if (type) *type = p->second.first;
  return p->second.second;
}

void fail_next_pages() { Reg().fail_pages = true; }
void fail_next_interface_property(NTSTATUS status) { Reg().fail_property = status; }

size_t live_drm_contents() {
  DrmState& d = Drm();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.contents.size();
}

namespace detail {

void unregister_device(PDEVICE_OBJECT device) {
  std::vector<Filter> mine;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    // Collects handles first and unregisters after the lock is released: Unregister takes the same
    // mutex and erases from the vector being walked here.
    for (const Filter& f : r.subdevices) {
      if (f->device == device) mine.push_back(f);
    }
  }
  for (const Filter& f : mine) Unregister(f);
}

}  // namespace detail

}  // namespace platform::portcls

using platform::portcls::Filter;
using platform::portcls::PortKind;

namespace platform::portcls {
namespace {

// Demands that the unknown is this very port. The handle is copied out under the lock and
// Unregister runs after it, since that takes the lock itself. A device other than the one
// registered gives STATUS_NOT_FOUND.
NTSTATUS Port::UnregisterSubdevice(PDEVICE_OBJECT device, PUNKNOWN unknown) {
  Port* port = PortOf(unknown);
  if (port != this) return STATUS_INVALID_PARAMETER;
  Filter f;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    f = FindLocked(r, this);
  }
  if (f == nullptr || f->device != device) return STATUS_NOT_FOUND;
  Unregister(f);
  return STATUS_SUCCESS;
}

NTSTATUS Port::UnregisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin, PUNKNOWN to,
                                            ULONG to_pin) {
  // PortOf runs before the lock is taken, because it calls QueryInterface on whatever object the
  // driver passed.
  Port* from_port = PortOf(from);
  Port* to_port = PortOf(to);
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  Filter a = FindLocked(r, from_port);
  Filter b = FindLocked(r, to_port);
  if (a == nullptr || b == nullptr) return STATUS_INVALID_PARAMETER;
  // All five parts must agree, so a connection is found in the direction it was registered and not
  // in reverse. One record is erased per call.
  const auto it = std::find_if(r.connections.begin(), r.connections.end(), [&](const PhysicalConnection& c) {
    return c.device == device && c.from == a->name && c.from_pin == from_pin && c.to == b->name && c.to_pin == to_pin;
  });
  if (it == r.connections.end()) return STATUS_NOT_FOUND;
  r.connections.erase(it);
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace platform::portcls

using namespace platform::portcls;

// Returns a port with one reference owned by the caller. It has no miniport yet and cannot be
// registered until Init succeeds.
NTSTATUS PcNewPort(PPORT* port, REFIID class_id) {
  if (port == nullptr) return STATUS_INVALID_PARAMETER;
  *port = nullptr;
  PortKind kind;
  if (class_id == CLSID_PortTopology) {
    kind = PortKind::Topology;
  } else if (class_id == CLSID_PortWaveRT) {
    kind = PortKind::WaveRT;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  auto* p = new (std::nothrow) Port(kind);
  if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *port = static_cast<IPortWaveRT*>(p);
  return STATUS_SUCCESS;
}

// Supplies no miniports of its own: the output is cleared and each class is refused.
NTSTATUS PcNewMiniport(PMINIPORT* miniport, REFIID) {
  if (miniport) *miniport = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// Publishes an initialised port under a name: it registers and enables one device interface per
// category, then adds the record to the registry. Within a device a name can be used once, and a
// port can be registered once at a time. The record becomes visible to clients at the end, when it
// is complete.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN unknown) {
  Port* port = PortOf(unknown);
  PDEVICE_OBJECT pdo = nullptr;
  if (port == nullptr || name == nullptr || name[0] == 0 || !NT_SUCCESS(PcGetPhysicalDeviceObject(device, &pdo))) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!port->initialised()) return STATUS_INVALID_DEVICE_STATE;
  const std::u16string text = Text(name);
  // Names of up to 255 characters pass. That also keeps the byte length at 510 at most, well
  // within the USHORT fields below.
  if (text.size() >= kMaxNameChars) return STATUS_INVALID_PARAMETER;
  Registry& r = Reg();
  auto record = std::make_shared<Subdevice>();
  record->device = device;
  record->name = text;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (const Filter& f : r.subdevices) {
      if (f->device == device && f->name == text) return STATUS_OBJECT_NAME_COLLISION;
      if (f->port == port) return STATUS_INVALID_DEVICE_STATE;
    }
  }
  std::u16string reference_text = text;
  UNICODE_STRING reference{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                           reference_text.data()};
  for (const GUID& category : CategoriesOf(*port)) {
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &category, &reference, &link);
    if (NT_SUCCESS(status)) {
      // Added before the interface is enabled, so that if enabling fails the rollback below covers
      // this link along with the earlier ones.
      record->links.push_back(platform::io::text(link));
      status = IoSetDeviceInterfaceState(&link, TRUE);
      // Stays empty when the miniport lists its own categories without KSCATEGORY_AUDIO.
      if (category == KSCATEGORY_AUDIO) record->audio_link = UserForm(platform::io::text(link));
      RtlFreeUnicodeString(&link);
    }
    if (!NT_SUCCESS(status)) {
      for (std::u16string& l : record->links) {
        UNICODE_STRING s{static_cast<USHORT>(l.size() * 2), static_cast<USHORT>(l.size() * 2), l.data()};
        IoSetDeviceInterfaceState(&s, FALSE);
      }
      return status;
    }
  }
  // Taken once nothing more can fail, so the error returns above have no reference to give back.
  // Unregister releases it.
  port->AddRef();
  record->port = port;
  record->descriptor = *port->descriptor();
  std::lock_guard<std::mutex> guard(r.lock);
  r.subdevices.push_back(record);
  return STATUS_SUCCESS;
}

// Both ports must already be registered on this device and must differ, since a connection is
// stored by the names in their records. Pin numbers are checked against each port's PinCount: a
// filter with 3 pins accepts 0 to 2.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin, PUNKNOWN to,
                                      ULONG to_pin) {
  Port* from_port = PortOf(from);
  Port* to_port = PortOf(to);
  if (from_port == nullptr || to_port == nullptr || from_port == to_port) return STATUS_INVALID_PARAMETER;
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  Filter a = FindLocked(r, from_port);
  Filter b = FindLocked(r, to_port);
  if (a == nullptr || b == nullptr || a->device != device || b->device != device) return STATUS_INVALID_PARAMETER;
  if (from_pin >= from_port->descriptor()->PinCount || to_pin >= to_port->descriptor()->PinCount) {
    return STATUS_INVALID_PARAMETER;
  }
  r.connections.push_back({device, a->name, from_pin, b->name, to_pin});
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfacePropertyData(PUNICODE_STRING symbolic_link, const DEVPROPKEY* key, LCID, ULONG,
                                          DEVPROPTYPE type, ULONG size, PVOID data) {
  if (symbolic_link == nullptr || symbolic_link->Buffer == nullptr || key == nullptr || (size != 0 && data == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  Registry& r = Reg();
  // Read after the argument checks, so a call with bad arguments leaves an armed failure for the
  // next valid one.
  const NTSTATUS fault = r.fail_property.exchange(STATUS_SUCCESS);
  if (!NT_SUCCESS(fault)) return fault;
  const std::u16string link = UserForm(platform::io::text(*symbolic_link));
  if (!platform::devif::instance_id(link)) return STATUS_OBJECT_NAME_NOT_FOUND;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> guard(r.lock);
  // Stored under the folded user-mode link, the same form interface_property builds for its
  // lookup, so either prefix and any ASCII case find it. Setting a key again replaces its type and
  // bytes. With size 0, data may be null and an empty value is stored.
  r.properties[Fold(link)][{KeyText(key->fmtid), key->pid}] = {type, std::vector<uint8_t>(bytes, bytes + size)};
  return STATUS_SUCCESS;
}

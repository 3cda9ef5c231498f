/*
 * Implements the reference-counted adapter object that builds audio filters from a port and a
 * miniport, registers them with PortCls and remembers them by name. Initialize has to come first,
 * because the later calls use the device objects it stores. Adding an endpoint creates or reuses
 * its topology and wave filters, caches them and links their pins; dropping it takes down the wave
 * side and leaves the topology filter cached. The cached records hold their own references and
 * also serve name lookups and power notifications. The last release frees the records, the
 * framework device and the adapter's memory.
 */
#include "driver/core/a2dp_adapter.h"

#include <cstring>
#include <new>

#include "driver/core/a2dp_driver.h"
#include "driver/core/trace.h"
#include "platform/kernel/status.h"

namespace {

// Goes up in the constructor and down in Destroy, so it counts adapters whose last reference is
// still out.
std::atomic<LONG> g_adapters{0};

// Each non-null pointer here owns one reference, given back by FreeRecord. Name is the key that
// Find compares.
struct SubdeviceRecord {
  LIST_ENTRY Links;
  WCHAR Name[A2DP_MAX_SUBDEVICE_NAME];
  PUNKNOWN Port;
  PUNKNOWN Miniport;
  PADAPTERPOWERMANAGEMENT Power;  // the miniport's, when it has one
};

// The result is capped at A2DP_MAX_SUBDEVICE_NAME. Reaching the cap means no terminator was found
// in that range, and CacheSubdevice refuses such a name.
size_t NameLength(PCWSTR name) {
  size_t n = 0;
  while (name[n] != 0 && n < A2DP_MAX_SUBDEVICE_NAME) ++n;
  return n;
}

// Exact comparison, case included. Both strings must be terminated; a shorter name differs from a
// longer one at its terminator.
bool SameName(PCWSTR a, PCWSTR b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

// Clearing the slot makes a repeated release harmless, so the error and success paths can release
// the same locals without tracking which were filled.
template <typename T>
void ReleaseSlot(T** slot) {
  if (*slot) (*slot)->Release();
  *slot = nullptr;
}

class AudioAdapter final : public IAudioAdapter, public IAdapterPowerManagement, public INonDelegatingUnknown {
 public:
  AudioAdapter() {
    InitializeListHead(&subdevices_);
    ++g_adapters;
  }

  // Not aggregated: both interfaces' unknowns are the non-delegating one.
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return NonDelegatingQueryInterface(iid, object); }
  ULONG AddRef() override { return NonDelegatingAddRef(); }
  ULONG Release() override { return NonDelegatingRelease(); }

  // The two interfaces are different base subobjects, so each cast may give a different address.
  // IUnknown is answered with the IAudioAdapter one, which keeps the object's identity the same
  // for every query. Success adds a reference that the caller must release.
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IAudioAdapter) {
      *object = static_cast<IAudioAdapter*>(this);
    } else if (iid == IID_IAdapterPowerManagement) {
      *object = static_cast<IAdapterPowerManagement*>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  ULONG NonDelegatingAddRef() override { return ++refs_; }
  // The new count is kept in a local because the object's memory is gone once Destroy returns.
  ULONG NonDelegatingRelease() override {
    const ULONG left = --refs_;
    if (left == 0) Destroy();
    return left;
  }

  NTSTATUS Initialize(PDEVICE_OBJECT device) override {
    device_ = device;
    NTSTATUS status = PcGetPhysicalDeviceObject(device, &pdo_);
    if (!NT_SUCCESS(status)) return status;
    status = WdfDeviceMiniportCreate(A2dpDriver().FrameworkDriver, WDF_NO_OBJECT_ATTRIBUTES, device, nullptr, nullptr,
                                     &framework_device_);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "no framework device: %s (0x%08X)", NtStatusName(status), status);
      // Destroy deletes the framework device when this is not null, so a failed creation must
      // leave no handle behind.
      framework_device_ = nullptr;
    }
    return status;
  }
  PDEVICE_OBJECT GetDeviceObject() override { return device_; }
  PDEVICE_OBJECT GetPdo() override { return pdo_; }
  WDFDEVICE GetFrameworkDevice() override { return framework_device_; }
  void KeepInterface(PUNKNOWN unknown) override {
    // The new reference is taken before the old one is dropped: keeping the same object again then
    // cannot bring its count to zero in between. Passing null just lets go of the held one.
    if (unknown) unknown->AddRef();
    if (held_) held_->Release();
    held_ = unknown;
  }

  NTSTATUS CreateSubdevice(PIRP irp, PCWSTR name, REFIID port_class, REFIID miniport_class,
                           PFN_CREATE_MINIPORT miniport_create, ULONG property_count,
                           const EndpointInterfaceProperty* properties, PVOID device_context,
                           const EndpointDescriptor* endpoint, PRESOURCELIST resources, REFIID port_interface_id,
                           PUNKNOWN* port_interface, PUNKNOWN* port_unknown, PUNKNOWN* miniport_unknown) override;
  // Undoes PcRegisterSubdevice. The caller keeps its reference to the port, and the cached record
  // is untouched; UncacheSubdevice removes that. A null port counts as already done.
  NTSTATUS DestroySubdevice(PUNKNOWN port) override {
    if (port == nullptr) return STATUS_SUCCESS;
    PVOID unregister = nullptr;
    NTSTATUS status = port->QueryInterface(IID_IUnregisterSubdevice, &unregister);
    if (NT_SUCCESS(status)) {
      auto* u = static_cast<PUNREGISTERSUBDEVICE>(unregister);
      status = u->UnregisterSubdevice(device_, port);
      u->Release();
    }
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "subdevice not unregistered: %s (0x%08X)", NtStatusName(status),
                  status);
    return status;
  }
  NTSTATUS LinkFilters(PUNKNOWN topology, PUNKNOWN wave, const PhysicalConnectionRecord* connections,
                       ULONG count) override {
    for (ULONG i = 0; i < count; ++i) {
      const PhysicalConnectionRecord& c = connections[i];
      const NTSTATUS status =
          c.Direction == 0 ? PcRegisterPhysicalConnection(device_, topology, c.TopologyPin, wave, c.WavePin)
                           : PcRegisterPhysicalConnection(device_, wave, c.WavePin, topology, c.TopologyPin);
      if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "physical connection %u failed: %s (0x%08X)", i,
                    NtStatusName(status), status);
        // Takes back the connections made so far. The whole table is passed, so entries that were
        // not registered may fail there; that result is ignored and the original error is
        // returned.
        UnlinkFilters(topology, wave, connections, count);
        return status;
      }
    }
    return STATUS_SUCCESS;
  }
  NTSTATUS UnlinkFilters(PUNKNOWN topology, PUNKNOWN wave, const PhysicalConnectionRecord* connections,
                         ULONG count) override {
    if (topology == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID object = nullptr;
    NTSTATUS status = topology->QueryInterface(IID_IUnregisterPhysicalConnection, &object);
    if (!NT_SUCCESS(status)) return status;
    auto* u = static_cast<PUNREGISTERPHYSICALCONNECTION>(object);
    // One failure does not stop the loop, so the remaining connections are still removed. The
    // first error is the one reported.
    NTSTATUS first = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
      const PhysicalConnectionRecord& c = connections[i];
      status = c.Direction == 0
                   ? u->UnregisterPhysicalConnection(device_, topology, c.TopologyPin, wave, c.WavePin)
                   : u->UnregisterPhysicalConnection(device_, wave, c.WavePin, topology, c.TopologyPin);
      if (!NT_SUCCESS(status) && NT_SUCCESS(first)) first = status;
    }
    u->Release();
    return first;
  }
  NTSTATUS AddEndpoint(PIRP irp, const EndpointDescriptor* endpoint, PRESOURCELIST resources, PUNKNOWN* topology,
                       PUNKNOWN* wave) override;
  NTSTATUS DropEndpoint(const EndpointDescriptor* endpoint) override;
  // Outputs are optional, and each non-null result carries a reference for the caller. They are
  // filled before the checks, so a call that asks for both filters and finds just the topology
  // returns STATUS_OBJECT_NAME_NOT_FOUND with a topology reference still to be released. A filter
  // that was not asked for does not affect the status.
  NTSTATUS LookupEndpointFilters(const EndpointDescriptor* endpoint, PUNKNOWN* topology_port,
                                 PUNKNOWN* topology_miniport, PUNKNOWN* wave_port, PUNKNOWN* wave_miniport) override {
    SubdeviceRecord* topology = Find(endpoint->TopologyName);
    SubdeviceRecord* wave = Find(endpoint->WaveName);
    Hand(topology, topology_port, topology_miniport);
    Hand(wave, wave_port, wave_miniport);
    if ((topology_port || topology_miniport) && topology == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if ((wave_port || wave_miniport) && wave == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return STATUS_SUCCESS;
  }
  NTSTATUS SetIdlePowerState(PDEVICE_OBJECT device, PIRP, DEVICE_POWER_STATE state) override {
    // The power interface is reached through the port of the first cached subdevice, so with an
    // empty list there is nothing to ask.
    if (IsListEmpty(&subdevices_)) return STATUS_INVALID_DEVICE_STATE;
    auto* first = CONTAINING_RECORD(subdevices_.Flink, SubdeviceRecord, Links);
    PVOID object = nullptr;
    NTSTATUS status = first->Port->QueryInterface(IID_IPortClsPower, &object);
    if (!NT_SUCCESS(status)) return status;
    auto* power = static_cast<PPORTCLSPOWER>(object);
    // Idle management is on while any caller asks for a low state.
    const bool enable = state != PowerDeviceD0;
    // Requests are counted and the count stops at zero. Two requests for D3 give 2; one for D0
    // leaves 1 and idle management on; the next D0 gives 0 and turns it off. A further D0 stays at
    // 0.
    idle_requests_ = enable ? idle_requests_ + 1 : (idle_requests_ ? idle_requests_ - 1 : 0);
    status = power->SetIdlePowerManagement(device, idle_requests_ != 0 ? TRUE : FALSE);
    power->Release();
    return status;
  }
  // Drops the cached references without unregistering the subdevices or their connections;
  // DestroySubdevice and UnlinkFilters do that.
  void ReleaseSubdevices() override {
    while (!IsListEmpty(&subdevices_)) FreeRecord(CONTAINING_RECORD(RemoveHeadList(&subdevices_), SubdeviceRecord, Links));
  }

  void PowerChangeState(POWER_STATE new_state) override {
    ForEach([&](SubdeviceRecord* r) {
      if (r->Power) r->Power->PowerChangeState(new_state);
    });
    // A value outside D0 to D3, such as PowerDeviceUnspecified, is still passed to the miniports
    // but not remembered as the adapter's state.
    if (new_state.DeviceState >= PowerDeviceD0 && new_state.DeviceState <= PowerDeviceD3) {
      power_state_ = new_state.DeviceState;
    }
    // PowerDeviceD0 has the value 1, so subtracting one prints the usual number: PowerDeviceD3 is
    // 4 and prints as D3.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "adapter power D%u", static_cast<unsigned>(power_state_ - 1));
  }
  NTSTATUS QueryPowerChangeState(POWER_STATE new_state) override {
    NTSTATUS status = STATUS_SUCCESS;
    ForEach([&](SubdeviceRecord* r) {
      // After the first refusal the remaining miniports are not asked, and that refusal is the
      // answer.
      if (r->Power && NT_SUCCESS(status)) status = r->Power->QueryPowerChangeState(new_state);
    });
    return status;
  }
  NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

 private:
  // Private, so the object cannot be deleted from outside; its life ends through Destroy.
  ~AudioAdapter() = default;

  void Destroy() {
    ReleaseSubdevices();
    if (held_) held_->Release();
    if (framework_device_) WdfObjectDelete(framework_device_);
    --g_adapters;
    // The object was built by placement new in pool memory, so the destructor is called by hand
    // and the block goes back to the pool under the tag it was allocated with.
    this->~AudioAdapter();
    ExFreePoolWithTag(this, A2DP_DRIVER_TAG);
  }

  // The visitor must not remove or free the record it is given, because the next link is read from
  // it afterwards.
  template <typename Visit>
  void ForEach(Visit visit) {
    for (PLIST_ENTRY e = subdevices_.Flink; e != &subdevices_; e = e->Flink) {
      visit(CONTAINING_RECORD(e, SubdeviceRecord, Links));
    }
  }

  SubdeviceRecord* Find(PCWSTR name) {
    SubdeviceRecord* found = nullptr;
    if (name == nullptr) return nullptr;
    ForEach([&](SubdeviceRecord* r) {
      if (found == nullptr && SameName(r->Name, name)) found = r;
    });
    return found;
  }

  // A requested output is always written, with null when there is no record, so callers can test
  // the pointer alone.
  static void Hand(SubdeviceRecord* r, PUNKNOWN* port, PUNKNOWN* miniport) {
    if (port) {
      *port = r ? r->Port : nullptr;
      if (*port) (*port)->AddRef();
    }
    if (miniport) {
      *miniport = r ? r->Miniport : nullptr;
      if (*miniport) (*miniport)->AddRef();
    }
  }

  // Does not look for an existing record of the same name; AddEndpoint checks with Find first. The
  // caller's references stay its own, since the record takes separate ones.
  NTSTATUS CacheSubdevice(PCWSTR name, PUNKNOWN port, PUNKNOWN miniport) {
    const size_t length = NameLength(name);
    // A length equal to the array size is refused too, which leaves room for the terminator. That
    // terminator comes from the zeroed allocation, as the copy leaves it out.
    if (length >= A2DP_MAX_SUBDEVICE_NAME) return STATUS_INVALID_PARAMETER;
    auto* r = static_cast<SubdeviceRecord*>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(SubdeviceRecord), A2DP_DRIVER_TAG));
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(r->Name, name, length * sizeof(WCHAR));
    r->Port = port;
    r->Miniport = miniport;
    port->AddRef();
    miniport->AddRef();
    PVOID power = nullptr;
    // A successful query already returns a reference, so Power needs no AddRef. Without the
    // interface it stays null and the power calls skip this record.
    if (NT_SUCCESS(miniport->QueryInterface(IID_IAdapterPowerManagement, &power))) {
      r->Power = static_cast<PADAPTERPOWERMANAGEMENT>(power);
    }
    InsertTailList(&subdevices_, &r->Links);
    return STATUS_SUCCESS;
  }

  NTSTATUS UncacheSubdevice(PCWSTR name) {
    SubdeviceRecord* r = Find(name);
    if (r == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    RemoveEntryList(&r->Links);
    FreeRecord(r);
    return STATUS_SUCCESS;
  }

  // The record must already be off the list, as both callers make sure.
  static void FreeRecord(SubdeviceRecord* r) {
    ReleaseSlot(&r->Power);
    ReleaseSlot(&r->Port);
    ReleaseSlot(&r->Miniport);
    r->Name[0] = 0;
    ExFreePoolWithTag(r, A2DP_DRIVER_TAG);
  }

  // Starts at one: that reference belongs to whoever called CreateAudioAdapter.
  std::atomic<ULONG> refs_{1};
  PUNKNOWN held_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  WDFDEVICE framework_device_ = nullptr;
  DEVICE_POWER_STATE power_state_ = PowerDeviceD0;
  ULONG idle_requests_ = 0;
  LIST_ENTRY subdevices_;
};

NTSTATUS RegisterAudioInterface(PDEVICE_OBJECT pdo, PCWSTR name, ULONG count, const EndpointInterfaceProperty* properties) {
  UNICODE_STRING reference;
  reference.Buffer = const_cast<PWSTR>(name);
  // The length is in bytes without the terminator: a name of 4 characters gives 8.
  reference.Length = reference.MaximumLength = static_cast<USHORT>(NameLength(name) * sizeof(WCHAR));
  // Zeroed so that freeing it below does nothing when the registration failed and no link name was
  // allocated.
  UNICODE_STRING link{};
  NTSTATUS status = IoRegisterDeviceInterface(pdo, &KSCATEGORY_AUDIO, &reference, &link);
  // Stops at the first property that cannot be set; those already written stay on the interface.
  for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
    const EndpointInterfaceProperty& p = properties[i];
    status = IoSetDeviceInterfacePropertyData(&link, p.Key, 0, PLUGPLAY_PROPERTY_PERSISTENT, p.Type, p.Size,
                                              const_cast<void*>(p.Data));
  }
  RtlFreeUnicodeString(&link);
  return status;
}

NTSTATUS AudioAdapter::CreateSubdevice(PIRP irp, PCWSTR name, REFIID port_class, REFIID miniport_class,
                                       PFN_CREATE_MINIPORT miniport_create, ULONG property_count,
                                       const EndpointInterfaceProperty* properties, PVOID device_context,
                                       const EndpointDescriptor* endpoint, PRESOURCELIST resources,
                                       REFIID port_interface_id, PUNKNOWN* port_interface, PUNKNOWN* port_unknown,
                                       PUNKNOWN* miniport_unknown) {
  // The interface and its properties are put in place before PcRegisterSubdevice registers the
  // filter under the same name.
  NTSTATUS status = RegisterAudioInterface(pdo_, name, property_count, properties);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "audio interface of a subdevice: %s (0x%08X)", NtStatusName(status),
                status);
    return status;
  }
  PPORT port = nullptr;
  PUNKNOWN miniport = nullptr;
  status = PcNewPort(&port, port_class);
  if (NT_SUCCESS(status)) {
    // An endpoint can bring its own factory, which gets the adapter, the device context and the
    // descriptor. Without one, PortCls creates a miniport from the class ID.
    if (miniport_create) {
      status = miniport_create(&miniport, miniport_class, nullptr, NonPagedPoolNx, static_cast<IAudioAdapter*>(this),
                               device_context, endpoint);
    } else {
      PMINIPORT created = nullptr;
      status = PcNewMiniport(&created, miniport_class);
      miniport = created;
    }
  }
  // The port must be bound to its miniport before it is registered as a subdevice.
  if (NT_SUCCESS(status)) status = port->Init(device_, irp, miniport, static_cast<IAudioAdapter*>(this), resources);
  if (NT_SUCCESS(status)) status = PcRegisterSubdevice(device_, name, port);
  if (NT_SUCCESS(status) && port_interface) {
    PVOID object = nullptr;
    status = port->QueryInterface(port_interface_id, &object);
    *port_interface = static_cast<PUNKNOWN>(object);
  }
  if (NT_SUCCESS(status) && port_unknown) {
    PVOID object = nullptr;
    status = port->QueryInterface(IID_IUnknown, &object);
    *port_unknown = static_cast<PUNKNOWN>(object);
  }
  if (NT_SUCCESS(status) && miniport_unknown) {
    PVOID object = nullptr;
    status = miniport->QueryInterface(IID_IUnknown, &object);
    *miniport_unknown = static_cast<PUNKNOWN>(object);
  }
  // The queries above gave the outputs references of their own, so the two creation references are
  // dropped on success and on failure alike.
  ReleaseSlot(&port);
  ReleaseSlot(&miniport);
  if (!NT_SUCCESS(status))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "subdevice not created: %s (0x%08X)", NtStatusName(status), status);
  return status;
}

// Whether a filter is created or found in the cache, the local pointer ends up holding one
// reference, so the code after both branches treats them the same. The two created flags limit the
// undo to what this call made.
NTSTATUS AudioAdapter::AddEndpoint(PIRP irp, const EndpointDescriptor* endpoint, PRESOURCELIST resources,
                                   PUNKNOWN* topology_out, PUNKNOWN* wave_out) {
  if (topology_out) *topology_out = nullptr;
  if (wave_out) *wave_out = nullptr;
  PUNKNOWN topology = nullptr;
  PUNKNOWN wave = nullptr;
  bool topology_created = false;
  bool wave_created = false;
  NTSTATUS status = STATUS_SUCCESS;

  SubdeviceRecord* cached = Find(endpoint->TopologyName);
  if (cached == nullptr || cached->Port == nullptr) {
    PUNKNOWN miniport = nullptr;
    status = CreateSubdevice(irp, endpoint->TopologyName, CLSID_PortTopology, CLSID_PortTopology,
                             endpoint->TopologyCreate, endpoint->TopologyPropertyCount, endpoint->TopologyProperties,
                             nullptr, endpoint, resources, IID_IPortTopology, nullptr, &topology, &miniport);
    if (NT_SUCCESS(status)) {
      topology_created = true;
      status = CacheSubdevice(endpoint->TopologyName, topology, miniport);
    }
    // The record has its own reference to the miniport by now, and nothing further here needs this
    // one.
    ReleaseSlot(&miniport);
  } else {
    Hand(cached, &topology, nullptr);
  }

  if (NT_SUCCESS(status)) {
    cached = Find(endpoint->WaveName);
    if (cached == nullptr) {
      PUNKNOWN miniport = nullptr;
      status = CreateSubdevice(irp, endpoint->WaveName, CLSID_PortWaveRT, CLSID_PortWaveRT, endpoint->WaveCreate,
                               endpoint->WavePropertyCount, endpoint->WaveProperties, nullptr, endpoint, resources,
                               IID_IPortWaveRT, nullptr, &wave, &miniport);
      if (NT_SUCCESS(status)) {
        wave_created = true;
        status = CacheSubdevice(endpoint->WaveName, wave, miniport);
      }
      // Links are made only with a newly created wave filter; a cached one was linked when it was
      // added.
      if (NT_SUCCESS(status)) status = LinkFilters(topology, wave, endpoint->Connections, endpoint->ConnectionCount);
      ReleaseSlot(&miniport);
    } else {
      Hand(cached, &wave, nullptr);
    }
  }

  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "render endpoint not added: %s (0x%08X)", NtStatusName(status), status);
    // Filters that came from the cache are left alone. If caching was what failed,
    // UncacheSubdevice finds no record and changes nothing.
    if (topology_created) {
      DestroySubdevice(topology);
      UncacheSubdevice(endpoint->TopologyName);
    }
    if (wave_created) {
      DestroySubdevice(wave);
      UncacheSubdevice(endpoint->WaveName);
    }
    ReleaseSlot(&topology);
    ReleaseSlot(&wave);
    return status;
  }
  // Clearing the local moves its reference to the caller, so the release below skips it. An output
  // that was not asked for is released there.
  if (topology_out) {
    *topology_out = topology;
    topology = nullptr;
  }
  if (wave_out) {
    *wave_out = wave;
    wave = nullptr;
  }
  ReleaseSlot(&topology);
  ReleaseSlot(&wave);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint added");
  // The first installation leaves only the topology filter in place.
  if (topology_created) return DropEndpoint(endpoint);
  return STATUS_SUCCESS;
}

NTSTATUS AudioAdapter::DropEndpoint(const EndpointDescriptor* endpoint) {
  PUNKNOWN topology = nullptr;
  PUNKNOWN wave = nullptr;
  // Its status is ignored on purpose: without a topology the pointer is null and only the
  // unlinking is skipped. Without a wave filter the call ends below with nothing changed.
  LookupEndpointFilters(endpoint, &topology, nullptr, nullptr, nullptr);
  NTSTATUS status = LookupEndpointFilters(endpoint, nullptr, nullptr, &wave, nullptr);
  if (!NT_SUCCESS(status)) {
    ReleaseSlot(&topology);
    return status;
  }
  if (topology) UnlinkFilters(topology, wave, endpoint->Connections, endpoint->ConnectionCount);
  // The local reference keeps the port alive after its record is gone, so it can still be
  // unregistered. The record is removed even if unregistering then fails, and that failure is what
  // the caller gets.
  UncacheSubdevice(endpoint->WaveName);
  status = DestroySubdevice(wave);
  ReleaseSlot(&topology);
  ReleaseSlot(&wave);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "render endpoint dropped: 0x%08X", status);
  return status;
}

}  // namespace

// The caller receives the first reference and frees the adapter by releasing it. Initialize still
// has to be called before subdevices can be created.
NTSTATUS CreateAudioAdapter(PUNKNOWN* unknown) {
  *unknown = nullptr;
  void* memory = ExAllocatePoolZero(NonPagedPoolNx, sizeof(AudioAdapter), A2DP_DRIVER_TAG);
  if (memory == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "no memory for the audio adapter");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* adapter = new (memory) AudioAdapter;
  *unknown = static_cast<IAudioAdapter*>(adapter);
  return STATUS_SUCCESS;
}

LONG AudioAdapterCount() { return g_adapters.load(); }

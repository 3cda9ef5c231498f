// Driver entry and unload, the check that a PDO is one of ours, the role a
// PDO gives, the creation of a device and its start.
#include "driver/core/a2dp_driver.h"

#include <cstring>
#include <new>

#include "driver/a2dp/a2dp_init.h"
#include "driver/a2dp/a2dp_settings.h"
#include "driver/avdtp/avdtp_stream.h"
#include "driver/core/a2dp_adapter.h"
#include "driver/core/a2dp_autoconnect.h"
#include "driver/core/a2dp_control.h"
#include "driver/core/a2dp_device.h"
#include "driver/core/a2dp_endpoint.h"
#include "driver/core/a2dp_ioctl.h"
#include "driver/core/trace.h"
#include "driver/transport/bth_devinfo.h"
#include "driver/transport/cvn_alloc.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/status.h"

namespace {

constexpr ULONG kHardwareIdBuffer = 1024;
// "BTHENUM\{0000110b" and a terminator: 17 characters, 36 octets compared.
constexpr WCHAR kSinkServicePrefix[] = u"BTHENUM\\{0000110b";
// As long as the sink prefix, so the two sizes below hold for both.
constexpr WCHAR kSourceServicePrefix[] = u"BTHENUM\\{0000110a";
constexpr SIZE_T kPrefixCompare = sizeof(kSinkServicePrefix);       // 36
// A full hardware ID goes on with a dash where the prefix has its terminator, so a match stops at
// exactly 34 equal octets. 36 would mean an ID that ends there, and the other service's ID stops
// at 32, at its last digit. The comparison is by octet, so case counts.
constexpr SIZE_T kPrefixMatch = kPrefixCompare - sizeof(WCHAR);      // 34: the prefix, and more behind it
constexpr WCHAR kParametersKey[] = u"\\Parameters";
// The suffix takes 11 characters and a terminator, 24 octets, of the 26 reserved.
constexpr SIZE_T kParametersRoom = 26;  // "\Parameters" and a terminator, in octets, with room to spare
constexpr ULONG kRemoveLockTag = kTrackedTag;
constexpr ULONG kMaxObjects = 2;

using QueryRoutine = NTSTATUS (*)(ULONG, PCWSTR, PRTL_QUERY_REGISTRY_TABLE, PVOID, PVOID);

// Holds the device list lock for a scope. Normal kernel APCs have to be off while an executive
// resource is held, hence the critical region around it, left only after the release.
class DeviceListExclusive {
 public:
  DeviceListExclusive() {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&A2dpDriver().DeviceListLock, TRUE);
  }
  ~DeviceListExclusive() {
    ExReleaseResourceLite(&A2dpDriver().DeviceListLock);
    KeLeaveCriticalRegion();
  }
  DeviceListExclusive(const DeviceListExclusive&) = delete;
  DeviceListExclusive& operator=(const DeviceListExclusive&) = delete;
};

// Reads DoNotCreateDataFiles from the Parameters subkey of the service key;
// the query's own result does not matter, only the buffer's allocation.
NTSTATUS ReadParameters(PUNICODE_STRING registry_path, ULONG* value) {
  // Length counts octets without a terminator. A path of 120 octets gets a buffer of 146, and the
  // suffix copied to offset 120 ends at 144 with its own terminator.
  const SIZE_T bytes = registry_path->Length + kParametersRoom;
  auto* path = static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, bytes, A2DP_DRIVER_TAG));
  if (path == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(path, registry_path->Buffer, registry_path->Length);
  std::memcpy(reinterpret_cast<char*>(path) + registry_path->Length, kParametersKey, sizeof(kParametersKey));
  // The second entry stays all zero and ends the table.
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // Type-checked, as every setting is: a value of another type reads as the default.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
  table[0].Name = u"DoNotCreateDataFiles";
  table[0].EntryContext = value;
  // The type the check expects sits in the high bits, the type of the default in the low ones.
  table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_DWORD;
  // The default is the target itself, so a value that is absent leaves what the caller stored
  // there, 0 in DriverEntry.
  table[0].DefaultData = value;
  table[0].DefaultLength = sizeof(ULONG);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"RtlQueryRegistryValuesEx");
  PVOID extended = MmGetSystemRoutineAddress(&name);
  // The extended routine is looked up at run time, so the driver also loads where the kernel does
  // not export it. Both routines take the same arguments.
  const QueryRoutine query = extended ? reinterpret_cast<QueryRoutine>(extended) : &RtlQueryRegistryValues;
  const NTSTATUS status = query(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "DoNotCreateDataFiles %u (query 0x%08X)", *value, status);
  ExFreePoolWithTag(path, A2DP_DRIVER_TAG);
  return STATUS_SUCCESS;
}

// The first hardware ID of the PDO, compared with a prefix: the number of
// equal leading octets of the 36 compared, 0 when the query failed.
NTSTATUS CompareFirstHardwareId(PDEVICE_OBJECT pdo, const WCHAR* prefix, SIZE_T* equal) {
  *equal = 0;
  auto* ids = static_cast<UCHAR*>(CVN_ALLOC(kHardwareIdBuffer));
  if (ids == nullptr) return STATUS_NO_MEMORY;
  ULONG length = 0;
  const NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, kHardwareIdBuffer, ids, &length);
  // The property is a list of strings and the first one starts the buffer, so only that one is
  // compared. The 36 octets read lie within the 1024 allocated even when the ID is shorter.
  if (NT_SUCCESS(status) && length >= sizeof(WCHAR)) *equal = RtlCompareMemory(ids, prefix, kPrefixCompare);
  CVN_FREE(ids);
  return status;
}

// Copes with a device that is only partly built, because the context starts out zeroed and each
// part is tested or may be empty. The pointers are reset, so a second call frees nothing twice.
void FreeDeviceParts(A2dpDeviceContext* dev) {
  if (dev->RemoveLock) ExFreePoolWithTag(dev->RemoveLock, kRemoveLockTag);
  dev->RemoveLock = nullptr;
  RtlFreeUnicodeString(&dev->ConnectionLink);
  RtlFreeUnicodeString(&dev->StatusLink);
  if (dev->JackDescription) CVN_FREE(dev->JackDescription);
  dev->JackDescription = nullptr;
}

// True when the walk meets no device but the given one, and also when it meets none at all. With a
// null argument any device makes it false, so UndoAddDevice uses it to ask whether the list is
// empty.
bool OnlyAudioDevice(PDEVICE_OBJECT device) {
  bool only = true;
  A2dpForEachAudioDevice([&](PDEVICE_OBJECT other) {
    only = other == device;
    return only;
  });
  return only;
}

// What an AddDevice that fails after creating things leaves: nothing. The
// control device and the context list go too when no audio device remains.
NTSTATUS UndoAddDevice(PDEVICE_OBJECT fdo, NTSTATUS status) {
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "AddDevice failed: %s (0x%08X)", NtStatusName(status), status);
  if (fdo != nullptr) {
    FreeDeviceParts(A2dpGetDeviceContext(fdo));
    if (fdo->LowerDevice) IoDetachDevice(fdo->LowerDevice);
    IoDeleteDevice(fdo);
  }
  if (OnlyAudioDevice(nullptr)) {
    DeleteControlDevice();
    AvdtpQueueRelease();
  }
  return status;
}

// Each step runs only when those before it succeeded, and the first failure is what the start
// returns.
NTSTATUS StartSourceRole(PDEVICE_OBJECT device, PIRP irp, A2dpDeviceContext* dev) {
  BthSetFriendlyName(dev->Pdo, dev->DeviceInfo.name, BTH_SUFFIX_STEREO);
  PUNKNOWN unknown = nullptr;
  NTSTATUS status = CreateAudioAdapter(&unknown);
  if (!NT_SUCCESS(status)) return status;
  PVOID adapter = nullptr;
  status = unknown->QueryInterface(IID_IAudioAdapter, &adapter);
  if (NT_SUCCESS(status)) {
    // Keeps the reference that QueryInterface added, which is why the creation reference can be
    // released at the end whatever the outcome.
    dev->Adapter = static_cast<IAudioAdapter*>(adapter);
    status = dev->Adapter->Initialize(device);
  }
  if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(unknown, device);
  if (NT_SUCCESS(status)) status = A2dpInit(device);
  if (NT_SUCCESS(status)) status = dev->Adapter->AddEndpoint(irp, &A2dpRenderEndpoint, nullptr, nullptr, nullptr);
  unknown->Release();  // the creation reference; Adapter keeps its own
  return status;
}

}  // namespace

A2dpDriverState& A2dpDriver() {
  static A2dpDriverState state;
  return state;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  TraceStart(driver, registry_path);
  A2dpDriverState& d = A2dpDriver();
  d.DriverObject = driver;
  d.ControlDevice = nullptr;
  d.ControlDeviceCreated = FALSE;
  d.DoNotCreateDataFiles = 0;
  d.FrameworkDriver = nullptr;
  EndpointTablesAtLoad();
  ExInitializeResourceLite(&d.DeviceListLock);
  NTSTATUS status = ReadParameters(registry_path, &d.DoNotCreateDataFiles);
  if (NT_SUCCESS(status)) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
    config.DriverPoolTag = A2DP_DRIVER_TAG;
    status = WdfDriverCreate(driver, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, &d.FrameworkDriver);
  }
  if (NT_SUCCESS(status)) status = PcInitializeAdapterDriver(driver, registry_path, AddDevice);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "DriverEntry failed: %s (0x%08X)", NtStatusName(status), status);
    if (d.FrameworkDriver) WdfDriverMiniportUnload(d.FrameworkDriver);
    d.FrameworkDriver = nullptr;
    ExDeleteResourceLite(&d.DeviceListLock);
    TraceStop();  // no unload follows a failed entry: the provider goes with the image
    return status;
  }
  driver->MajorFunction[IRP_MJ_PNP] = A2dpPnpDispatch;
  driver->MajorFunction[IRP_MJ_CREATE] = PcDispatchIrp;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = A2dpDeviceControlDispatch;
  driver->MajorFunction[IRP_MJ_POWER] = A2dpPowerDispatch;
  driver->MajorFunction[IRP_MJ_READ] = A2dpReadDispatch;
  driver->MajorFunction[IRP_MJ_CLEANUP] = A2dpCleanupDispatch;
  d.PortClsUnload = driver->DriverUnload;
  driver->DriverUnload = A2dpDriverUnload;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "driver loaded");
  return STATUS_SUCCESS;
}

void A2dpDriverUnload(PDRIVER_OBJECT driver) {
  TraceStop();
  A2dpDriverState& d = A2dpDriver();
  if (d.PortClsUnload) d.PortClsUnload(driver);
  if (d.FrameworkDriver) WdfDriverMiniportUnload(d.FrameworkDriver);
  d.FrameworkDriver = nullptr;
  ExDeleteResourceLite(&d.DeviceListLock);
  d.DriverObject = nullptr;
}

// Accepts a node of either service. A failed query returns its status with valid false, so the
// caller has to check both.
NTSTATUS IsPdoValid(PDEVICE_OBJECT pdo, bool* valid) {
  *valid = false;
  SIZE_T equal = 0;
  NTSTATUS status = CompareFirstHardwareId(pdo, kSinkServicePrefix, &equal);
  if (!NT_SUCCESS(status)) return status;
  if (equal == kPrefixMatch) {
    *valid = true;
    return status;
  }
  status = CompareFirstHardwareId(pdo, kSourceServicePrefix, &equal);
  *valid = NT_SUCCESS(status) && equal == kPrefixMatch;
  return status;
}

// The role is that of this side and so the opposite of the remote's service: a remote source makes
// the device a sink. Every other ID gives the source role, so IsPdoValid must have accepted the
// PDO first. On failure role is not written.
NTSTATUS PdoIsA2dpSink(PDEVICE_OBJECT pdo, UCHAR* role) {
  SIZE_T equal = 0;
  const NTSTATUS status = CompareFirstHardwareId(pdo, kSourceServicePrefix, &equal);
  if (NT_SUCCESS(status)) *role = equal == kPrefixMatch ? A2DP_ROLE_SINK : A2DP_ROLE_SOURCE;
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  bool valid = false;
  if (!NT_SUCCESS(IsPdoValid(pdo, &valid)) || !valid) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "not an A2DP service node");
    return STATUS_NO_SUCH_DEVICE;
  }
  A2dpDriverState& d = A2dpDriver();
  // Held until the function returns, so UndoAddDevice also runs under the lock and no second
  // AddDevice can come in between.
  DeviceListExclusive list;
  NTSTATUS status = STATUS_SUCCESS;
  if (!d.ControlDeviceCreated.load()) {
    status = CreateControlDevice(driver);
    if (!NT_SUCCESS(status)) return UndoAddDevice(nullptr, status);
    // Set only now, when the extension is complete, since A2dpControlExtension hands it out as
    // soon as this is true.
    d.ControlDeviceCreated = TRUE;
  }
  status = AvdtpQueueCheckAndInit();
  if (!NT_SUCCESS(status)) return UndoAddDevice(nullptr, status);
  status = PcAddAdapterDevice(driver, pdo, A2dpStartDevice, kMaxObjects, A2DP_DEVICE_EXTENSION_SIZE);
  if (!NT_SUCCESS(status)) return UndoAddDevice(nullptr, status);

  // PcAddAdapterDevice does not return the device it creates. Taking the head relies on the lock
  // held above, which keeps another AddDevice from putting its own device there.
  PDEVICE_OBJECT fdo = driver->DeviceObject;  // the new device is the head of the list
  // Constructed behind the part of the extension that PortCls uses. The zeroed members are what
  // lets FreeDeviceParts run after a failure at any later step.
  auto* dev = new (A2dpGetDeviceContext(fdo)) A2dpDeviceContext{};
  dev->DeviceState = DeviceAdded;
  dev->Fdo = fdo;
  dev->Pdo = pdo;
  KeInitializeEvent(&dev->ReconnectStop, NotificationEvent, FALSE);
  // Signalled from the start, as no reconnect thread runs yet; otherwise the first resume would
  // take one to be under way.
  KeInitializeEvent(&dev->ReconnectDone, NotificationEvent, TRUE);
  status = PdoIsA2dpSink(pdo, &dev->A2dpRole);
  if (!NT_SUCCESS(status)) return UndoAddDevice(fdo, status);

  dev->JackDescription = static_cast<PKSJACK_DESCRIPTION>(CVN_ALLOC(sizeof(KSJACK_DESCRIPTION)));
  // Non-paged memory, because a remove lock can be released at DISPATCH_LEVEL.
  dev->RemoveLock = static_cast<PIO_REMOVE_LOCK>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(IO_REMOVE_LOCK),
                                                                     kRemoveLockTag));
  if (dev->JackDescription == nullptr || dev->RemoveLock == nullptr) {
    return UndoAddDevice(fdo, STATUS_INSUFFICIENT_RESOURCES);
  }
  IoInitializeRemoveLockEx(dev->RemoveLock, kRemoveLockTag, 1, 100, sizeof(IO_REMOVE_LOCK));
  *dev->JackDescription = KSJACK_DESCRIPTION{KSAUDIO_SPEAKER_STEREO, 0,     eConnTypeUnknown, eGeoLocNotApplicable,
                                             eGenLocPrimaryBox,      ePortConnJack, 0};
  // Registration only creates the link names. The interfaces stay disabled until a connection
  // opens or a status is posted.
  status = IoRegisterDeviceInterface(pdo, &GUID_A2DP_CONNECTION_INTERFACE, nullptr, &dev->ConnectionLink);
  if (NT_SUCCESS(status)) status = IoRegisterDeviceInterface(pdo, &GUID_A2DP_STATUS_INTERFACE, nullptr, &dev->StatusLink);
  if (!NT_SUCCESS(status)) return UndoAddDevice(fdo, status);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "device added, role %s",
              dev->A2dpRole == A2DP_ROLE_SINK ? "sink" : "source");
  return STATUS_SUCCESS;
}

NTSTATUS A2dpStartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST) {
  A2dpDeviceContext* dev = A2dpGetDeviceContext(device);
  DeviceListExclusive list;
  // A device can be started again after a stop, for instance when resources are rebalanced; the
  // adapter and the endpoint must not be built a second time.
  if (dev->DeviceState.load() != DeviceAdded) return STATUS_SUCCESS;
  dev->DeviceState = DeviceStarted;
  // Needed before the role-specific part, which takes the friendly name from it, and before
  // auto-connect, which reads the address class.
  if (!NT_SUCCESS(BthGetDeviceInfo(dev->Pdo, &dev->DeviceInfo))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CORE, "no device information");
    return STATUS_UNSUCCESSFUL;
  }
  if (A2dpSettingPrefer48kHz()) SwitchTo48kHz();
  if (dev->A2dpRole == A2DP_ROLE_SINK) {
    // A sink-role device gets no adapter, no endpoint and no auto-connect.
    const NTSTATUS status = A2dpSinkInit(device);
    if (NT_SUCCESS(status)) BthSetFriendlyName(dev->Pdo, dev->DeviceInfo.name, BTH_SUFFIX_A2DP_SINK);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "sink-role device started: 0x%08X", status);
    return status;
  }
  const NTSTATUS status = StartSourceRole(device, irp, dev);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CORE, "source-role device started: 0x%08X", status);
  // Only queues an attempt, and its result is just traced, so a remote that is out of reach does
  // not fail the start.
  StartAutoConnect(device);
  return status;
}
